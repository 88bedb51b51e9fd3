#include "core/objectstore/receive_context.h"

#include "core/tasks/peer_wait.h"

namespace tarnbeck::objectstore {

Expected<R2ReceiveContext, std::string> new_r2_receive_context(
    cloud::ApiClient api, std::optional<crypto::Key32> x25519_secret, bool receive_claim_required) {
  cloud::HttpClientOptions options;
  // Chunk requests set a time limit of their own (it grows with the chunk size); the rest, the
  // manifest GETs among them, end after 120 s.
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(120);
  options.idle_timeout = std::chrono::seconds(90);
  options.http1_only = true;
  options.tcp_nodelay = true;
  options.max_idle_connections = 64;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  auto client = cloud::HttpClient::create(std::move(options));
  if (!client) {
    return std::unexpected("Failed to build R2 receiver client: " + client.error().to_string());
  }
  return R2ReceiveContext{std::move(api),
                          std::move(*client),
                          std::move(x25519_secret),
                          receive_claim_required,
                          real_receive_timing(),
                          config::process_env(),
                          process_inflight_inputs(),
                          std::make_shared<BlockingPool>(4, 64)};
}

// The sender's switch read the same way, so that a value one side takes for "off" never leaves
// the other side sealing.
bool r2_streaming_e2e_enabled(const config::EnvLookup& env) {
  return tasks::r2_sender_sealing_enabled(env);
}

}  // namespace tarnbeck::objectstore
