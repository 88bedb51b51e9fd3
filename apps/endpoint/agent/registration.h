// OVERVIEW: registering this machine as an endpoint of the account behind the client's token
// (POST "/api/endpoints/register-authenticated"), or reconnecting it to the endpoint the cloud
// already has for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent {

// Sends the name (the host name, else "unnamed-endpoint", when none is given), the endpoint
// type, the machine id (when the configuration has one) and the public keys of the device
// identity (created into |config| when it has none). On success stores the answer's endpoint
// id, name and (when given) token in |config|, saves it to |config_path| and returns the id.
// Prints "Registering as an endpoint..." and "✓ Registered as new endpoint: {}" /
// "✓ Reconnected to existing endpoint: {}".
// Errors: the client's error text; "Failed to register endpoint: {}" (the answer's error or
// "Unknown error"); "No data in response"; the configuration store's save error; for a file
// job that threw, "Detecting the endpoint type failed: {}" or "Saving the configuration
// failed: {}". The file work (the endpoint type's probe, the save) runs on |pool|.
// REQUIRES: |client|, |config| and |pool| outlive the call.
boost::asio::awaitable<Result<std::string>> register_endpoint(std::optional<std::string> name,
                                                              const cloud::ApiClient& client,
                                                              config::EndpointConfig& config,
                                                              std::filesystem::path config_path,
                                                              BlockingPool& pool);

}  // namespace tarnbeck::agent
