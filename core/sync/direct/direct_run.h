// OVERVIEW: one run of a direct (peer-to-peer) sync pair, this endpoint being the requester. It
// checks the source (availability, recorded mount state, leg id), scans it against the leg's
// base, links the peer, sends the scan and the base in one "sync_manifest" request and carries
// out the plan the other endpoint answers with: quarantined paths are reported, directories
// created, conflicting local copies backed up, files sent (file_transfer.h) and fetched back,
// deletions applied on both sides under their guards, the run announced complete, the source
// rescanned when it changed, and the new base committed (with the proof backfill of a
// bidirectional pair's other leg).
//
// A failure before the plan ends the run with its text and changes nothing on either side; after
// the plan, errors are recorded in the outcome (record_run_error) and the run goes on.
//
// The run is one asynchronous task; file work runs on the context's blocking pool.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/node/tarn_node.h"
#include "core/sync/direct/peer_link.h"
#include "core/sync/direct/source_guard.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/engine/failure_class.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/serving/send_back.h"

namespace tarnbeck::sync {

inline constexpr std::uint64_t kManifestSizeLimit = 94'371'840;  // 90 MiB
inline constexpr std::size_t kKeptRunErrors = 5;

// What the engine shares with every direct run.
struct DirectRunContext {
  p2p::TarnNode node;
  std::shared_ptr<BlockingPool> pool;
  // The snapshot store's directory ("sync" in the configuration directory).
  std::filesystem::path state_dir;
  // Null: the run fails with the wiring text.
  std::shared_ptr<PeerConnector> connector;
  // Where the run's events go (null: nowhere).
  std::shared_ptr<SyncActivityReporter> reporter;
  // This endpoint's static X25519 secret; its public half is offered to send-backs.
  std::optional<std::array<std::uint8_t, 32>> x25519_secret;
  std::shared_ptr<const SyncDataChannelContext> data_channel;
  // Whether the source root is a mounted volume (empty: undetermined).
  SourceMountProbe mount_probe;
  // The first retry wait of a small file (500 ms; tests shorten it).
  std::chrono::milliseconds first_retry_wait{500};
};

struct DirectRunRequest {
  SyncPairConfig pair;
  std::string activity_id;  // sent as syncRunId; the run's events carry it
  bool link_first = false;  // link the peer before the scan too (a connectivity retry)
};

boost::asio::awaitable<SyncRunResult> run_p2p_sync(DirectRunContext context,
                                                   DirectRunRequest request);

// Counts |text| in |outcome| (blocking marker, else transient) and keeps it among the first five.
void record_run_error(SyncRunOutcome& outcome, std::string text);

// The run error for a path the peer's plan holds back: "[code:{code}] {path}: {detail}". Only
// the quarantine codes of a plan pass as they are (path_type_conflict, ambiguous_equal_timestamp,
// name_collision, ambiguous_edit_delete, conflict_backup_failed); any other code reads
// "peer_quarantined". A marker ("[code:" or "[sync_method_retired]") inside the peer's path or
// detail has its bracket turned into "(", so that the peer's texts cannot class the run.
std::string peer_quarantine_error(const protocols::QuarantinedPath& q);

// The request size estimate of the manifest: per scanned entry its path + 256, per base file its
// path + 288, per base directory its length + 8.
std::uint64_t estimate_manifest_bytes(const std::vector<protocols::FileMetadata>& scan,
                                      const SyncSnapshot& base);

// The base's directories that the scan no longer holds as directories, ascending by bytes.
std::vector<std::string> removed_source_dirs(const SyncSnapshot& base,
                                             const std::vector<protocols::FileMetadata>& scan);

// The preserved paths that were requested, in the answer's order.
std::vector<std::string> filter_preserved_paths(const std::vector<std::string>& requested,
                                                const std::vector<std::string>& preserved);

// Quarantined paths that stay out of the new base: all but an edit-against-delete whose edit
// travels in this run (its path in |files_needed| or |files_to_send|).
std::vector<std::string> select_quarantine_carryover(
    const std::vector<protocols::QuarantinedPath>& quarantined,
    const std::vector<std::string>& files_needed, const std::vector<std::string>& files_to_send);

// The planned deletions among |paths| that are files: those not among the base's directories.
std::uint64_t count_snapshot_file_deletions(const SyncSnapshot& base,
                                            const std::vector<std::string>& paths);

}  // namespace tarnbeck::sync
