#include "core/sync/direct/target_backend.h"

#include "core/config/transfer_tuning.h"

namespace tarnbeck::sync {

Result<std::shared_ptr<transfer::P2pBackend>> peer_for_sync_transfer(
    std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task) {
  if (!task.target_peer.peer_id) {
    return Error{Errc::kInvalidInput, "Target peer has no peer_id"};
  }
  return transfer::P2pBackend::from_task_with_tuning(std::move(transport), task,
                                                     config::detect_transfer_tuning());
}

Result<std::shared_ptr<transfer::P2pBackend>> require_target_peer_id(
    std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task,
    const SyncDataChannelContext& channel) {
  Result<std::shared_ptr<transfer::P2pBackend>> backend =
      transfer::P2pBackend::from_task_with_tuning(std::move(transport), task, channel.tuning);
  if (backend) (*backend)->set_data_channel_connector(channel.connector);
  return backend;
}

}  // namespace tarnbeck::sync
