// OVERVIEW: serving "send_files": the requester of a pair asks this endpoint to send a list of
// files of the pair's share back to it. Each file travels as a transfer of its own (a
// send-back): up to 64 MiB inline in one "initiatewithdata" request through the node's command
// queue, anything larger chunked through send_items on a P2pBackend, one large file at a time
// per request. At most four files of a request are in progress at once.
//
// What was delivered is recorded in this endpoint's snapshot of the pair's reverse leg (one
// write per request), and with a run id each file's progress goes to the activity reporter.
// The answer counts the files sent, their bytes (the sizes found when the files were examined)
// and the files that failed; a failed file never stops the others. Only a node that no longer
// takes commands turns the whole answer into the failure "Failed to dispatch send-back
// transfer".
//
// A requested path is resolved beneath the share root and followed through links only while it
// stays inside the share: a link that leads out of the share counts as a failed file. The file
// that was checked is the file that is read (a swap after the check is refused).
//
// Log lines begin with "[FolderSync]" (target "tarnbeck::sync"). Thread-safe: any number of
// requests may be served at once, each with its own rate limiter and large-file gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/config/transfer_tuning.h"
#include "core/node/node_command.h"
#include "core/peer/peer_id.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/local_share.h"
#include "core/sync/engine/activity_reporter.h"

namespace tarnbeck::transfer {
class DataChannelConnector;
class DataChannelLauncher;
}  // namespace tarnbeck::transfer

namespace tarnbeck::sync {

// Files up to this size go inline; larger ones chunked.
inline constexpr std::uint64_t kSendBackInlineLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kSendBackChunkSize = 33'554'432;    // 32 MiB
inline constexpr std::size_t kSendBackFilesInFlight = 4;

// What the daemon hands chunked send-backs so they can take up the requester's offer of the
// direct data channel: the sending side of the channel, the launcher of its senders, and the
// transfer tuning that goes with them.
struct SyncDataChannelContext {
  std::shared_ptr<transfer::DataChannelConnector> connector;
  std::shared_ptr<transfer::DataChannelLauncher> launcher;
  config::TransferTuning tuning;
};

struct SendBackInputs {
  protocols::SendFiles request;
  p2p::PeerId requester;
  // The node's registered shares (read once, to find the request's target share).
  std::shared_ptr<p2p::ShareTable> shares;
  // The node's command queue: every send-back leaves through it.
  std::shared_ptr<p2p::CommandQueue> commands;
  // Hashing, reading and the snapshot write.
  std::shared_ptr<BlockingPool> pool;
  // The snapshot store's directory ("sync" in the configuration directory).
  std::filesystem::path state_dir;
  // Optional: told about each file of a request that carries a run id.
  std::shared_ptr<SyncActivityReporter> reporter;
  // Optional: used by chunked send-backs when the request carries the requester's key.
  std::shared_ptr<const SyncDataChannelContext> data_channel;
};

// Sends the requested files and returns the answer. Failures: "Target share not found" (the
// target share is not registered), "Failed to dispatch send-back transfer" (the node stopped
// taking commands; files sent before that are still recorded).
// REQUIRES: |shares|, |commands| and |pool| are non-null.
boost::asio::awaitable<protocols::FolderSyncResponse> handle_send_files(SendBackInputs inputs);

// "sync-sendback-<pair id>-<random version-4 UUID>-<relative path>".
std::string new_send_back_transfer_id(std::string_view pair_id, std::string_view relative_path);

}  // namespace tarnbeck::sync
