#include "core/cloud/endpoint_ops.h"

#include "core/cloud/ops_support.h"
#include "core/cloud/path_ids.h"
#include "core/cloud/records/request_bodies.h"
#include "core/config/machine_facts.h"
#include "core/crypto/endpoint_keys.h"
#include "core/peer/identity_key.h"
#include "core/peer/peer_id.h"
#include "platform/backtrace.h"

namespace tarnbeck::cloud {

using detail::copy;
using detail::send_body;
using detail::send_empty;

DeviceMetadata build_device_metadata(const config::EndpointConfig& config) {
  config::PlatformInfo facts = config::platform_info();
  DeviceMetadata out;
  out.hostname = facts.hostname;
  out.platform = facts.platform;
  out.platform_version = facts.version;
  out.model = facts.model;
  out.storage_info = facts.storage;
  out.endpoint_id = config.endpoint_id;
  if (auto keys = crypto::load_endpoint_keys(config)) {
    crypto::Ed25519SigningKey signing = crypto::signing_key_from_bytes(*keys);
    const auto& pub = signing.public_key();
    p2p::PublicKey key{p2p::KeyType::kEd25519, Bytes(pub.begin(), pub.end())};
    out.peer_id = p2p::PeerId::from_public_key(key).to_base58();
  }
  return out;
}

ApiCall<DeviceCodeResponse> request_device_code(const ApiClient& client,
                                                const std::optional<DeviceMetadata>& metadata) {
  DeviceCodeRequest body{metadata};
  co_return co_await send_body<DeviceCodeResponse>(client, HttpMethod::kPost,
                                                   "/api/auth/device-code", body);
}

ApiCall<DeviceCodePollResponse> poll_device_code(const ApiClient& client,
                                                 std::string_view device_code) {
  DeviceCodePollRequest body{std::string(device_code)};
  co_return co_await send_body<DeviceCodePollResponse>(client, HttpMethod::kPost,
                                                       "/api/auth/device-code/poll", body);
}

ApiCall<DeviceCodeRegisterResponse> register_device_code(
    const ApiClient& client, std::string_view device_code, std::string_view endpoint_name,
    std::string_view endpoint_type, std::optional<std::string_view> machine_id) {
  DeviceCodeRegisterRequest body{std::string(device_code), std::string(endpoint_name),
                                 std::string(endpoint_type), copy(machine_id)};
  co_return co_await send_body<DeviceCodeRegisterResponse>(
      client, HttpMethod::kPost, "/api/endpoints/register-device-code", body);
}

ApiCall<OauthTokenResponse> exchange_oauth_token(const ApiClient& client, std::string_view code) {
  OauthTokenRequest body{std::string(code)};
  co_return co_await send_body<OauthTokenResponse>(client, HttpMethod::kPost,
                                                   "/api/endpoints/oauth/token", body);
}

ApiCall<EndpointRegisterAuthenticatedResponse> register_authenticated(
    const ApiClient& client, std::string_view endpoint_name, std::string_view endpoint_type,
    std::optional<std::string_view> machine_id, std::optional<std::string_view> public_key,
    std::optional<std::string_view> x25519_public_key) {
  EndpointRegisterRequest body{std::string(endpoint_name), std::string(endpoint_type),
                               copy(machine_id), copy(public_key), copy(x25519_public_key)};
  co_return co_await send_body<EndpointRegisterAuthenticatedResponse>(
      client, HttpMethod::kPost, "/api/endpoints/register-authenticated", body);
}

ApiCall<EndpointStatusResponse> get_endpoint_status(const ApiClient& client,
                                                    std::string_view endpoint_id) {
  auto id = encode_path_id("endpoint id", endpoint_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/endpoints/status/" + *id;
  co_return co_await send_empty<EndpointStatusResponse>(client, HttpMethod::kGet, path);
}

ApiCall<Endpoint> update_endpoint(const ApiClient& client, std::string_view endpoint_id,
                                  std::optional<std::string_view> name,
                                  std::optional<std::string_view> type) {
  auto id = encode_path_id("endpoint id", endpoint_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  EndpointUpdateRequest body{copy(name), copy(type)};
  std::string path = "/api/endpoints/" + *id;
  co_return co_await send_body<Endpoint>(client, HttpMethod::kPatch, path, body);
}

ApiCall<codec::Unit> skip_onboarding(const ApiClient& client, std::string_view endpoint_id) {
  OnboardingSkipRequest body{std::string(endpoint_id)};
  co_return co_await send_body<codec::Unit>(client, HttpMethod::kPost,
                                            "/api/endpoints/onboarding/skip", body);
}

ApiCall<codec::Unit> unpair_endpoint(const ApiClient& client) {
  EP_LOG_WARN(kClientLogTarget,
              "[UNPAIR-TRACE] unpair_endpoint() \xE2\x86\x92 POST /api/endpoints/unpair (cloud "
              "DELETEs this endpoint row). Backtrace:\n{}",
              platform::current_backtrace());
  co_return co_await send_empty<codec::Unit>(client, HttpMethod::kPost, "/api/endpoints/unpair");
}

ApiCall<std::vector<ShareWithEndpoint>> list_shares(const ApiClient& client) {
  co_return co_await send_empty<std::vector<ShareWithEndpoint>>(client, HttpMethod::kGet,
                                                                "/api/shares");
}

ApiCall<std::vector<Share>> list_endpoint_shares(const ApiClient& client,
                                                 std::string_view endpoint_id) {
  auto id = encode_path_id("endpoint id", endpoint_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/shares/endpoint/" + *id;
  co_return co_await send_empty<std::vector<Share>>(client, HttpMethod::kGet, path);
}

ApiCall<Share> create_share(const ApiClient& client, std::string_view endpoint_id,
                            std::string_view name, std::string_view local_path,
                            std::optional<std::int64_t> total_bytes,
                            std::optional<std::int64_t> used_bytes, bool is_default) {
  ShareRegisterRequest body{std::string(endpoint_id),
                            std::string(name),
                            std::string(local_path),
                            total_bytes,
                            used_bytes,
                            is_default};
  co_return co_await send_body<Share>(client, HttpMethod::kPost, "/api/shares", body);
}

ApiCall<Share> update_share(const ApiClient& client, std::string_view share_id,
                            std::optional<std::string_view> local_path,
                            std::optional<bool> is_default) {
  auto id = encode_path_id("share id", share_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  ShareUpdateRequest body{is_default, copy(local_path)};
  std::string path = "/api/shares/" + *id;
  co_return co_await send_body<Share>(client, HttpMethod::kPatch, path, body);
}

ApiCall<Share> set_share_default(const ApiClient& client, std::string_view share_id,
                                 bool is_default) {
  co_return co_await update_share(client, share_id, std::nullopt, is_default);
}

ApiCall<Share> update_default_share_path(const ApiClient& client, std::string_view share_id,
                                         std::string_view local_path) {
  co_return co_await update_share(client, share_id, local_path, true);
}

ApiCall<codec::Unit> delete_share(const ApiClient& client, std::string_view share_id) {
  auto id = encode_path_id("share id", share_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/shares/" + *id;
  co_return co_await send_empty<codec::Unit>(client, HttpMethod::kDelete, path);
}

ApiCall<std::vector<Endpoint>> list_peers(const ApiClient& client) {
  co_return co_await send_empty<std::vector<Endpoint>>(client, HttpMethod::kGet,
                                                       "/api/endpoints/peers");
}

}  // namespace tarnbeck::cloud
