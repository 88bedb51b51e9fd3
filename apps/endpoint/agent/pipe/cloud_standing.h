// OVERVIEW: CloudStanding, the agent's current standing with the cloud as the pipe reads it: the
// API client that carries the endpoint token in force, and the endpoint id.
//
// The daemon owns one and replaces both when a newer token on disk takes over (re-pairing, a
// token refresh), so a pipe request that starts afterwards speaks with the new token instead of
// the one the agent started with. A request that is already running keeps the copy it took.
//
// Thread-safety: every member may be called from any thread; each read is a copy taken under
// the lock, never a reference into the object.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/cloud/api_client.h"

namespace tarnbeck::agent::pipe {

class CloudStanding {
 public:
  CloudStanding() = default;
  CloudStanding(std::optional<cloud::ApiClient> client, std::string endpoint_id)
      : client_(std::move(client)), endpoint_id_(std::move(endpoint_id)) {}
  CloudStanding(const CloudStanding&) = delete;
  CloudStanding& operator=(const CloudStanding&) = delete;

  // The client with the token in force; none: no cloud calls (an agent without a cloud).
  std::optional<cloud::ApiClient> api_client() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  // May be empty (an agent without a cloud identity).
  std::string endpoint_id() const {
    std::lock_guard lock(mu_);
    return endpoint_id_;
  }
  // Replaces both at once, so no reader sees a new token with an old endpoint id.
  void set(std::optional<cloud::ApiClient> client, std::string endpoint_id) {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
    endpoint_id_ = std::move(endpoint_id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<cloud::ApiClient> client_;  // guarded by mu_
  std::string endpoint_id_;                 // guarded by mu_
};

}  // namespace tarnbeck::agent::pipe
