// OVERVIEW: the folder watch manager: one watch on the local folder of every share the agent
// serves, and the change task that turns the watches' notices into signature reports.
//
//   auto manager = FolderWatchManager::create(ex, updates, pool, FolderWatchTiming{});
//   spawn_task(ex, run_folder_change_loop(manager), "folder changes");
//   co_await manager->sync_folder_watchers({{"share-1", "/srv/docs"}});
//
// A watch is keyed "{share id}:/" and starts 2 s after it is scheduled, with the folder's probed
// signature remembered. It uses change notification over the whole tree and falls back to a
// notice every 15 s when notification cannot cover the tree. A notice names only the key; the
// change task coalesces notices per key (processed 500 ms after the last notice, or 30 s after
// the first of an uninterrupted burst), recomputes the signature on the blocking pool and sends
// a FolderSignatureUpdate for every real change. A folder over a signature cap is reported on
// every settled burst with the marker "tarnbeck-uncached-folder-change-{n}".
//
// Log lines begin "[FolderWatch]" under the target "tarnbeck_agent::folder_watcher".
// Thread-safety: the manager is shared; the registry sits behind its asynchronous lock, the
// notification callbacks run on the watchers' threads and only queue keys.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/rw_lock.h"
#include "core/base/async/task.h"
#include "core/base/clock.h"
#include "core/protocols/serving/folder_signature.h"
#include "core/tasks/signature_forwarder.h"
#include "platform/dir_watcher.h"

namespace tarnbeck::agent::services {

inline constexpr char kFolderWatchTarget[] = "tarnbeck_agent::folder_watcher";
inline constexpr std::string_view kUncachedMarkerPrefix = "tarnbeck-uncached-folder-change-";

// One real change of a watched folder, for the daemon's forwarding task: the share id, the
// folder's path within the share as the label ("/" for a share root), and the signature (64 hex
// characters or an uncached-change marker).
using FolderSignatureUpdate = tasks::SignatureUpdateItem;

// The manager's waits. The defaults are the real ones; tests and sped-up agents divide them.
struct FolderWatchTiming {
  std::chrono::milliseconds quiet{500};
  std::chrono::milliseconds longest{30000};
  std::chrono::milliseconds cap_warning{60000};
  std::chrono::milliseconds start_delay{2000};
  std::chrono::milliseconds poll_interval{15000};
  // Every wait divided by |scale| (>= 1); the texts in log lines stay the real ones.
  static FolderWatchTiming scaled(double scale);
};

// The abortable polling task of a watch, shared with the notification callback that may start
// it when a directory that appears later cannot be covered.
struct PollSlot {
  std::mutex mu;
  std::optional<TaskHandle<void>> task;  // guarded by mu
  bool stopped = false;                  // guarded by mu
  ~PollSlot();
};

struct WatchEntry {
  std::unique_ptr<platform::DirWatcher> os_watcher;
  std::filesystem::path path;
  std::string share_id;
  std::string last_signature;
  std::optional<SteadyTime> last_cap_warning;
  std::uint64_t uncached_changes = 0;
  std::shared_ptr<PollSlot> poll;
  WatchEntry() = default;
  WatchEntry(WatchEntry&&) = default;
  WatchEntry& operator=(WatchEntry&&) = default;
  // Stops notification and aborts the polling task.
  ~WatchEntry();
};

// Decides whether |result| (a computed signature or the computation's error) is a change to
// report, updating |entry|: the new signature, or for a cap failure the uncached-change marker
// (counter + 1, saturating; the cap warning at most once per |cap_warning|). Nothing for an
// unchanged signature or another failure. |key| appears in log lines only.
std::optional<std::string> detect_signature_change(
    WatchEntry& entry, const Result<protocols::FolderSignature>& result, std::string_view key,
    SteadyTime now, std::chrono::milliseconds cap_warning = std::chrono::milliseconds(60000));

// The folder's signature text for a new watch: none when the folder's own metadata cannot be
// read, "" when the computation fails (a cap).
std::optional<std::string> probe_folder_signature(const std::filesystem::path& root);

using ShareFolder = std::pair<std::string, std::filesystem::path>;  // share id, local folder

// The shares, in list order, whose key "{share id}:/" is not among |watched|.
std::vector<ShareFolder> select_unwatched_shares(const std::vector<ShareFolder>& shares,
                                                 const std::vector<std::string>& watched);

class FolderWatchManager : public std::enable_shared_from_this<FolderWatchManager> {
 public:
  using UpdateChannel = Channel<FolderSignatureUpdate>;

  // REQUIRES: |updates| and |pool| are shared with the daemon for the life of the manager.
  static std::shared_ptr<FolderWatchManager> create(boost::asio::any_io_executor ex,
                                                    std::shared_ptr<UpdateChannel> updates,
                                                    std::shared_ptr<BlockingPool> pool,
                                                    FolderWatchTiming timing = {});

  // Makes the registry match |shares|: drops watches of shares no longer listed or whose folder
  // changed, probes and schedules the others (each watch starts after the start delay).
  boost::asio::awaitable<void> sync_folder_watchers(std::vector<ShareFolder> shares);

  // Closes the notice channel: the change task ends, polling tasks end at their next tick.
  void close_events() { events_->close(); }

  // The watched keys (for tests).
  boost::asio::awaitable<std::vector<std::string>> watched_keys();

  const FolderWatchTiming& timing() const { return timing_; }

 private:
  friend boost::asio::awaitable<void> run_folder_change_loop(
      std::shared_ptr<FolderWatchManager> manager);
  FolderWatchManager(boost::asio::any_io_executor ex, std::shared_ptr<UpdateChannel> updates,
                     std::shared_ptr<BlockingPool> pool, FolderWatchTiming timing);

  boost::asio::awaitable<void> schedule_folder_watch(std::string share_id,
                                                     std::filesystem::path path,
                                                     std::string initial_signature);
  boost::asio::awaitable<void> start_folder_watch(std::string key, std::filesystem::path path,
                                                  std::string share_id,
                                                  std::string initial_signature);
  boost::asio::awaitable<void> process_key(std::string key);
  // Stops |entries| on the blocking pool.
  boost::asio::awaitable<void> release_watches(std::vector<WatchEntry> entries);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<UpdateChannel> updates_;
  std::shared_ptr<BlockingPool> pool_;
  FolderWatchTiming timing_;
  RwLock registry_lock_;
  std::map<std::string, WatchEntry> registry_;  // guarded by registry_lock_
  std::shared_ptr<Channel<std::string>> events_;
  RwLock events_lock_;  // held for writing by the one change task
};

// The change task: ends when the notice channel is closed.
boost::asio::awaitable<void> run_folder_change_loop(std::shared_ptr<FolderWatchManager> manager);

}  // namespace tarnbeck::agent::services
