/*
 * Gathers a name, key pair and endpoint type, sends them to the cloud, and stores the identity it
 * answers with, first in the caller's configuration and then in the file. The file is touched only
 * after a successful answer that carries data. Keys generated here enter the caller's
 * configuration before the request, so a failed call leaves them there unsaved.
 */
#include "apps/endpoint/agent/registration.h"

#include <fmt/format.h>

#include "apps/endpoint/agent/console.h"
#include "core/base/async/blocking_job.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> register_endpoint(std::optional<std::string> name,
                                                       const cloud::ApiClient& client,
                                                       config::EndpointConfig& config,
                                                       std::filesystem::path config_path,
                                                       BlockingPool& pool) {
  print_line("Registering as an endpoint...");
  std::string endpoint_name;
  // Only an absent name falls back to the host name; an empty one is sent as given.
  if (name) {
    endpoint_name = *name;
  } else if (auto host = config::physical_hostname()) {
    endpoint_name = *host;
  } else {
    endpoint_name = "unnamed-endpoint";
  }
  // A copy in the coroutine's own frame: the view passed to the request points into it and stays
  // valid while the call is suspended.
  const std::optional<std::string> machine_id = config.machine_id;
  auto keys = crypto::load_endpoint_keys(config);
  // Must be read before the emplace below, after which keys is set in both cases.
  const bool new_keys = !keys;
  if (!keys) {
    keys.emplace(crypto::generate_endpoint_keys());
    crypto::store_endpoint_keys(*keys, config);
  }
  const std::string public_key = crypto::ed25519_public_key_text(*keys);
  const std::string x25519_key = crypto::x25519_public_key_text(*keys);
  auto detect = [] { return config::detect_endpoint_type(); };
  Result<std::string> endpoint_type = co_await run_blocking_job(
      pool, std::move(detect), "Detecting the endpoint type failed", "registration endpoint type");
  if (!endpoint_type) co_return std::move(endpoint_type).error();

  std::optional<std::string_view> machine_view;
  if (machine_id) machine_view = *machine_id;
  auto reply = co_await cloud::register_authenticated(client, endpoint_name, *endpoint_type,
                                                      machine_view, public_key, x25519_key);
  if (!reply) co_return Error(Errc::kUnavailable, cloud::describe_api_error(reply.error()));
  // Checked before the data, so a refusal without data reports the cloud's own error and not "No
  // data in response".
  if (!reply->success) {
    co_return Error(Errc::kProtocol, fmt::format("Failed to register endpoint: {}",
                                                 reply->error.value_or("Unknown error")));
  }
  if (!reply->data) co_return Error(Errc::kProtocol, "No data in response");
  const auto& data = *reply->data;
  // The answer changes only the endpoint's identity (and the keys it was registered with, when
  // they are new): those fields are written into the file as it is now, under its lock, so
  // edits another process made during the call survive.
  auto apply = [&data, &keys, new_keys](config::EndpointConfig& c) {
    c.endpoint_id = data.endpoint.id;
    c.endpoint_name = data.endpoint.name;
    // An answer without a token leaves the stored one in place.
    if (data.endpoint_token) c.endpoint_token = data.endpoint_token;
    if (new_keys) crypto::store_endpoint_keys(*keys, c);
  };
  // The same change runs twice, here on the caller's copy and below on the file's current
  // contents. If the save then fails, the caller's configuration already holds the new identity
  // while the call returns an error.
  apply(config);
  // The file's lock may be held for a while by another process: the save waits on the pool.
  auto save = [&config_path, &apply] { return config::update_config(config_path, apply); };
  // Two layers of result: the outer one fails when the job itself did not complete, the inner one
  // carries the configuration store's own error. Both must pass before success is printed.
  Result<Result<void>> saved = co_await run_blocking_job(
      pool, std::move(save), "Saving the configuration failed", "registration save");
  if (!saved) co_return std::move(saved).error();
  if (!*saved) co_return std::move(*saved).error();
  print_line(fmt::format("{} {}",
                         data.reused ? "\xE2\x9C\x93 Reconnected to existing endpoint:"
                                     : "\xE2\x9C\x93 Registered as new endpoint:",
                         data.endpoint.name));
  co_return data.endpoint.id;
}

}  // namespace tarnbeck::agent
