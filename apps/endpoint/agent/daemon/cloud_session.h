// OVERVIEW: the daemon's standing with the cloud: its configuration (URL, token, endpoint id),
// the two cloud clients for that token, and the shared client every background task reads, and
// the hot swap to a newer token.
//
// Thread-safety: owned by the daemon's run; the shared client is safe to read from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/endpoint/agent/daemon/daemon.h"
#include "apps/endpoint/agent/daemon/peer_gate_refresh.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "apps/endpoint/agent/pipe/cloud_standing.h"

namespace tarnbeck::agent {

class CloudSession {
 public:
  explicit CloudSession(DaemonConfig config)
      : config_(std::move(config)),
        clients_(new_api_clients(config_.api_url, config_.endpoint_token)),
        shared_api_(std::make_shared<SharedApiClient>(clients_.api_client)),
        cloud_standing_(
            std::make_shared<pipe::CloudStanding>(clients_.api_client, config_.endpoint_id)) {}

  const DaemonConfig& config() const { return config_; }
  const ApiClients& clients() const { return clients_; }
  const std::shared_ptr<SharedApiClient>& shared_api() const { return shared_api_; }
  // The client and endpoint id the local services (the pipe) read; swapped with the token.
  const std::shared_ptr<pipe::CloudStanding>& cloud_standing() const { return cloud_standing_; }

  // Uses |token| (and |endpoint_id| when given) from now on: new clients, and every holder of
  // the shared client gets them at its next read. The token is never logged.
  void swap_token(std::string token, std::optional<std::string> endpoint_id) {
    config_.endpoint_token = std::move(token);
    clients_ = new_api_clients(config_.api_url, config_.endpoint_token);
    shared_api_->set(clients_.api_client);
    if (endpoint_id) config_.endpoint_id = std::move(*endpoint_id);
    cloud_standing_->set(clients_.api_client, config_.endpoint_id);
  }

 private:
  DaemonConfig config_;
  ApiClients clients_;
  std::shared_ptr<SharedApiClient> shared_api_;
  std::shared_ptr<pipe::CloudStanding> cloud_standing_;
};

}  // namespace tarnbeck::agent
