// OVERVIEW: the cloud operations of device pairing, account sign-in, the endpoint record, the
// heartbeat, unpairing, shares and peers.
//
// Every operation is a coroutine over a borrowed ApiClient (core/cloud/api_client.h) that sends
// one request through the pipeline and yields the decoded envelope whole, or an ApiError. None
// unwraps `data` or turns `success: false` into an error; the caller decides. GET requests
// (and the heartbeat) are sent once more after a transport failure; no other is repeated.
// Ids go into paths percent-encoded; an id holding "/", "?", "#", "%", "..", white space or a
// control character fails with an Api error before anything is sent.
//
// Empty answers (skip_onboarding, unpair_endpoint, delete_share) read `data` as codec::Unit:
// null or missing gives an envelope without data; anything else fails to decode.
//
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/records/device_code.h"
#include "core/cloud/records/endpoint_registration.h"
#include "core/cloud/records/endpoint_status.h"
#include "core/cloud/records/heartbeat.h"
#include "core/cloud/records/peer.h"
#include "core/cloud/records/share.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::cloud {

// The request body of request_device_code is DeviceCodeRequest; its metadata is
// DeviceCodeMetadata (the name DeviceMetadata is the same record).
using DeviceMetadata = DeviceCodeMetadata;

// The machine facts (host name, platform, platform version, model, storage summary), the
// configuration's endpoint id, and the peer id of the endpoint's Ed25519 key when the keys load
// (absent otherwise). Never fails.
DeviceMetadata build_device_metadata(const config::EndpointConfig& config);

// POST "/api/auth/device-code" {"metadata": ...} (metadata left out when absent).
ApiCall<DeviceCodeResponse> request_device_code(const ApiClient& client,
                                                const std::optional<DeviceMetadata>& metadata);
// POST "/api/auth/device-code/poll" {"deviceCode"}.
ApiCall<DeviceCodePollResponse> poll_device_code(const ApiClient& client,
                                                 std::string_view device_code);
// POST "/api/endpoints/register-device-code".
ApiCall<DeviceCodeRegisterResponse> register_device_code(
    const ApiClient& client, std::string_view device_code, std::string_view endpoint_name,
    std::string_view endpoint_type, std::optional<std::string_view> machine_id);
// POST "/api/endpoints/oauth/token" {"code"}.
ApiCall<OauthTokenResponse> exchange_oauth_token(const ApiClient& client, std::string_view code);

// POST "/api/endpoints/register-authenticated".
ApiCall<EndpointRegisterAuthenticatedResponse> register_authenticated(
    const ApiClient& client, std::string_view endpoint_name, std::string_view endpoint_type,
    std::optional<std::string_view> machine_id, std::optional<std::string_view> public_key,
    std::optional<std::string_view> x25519_public_key);
// GET "/api/endpoints/status/{id}". A cloud that no longer knows the endpoint gives NotFound.
ApiCall<EndpointStatusResponse> get_endpoint_status(const ApiClient& client,
                                                    std::string_view endpoint_id);
// PATCH "/api/endpoints/{id}" {"name", "type"} (each left out when absent).
ApiCall<Endpoint> update_endpoint(const ApiClient& client, std::string_view endpoint_id,
                                  std::optional<std::string_view> name,
                                  std::optional<std::string_view> type);
// POST "/api/endpoints/onboarding/skip" {"endpointId"}.
ApiCall<codec::Unit> skip_onboarding(const ApiClient& client, std::string_view endpoint_id);
// Logs the warning "[UNPAIR-TRACE] unpair_endpoint() → POST /api/endpoints/unpair (cloud DELETEs
// this endpoint row). Backtrace:\n<call chain>", then POST "/api/endpoints/unpair" without body.
ApiCall<codec::Unit> unpair_endpoint(const ApiClient& client);

// POST "/api/endpoints/heartbeat" with |request| (the heartbeat's body record); resent once
// after a transport failure like a GET.
template <class HeartbeatBody>
ApiCall<HeartbeatResponse> send_heartbeat(const ApiClient& client, const HeartbeatBody& request);

// GET "/api/shares".
ApiCall<std::vector<ShareWithEndpoint>> list_shares(const ApiClient& client);
// GET "/api/shares/endpoint/{id}".
ApiCall<std::vector<Share>> list_endpoint_shares(const ApiClient& client,
                                                 std::string_view endpoint_id);
// POST "/api/shares"; totalBytes and usedBytes left out when absent, isDefault only when true.
ApiCall<Share> create_share(const ApiClient& client, std::string_view endpoint_id,
                            std::string_view name, std::string_view local_path,
                            std::optional<std::int64_t> total_bytes,
                            std::optional<std::int64_t> used_bytes, bool is_default);
// PATCH "/api/shares/{id}" {"isDefault", "localPath"} (each left out when absent).
ApiCall<Share> update_share(const ApiClient& client, std::string_view share_id,
                            std::optional<std::string_view> local_path,
                            std::optional<bool> is_default);
// update_share with the flag alone.
ApiCall<Share> set_share_default(const ApiClient& client, std::string_view share_id,
                                 bool is_default);
// update_share with the path and isDefault true.
ApiCall<Share> update_default_share_path(const ApiClient& client, std::string_view share_id,
                                         std::string_view local_path);
// DELETE "/api/shares/{id}".
ApiCall<codec::Unit> delete_share(const ApiClient& client, std::string_view share_id);

// GET "/api/endpoints/peers".
ApiCall<std::vector<Endpoint>> list_peers(const ApiClient& client);

// ---------------------------------------------------------------- implementation

template <class HeartbeatBody>
ApiCall<HeartbeatResponse> send_heartbeat(const ApiClient& client, const HeartbeatBody& request) {
  auto reply = co_await client.request_with_resend<HeartbeatResponse>(
      HttpMethod::kPost, "/api/endpoints/heartbeat", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->response);
}

}  // namespace tarnbeck::cloud
