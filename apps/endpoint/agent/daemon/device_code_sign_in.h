// OVERVIEW: signing a browser in with a device code, shared by the first-pair setup server and
// the daemon's full router: the start (device keys in place, then a code from the cloud) and
// the full router's poll (re-authentication of a paired endpoint, or registration of an
// unpaired one, both under the account binding of web/device_registration.h).
//
// Answers are the local JSON envelope; device codes and tokens never reach a log line.
// Log target "tarnbeck_agent::web_server".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/session_store.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/codec/codec.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent::web {

struct PollRequest {
  std::string device_code;
};
EP_RECORD(PollRequest, EP_FIELD(device_code, "device_code"));

struct DeviceCodeStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint32_t expires_in = 0;
};
EP_RECORD(DeviceCodeStartResponse, EP_FIELD(device_code, "device_code"),
          EP_FIELD(user_code, "user_code"), EP_FIELD(verification_url, "verification_url"),
          EP_FIELD(expires_in, "expires_in"));

struct PollStateRecord {
  std::string status;
};
EP_RECORD(PollStateRecord, EP_FIELD(status, "status"));

}  // namespace tarnbeck::agent::web

namespace tarnbeck::agent {

// Creates the device keys in "config.toml" when either is missing, then asks the cloud at
// |api_url| (no credentials) for a device code describing this machine. Always HTTP 200:
// {"success":true,"data":DeviceCodeStartResponse}, or success false with "Failed to persist
// endpoint identity: ...", "Request failed: ...", the cloud's error (else "Failed to create device
// code") or "No data in response". The configuration step runs on |pool| when given.
boost::asio::awaitable<web::Response> start_device_code_sign_in(std::string api_url,
                                                                std::filesystem::path config_path,
                                                                std::shared_ptr<BlockingPool> pool);

// One poll of the full router. A configuration with an endpoint token polls the code
// (re-authentication: only the owner may sign in, see with_known_owner; nothing else is
// written); one without registers this machine with it and stores the registration. An
// approval opens a session in |sessions|, sets its cookie and answers the session's id, and with
// |hand_out_secret| (a poll from another machine) its secret as "sessionSecret". A sign-in the
// account binding refuses answers 403 ENDPOINT_BOUND_TO_OTHER_ACCOUNT. Other failures (an approval
// naming no user among them): 200 with success false, 500 for local storage faults.
boost::asio::awaitable<web::Response> poll_device_code_sign_in(
    std::string api_url, std::filesystem::path config_path,
    std::shared_ptr<web::SessionStore> sessions, std::shared_ptr<BlockingPool> pool,
    bool hand_out_secret, std::string device_code);

// |cfg| (a paired device's configuration) with its owner known. When the file names no owner
// (paired by an older command line, or by a road that recorded none), the owner is the
// command line's "user_id" in the file, else the user the cloud's own record of the endpoint
// names (GET /api/endpoints/status/{id} through |client|, which carries the endpoint token);
// the owner found is recorded in the file. Unchanged when neither names anyone: the caller
// then refuses every sign-in. File steps run on |pool| when given.
boost::asio::awaitable<config::EndpointConfig> with_known_owner(cloud::ApiClient client,
                                                                config::EndpointConfig cfg,
                                                                std::filesystem::path config_path,
                                                                std::shared_ptr<BlockingPool> pool);

}  // namespace tarnbeck::agent
