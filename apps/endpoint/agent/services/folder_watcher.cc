#include "apps/endpoint/agent/services/folder_watcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"

namespace tarnbeck::agent::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kEntryCapText = "folder signature skipped: file count exceeds cap";
constexpr std::string_view kInputCapText = "folder signature skipped: metadata input exceeds cap";
// Notices and updates are never refused for lack of room.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;
constexpr auto kIdleWait = std::chrono::seconds(86400);

std::string short_sig(std::string_view s) { return std::string(s.substr(0, 8)); }

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A notice every |interval|, the first one interval after the start, until the channel closes.
asio::awaitable<void> poll_folder_fallback(std::string key, milliseconds interval,
                                           std::shared_ptr<Channel<std::string>> events) {
  for (;;) {
    co_await sleep_for(interval);
    std::string notice = key;
    if (!events->try_send(std::move(notice)) && !events->is_open()) co_return;
  }
}

void start_polling(const asio::any_io_executor& ex, const std::shared_ptr<PollSlot>& slot,
                   const std::string& key, milliseconds interval,
                   const std::shared_ptr<Channel<std::string>>& events) {
  std::lock_guard lock(slot->mu);
  if (slot->stopped || slot->task) return;
  slot->task = spawn_task(ex, poll_folder_fallback(key, interval, events), "folder poll");
}

// The notification callback of one watch; runs on the watcher's thread.
struct FolderEventHandler {
  asio::any_io_executor ex;
  std::string key;
  std::shared_ptr<Channel<std::string>> events;
  std::shared_ptr<PollSlot> poll;
  milliseconds poll_interval;
  std::string interval_text;

  void operator()(platform::DirWatchNotice notice) const {
    if (notice.error) {
      EP_LOG_ERROR(kFolderWatchTarget, "[FolderWatch] Watcher error: {}", notice.error->message);
      if (notice.error->coverage_lost) {
        // Part of the tree is not watched any more: polling covers the whole folder.
        bool started = false;
        {
          std::lock_guard lock(poll->mu);
          started = poll->task.has_value() || poll->stopped;
        }
        if (!started) {
          EP_LOG_WARN(kFolderWatchTarget,
                      "[FolderWatch] Filesystem watch incomplete for {}: {} \u2014 polling every "
                      "{} as fallback",
                      key, notice.error->message, interval_text);
          asio::post(ex, [ex = ex, slot = poll, key = key, interval = poll_interval,
                          events = events] { start_polling(ex, slot, key, interval, events); });
        }
      }
      return;
    }
    const platform::DirWatchEvent& event = *notice.event;
    if (event.rescan) {
      EP_LOG_WARN(kFolderWatchTarget,
                  "[FolderWatch] OS dropped events for {} ({}) \u2014 forcing a full rescan", key,
                  event.info.empty() ? std::string("no detail") : event.info);
    } else if (event.kind == platform::DirWatchEvent::Kind::kCreate ||
               event.kind == platform::DirWatchEvent::Kind::kModify ||
               event.kind == platform::DirWatchEvent::Kind::kRemove) {
      EP_LOG_DEBUG(kFolderWatchTarget, "[FolderWatch] Event: {} in {}",
                   platform::dir_watch_kind_name(event.kind), key);
    } else {
      return;
    }
    std::string notice_key = key;
    (void)events->try_send(std::move(notice_key));
  }
};

// Creates the notification watcher of one folder; blocking (it walks the tree).
struct OsWatch {
  std::unique_ptr<platform::DirWatcher> watcher;
  std::optional<std::string> reason;  // why notification does not cover the folder
};

OsWatch open_os_watch(const fs::path& path, FolderEventHandler handler) {
  OsWatch out;
  auto created = platform::DirWatcher::create(std::move(handler));
  if (!created) {
    out.reason = created.error().message;
    return out;
  }
  out.watcher = std::move(*created);
  if (auto watched = out.watcher->watch_tree(path); !watched) {
    out.reason = watched.error().message;
  }
  return out;
}

}  // namespace

FolderWatchTiming FolderWatchTiming::scaled(double scale) {
  FolderWatchTiming t;
  if (scale <= 1.0) return t;
  auto div = [scale](milliseconds d) {
    return milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(d.count() / scale)));
  };
  t.quiet = div(t.quiet);
  t.longest = div(t.longest);
  t.cap_warning = div(t.cap_warning);
  t.start_delay = div(t.start_delay);
  t.poll_interval = div(t.poll_interval);
  return t;
}

PollSlot::~PollSlot() {
  if (task) task->abort();
}

WatchEntry::~WatchEntry() {
  os_watcher.reset();  // no callback runs after this
  if (poll) {
    std::lock_guard lock(poll->mu);
    poll->stopped = true;
    if (poll->task) poll->task->abort();
  }
}

std::optional<std::string> detect_signature_change(WatchEntry& entry,
                                                   const Result<protocols::FolderSignature>& result,
                                                   std::string_view key, SteadyTime now,
                                                   milliseconds cap_warning) {
  if (result) {
    const std::string& s = result->signature;
    if (s == entry.last_signature) {
      EP_LOG_DEBUG(kFolderWatchTarget, "[FolderWatch] Signature unchanged for: {}", key);
      return std::nullopt;
    }
    EP_LOG_INFO(kFolderWatchTarget, "[FolderWatch] Signature changed for {}: {} -> {}", key,
                short_sig(entry.last_signature), short_sig(s));
    entry.last_signature = s;
    return s;
  }
  const std::string text = result.error().to_string();
  if (text.find(kEntryCapText) != std::string::npos ||
      text.find(kInputCapText) != std::string::npos) {
    if (!entry.last_cap_warning || now - *entry.last_cap_warning >= cap_warning) {
      EP_LOG_WARN(kFolderWatchTarget,
                  "[FolderWatch] Signature cap reached for {}; treating events as changed without "
                  "caching: {}",
                  key, text);
      entry.last_cap_warning = now;
    }
    if (entry.uncached_changes != std::numeric_limits<std::uint64_t>::max()) {
      ++entry.uncached_changes;
    }
    return std::string(kUncachedMarkerPrefix) + std::to_string(entry.uncached_changes);
  }
  EP_LOG_ERROR(kFolderWatchTarget, "[FolderWatch] Failed to calculate signature for {}: {}", key,
               text);
  return std::nullopt;
}

std::optional<std::string> probe_folder_signature(const fs::path& root) {
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return std::nullopt;
  auto computed = protocols::compute_folder_signature(root);
  if (!computed) return std::string();
  return std::move(computed->signature);
}

std::vector<ShareFolder> select_unwatched_shares(const std::vector<ShareFolder>& shares,
                                                 const std::vector<std::string>& watched) {
  const std::set<std::string> keys(watched.begin(), watched.end());
  std::vector<ShareFolder> out;
  for (const auto& share : shares) {
    if (!keys.contains(share.first + ":/")) out.push_back(share);
  }
  return out;
}

std::shared_ptr<FolderWatchManager> FolderWatchManager::create(
    asio::any_io_executor ex, std::shared_ptr<UpdateChannel> updates,
    std::shared_ptr<BlockingPool> pool, FolderWatchTiming timing) {
  return std::shared_ptr<FolderWatchManager>(
      new FolderWatchManager(std::move(ex), std::move(updates), std::move(pool), timing));
}

FolderWatchManager::FolderWatchManager(asio::any_io_executor ex,
                                       std::shared_ptr<UpdateChannel> updates,
                                       std::shared_ptr<BlockingPool> pool, FolderWatchTiming timing)
    : ex_(std::move(ex)),
      updates_(std::move(updates)),
      pool_(std::move(pool)),
      timing_(timing),
      events_(std::make_shared<Channel<std::string>>(kUnbounded)) {}

asio::awaitable<std::vector<std::string>> FolderWatchManager::watched_keys() {
  std::vector<std::string> keys;
  auto guard = co_await registry_lock_.read();
  if (!guard) co_return keys;
  for (const auto& [key, entry] : registry_) keys.push_back(key);
  co_return keys;
}

asio::awaitable<void> FolderWatchManager::release_watches(std::vector<WatchEntry> entries) {
  if (entries.empty()) co_return;
  // Stopping a watch joins its notification thread, which may be walking a new directory tree.
  auto release = [gone = std::make_shared<std::vector<WatchEntry>>(std::move(entries))] {
    gone->clear();
  };
  co_await pool_->run(std::move(release));
}

asio::awaitable<void> FolderWatchManager::sync_folder_watchers(std::vector<ShareFolder> shares) {
  std::vector<std::string> kept;
  std::vector<WatchEntry> stopped;
  {
    auto guard = co_await registry_lock_.write();
    if (!guard) co_return;
    std::map<std::string, fs::path> wanted;
    for (const auto& [id, path] : shares) wanted[id + ":/"] = path;
    std::vector<std::string> marked;
    for (const auto& [key, entry] : registry_) {
      auto it = wanted.find(key);
      if (it == wanted.end()) {
        EP_LOG_INFO(kFolderWatchTarget,
                    "[FolderWatch] Removing watcher for deleted share: {} (was {})", key,
                    entry.path.string());
        marked.push_back(key);
      } else if (it->second != entry.path) {
        EP_LOG_INFO(kFolderWatchTarget,
                    "[FolderWatch] Path changed for {}: {} -> {}, restarting watcher", key,
                    entry.path.string(), it->second.string());
        marked.push_back(key);
      }
    }
    for (const auto& key : marked) stopped.push_back(std::move(registry_.extract(key).mapped()));
    for (const auto& [key, entry] : registry_) kept.push_back(key);
  }
  co_await release_watches(std::move(stopped));
  for (const auto& [share_id, path] : select_unwatched_shares(shares, kept)) {
    auto probe = [path = path] { return probe_folder_signature(path); };
    Result<std::optional<std::string>> probed =
        co_await run_blocking_job(*pool_, std::move(probe), "", "folder signature probe");
    if (!probed) {
      EP_LOG_WARN(kFolderWatchTarget, "[FolderWatch] Signature probe for {} panicked: {}", share_id,
                  probed.error().message);
      continue;
    }
    std::optional<std::string> initial = std::move(*probed);
    if (!initial) continue;
    std::string id = share_id;
    fs::path folder = path;
    std::string sig = std::move(*initial);
    co_await schedule_folder_watch(std::move(id), std::move(folder), std::move(sig));
  }
}

asio::awaitable<void> FolderWatchManager::schedule_folder_watch(std::string share_id, fs::path path,
                                                                std::string initial_signature) {
  std::string key = share_id + ":/";
  {
    auto guard = co_await registry_lock_.read();
    if (!guard) co_return;
    if (registry_.contains(key)) {
      EP_LOG_DEBUG(kFolderWatchTarget, "[FolderWatch] Already watching: {}", key);
      co_return;
    }
  }
  EP_LOG_INFO(kFolderWatchTarget, "[FolderWatch] Scheduling watch for {} (starts in {})", key,
              "2s");
  spawn_detached(
      ex_,
      shared_from_this()->start_folder_watch(std::move(key), std::move(path), std::move(share_id),
                                             std::move(initial_signature)),
      "folder watch start");
}

asio::awaitable<void> FolderWatchManager::start_folder_watch(std::string key, fs::path path,
                                                             std::string share_id,
                                                             std::string initial_signature) {
  std::shared_ptr<FolderWatchManager> self = shared_from_this();
  co_await sleep_for(timing_.start_delay);
  {
    auto guard = co_await registry_lock_.read();
    if (!guard) co_return;
    if (registry_.contains(key)) {
      EP_LOG_DEBUG(kFolderWatchTarget,
                   "[FolderWatch] Cancelled delayed start (folder no longer active): {}", key);
      co_return;
    }
  }
  EP_LOG_INFO(kFolderWatchTarget, "[FolderWatch] Starting watcher for: {}", key);
  auto poll = std::make_shared<PollSlot>();
  FolderEventHandler handler{ex_, key, events_, poll, timing_.poll_interval, "15s"};
  auto open = [path, handler = std::move(handler)]() mutable {
    return open_os_watch(path, std::move(handler));
  };
  Result<OsWatch> opened = co_await run_blocking_job(*pool_, std::move(open), "", "folder watch");
  // A job that threw set up no notification: the folder is polled like one that cannot be watched.
  OsWatch os = opened ? std::move(*opened) : OsWatch{nullptr, opened.error().message};
  if (os.reason) {
    EP_LOG_WARN(kFolderWatchTarget,
                "[FolderWatch] Filesystem watch incomplete for {}: {} \u2014 polling every {} as "
                "fallback",
                key, *os.reason, "15s");
    start_polling(ex_, poll, key, timing_.poll_interval, events_);
  }
  WatchEntry entry;
  entry.os_watcher = std::move(os.watcher);
  entry.path = path;
  entry.share_id = share_id;
  entry.last_signature = std::move(initial_signature);
  entry.poll = poll;
  std::vector<WatchEntry> unused;
  {
    auto guard = co_await registry_lock_.write();
    if (guard && registry_.contains(key)) {
      // Another start of the same key may have finished while this one opened its watcher.
      EP_LOG_DEBUG(kFolderWatchTarget,
                   "[FolderWatch] Cancelled delayed start (folder no longer active): {}", key);
    }
    if (!guard || registry_.contains(key)) {
      unused.push_back(std::move(entry));
    } else {
      registry_.insert_or_assign(key, std::move(entry));
      EP_LOG_INFO(kFolderWatchTarget, "[FolderWatch] Now watching: {} (total: {})", key,
                  registry_.size());
    }
  }
  co_await release_watches(std::move(unused));
}

asio::awaitable<void> FolderWatchManager::process_key(std::string key) {
  fs::path path;
  {
    auto guard = co_await registry_lock_.read();
    if (!guard) co_return;
    auto it = registry_.find(key);
    if (it == registry_.end()) {
      EP_LOG_DEBUG(kFolderWatchTarget, "[FolderWatch] Received event for unwatched folder: {}",
                   key);
      co_return;
    }
    path = it->second.path;
  }
  // The walk runs on the blocking pool; the registry is free meanwhile.
  auto compute = [path] { return protocols::compute_folder_signature(path); };
  Result<Result<protocols::FolderSignature>> computed =
      co_await run_blocking_job(*pool_, std::move(compute), "", "folder signature");
  // A computation that threw fails like any other: logged, and the next burst tries again.
  Result<protocols::FolderSignature> result =
      computed ? std::move(*computed) : Result<protocols::FolderSignature>(computed.error());
  auto guard = co_await registry_lock_.write();
  if (!guard) co_return;
  auto it = registry_.find(key);
  // Removed or replaced meanwhile: the new watch starts from its own probe.
  if (it == registry_.end() || it->second.path != path) co_return;
  std::optional<std::string> change = detect_signature_change(
      it->second, result, key, std::chrono::steady_clock::now(), timing_.cap_warning);
  if (!change) co_return;
  const auto colon = key.find(':');
  FolderSignatureUpdate update{it->second.share_id,
                               colon == std::string::npos ? std::string() : key.substr(colon + 1),
                               std::move(*change)};
  if (!updates_->try_send(std::move(update))) {
    EP_LOG_ERROR(kFolderWatchTarget, "[FolderWatch] Failed to send signature update: {}",
                 "channel closed");
  }
}

asio::awaitable<void> run_folder_change_loop(std::shared_ptr<FolderWatchManager> manager) {
  auto consumer = co_await manager->events_lock_.write();
  if (!consumer) co_return;
  const FolderWatchTiming& timing = manager->timing_;
  struct Burst {
    SteadyTime first;
    SteadyTime last;
  };
  std::map<std::string, Burst> pending;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime deadline = now + kIdleWait;
    for (const auto& [key, burst] : pending) {
      deadline = std::min({deadline, burst.last + timing.quiet, burst.first + timing.longest});
    }
    timer.expires_at(deadline);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto next = manager->events_->receive();
    auto first = co_await select(std::move(wait), std::move(next));
    if (first.index() == 1) {
      Result<std::string>& got = std::get<1>(first);
      if (!got) {
        // Closed with nothing left: no notice can come any more.
        if (!manager->events_->is_open()) co_return;
        continue;
      }
      now = std::chrono::steady_clock::now();
      auto it = pending.find(*got);
      if (it != pending.end()) {
        it->second.last = now;
      } else {
        pending.emplace(std::move(*got), Burst{now, now});
      }
      continue;
    }
    now = std::chrono::steady_clock::now();
    std::vector<std::string> ready;
    for (const auto& [key, burst] : pending) {
      if (now - burst.last >= timing.quiet || now - burst.first >= timing.longest) {
        ready.push_back(key);
      }
    }
    for (auto& key : ready) {
      pending.erase(key);
      co_await manager->process_key(std::move(key));
    }
  }
}

}  // namespace tarnbeck::agent::services
