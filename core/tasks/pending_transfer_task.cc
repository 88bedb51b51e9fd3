/*
 * Converts a pending transfer into a task in one pass of assignments, keeping no state. The record
 * is taken by value, so strings can be moved out of it without touching the caller's copy, while
 * absent optional fields are flattened to defaults.
 */
#include "core/tasks/pending_transfer_task.h"

namespace tarnbeck::tasks {

cloud::TransferTask pending_transfer_to_task(cloud::PendingTransfer pending,
                                             std::string_view own_endpoint_id) {
  cloud::TransferTask task;
  task.transfer_id = std::move(pending.id);
  // A role the record gives is taken as written, without checking it against the endpoint ids.
  if (pending.role) {
    task.role = std::move(*pending.role);
  } else {
    // Must come before the moves further down, because it reads source_endpoint_id. With own id
    // "me", source "me" gives "sender", while "other" and "m" give "receiver".
    task.role = pending.source_endpoint_id != own_endpoint_id ? "receiver" : "sender";
  }
  task.chunk_size = pending.chunk_size.value_or(cloud::kDefaultTaskChunkSize);
  task.file_name = std::move(pending.file_name);
  task.file_size = pending.file_size;
  task.total_chunks = pending.total_chunks;
  task.checksum = pending.checksum.value_or("");
  task.source_share_id = pending.source_share_id.value_or("");
  task.source_path = pending.source_path.value_or("");
  task.source_paths = pending.source_paths.value_or(std::vector<std::string>{});
  task.dest_share_id = pending.dest_share_id.value_or("");
  task.dest_path = pending.dest_path.value_or("");
  task.max_bytes_per_sec = pending.max_bytes_per_sec;
  task.epk_task_auth = std::move(pending.epk_task_auth);
  task.receive_claim_required = pending.receive_claim_required;
  task.transfer_method = std::move(pending.transfer_method);
  task.delete_source_after_transfer = pending.delete_source_after_transfer;
  task.is_folder = pending.is_folder;
  task.requested_via = std::move(pending.requested_via);
  // The id is copied here and moved on the next line; in the other order the copy would read a
  // moved-from string.
  task.source_peer.endpoint_id = pending.source_endpoint_id;
  task.source_peer.endpoint_name = std::move(pending.source_endpoint_id);
  task.target_peer.endpoint_id = pending.target_endpoint_id;
  task.target_peer.endpoint_name = std::move(pending.target_endpoint_id);
  task.target_peer.peer_id = std::move(pending.target_peer_id);
  task.target_peer.x25519_public_key = std::move(pending.target_x25519_public_key);
  task.target_peer.multiaddrs = pending.target_multiaddrs.value_or(std::vector<std::string>{});
  return task;
}

}  // namespace tarnbeck::tasks
