/*
 * Sends one cloud transfer in the background, retrying until it succeeds or fails for good, and
 * keeps the table of transfers under way. send_items_with_retries turns down an id that is already
 * active and otherwise spawns run_cloud_send, which gathers the files, sends them, and between
 * attempts waits and may rebuild the peer link. ActiveTransfers is the shared state: its mutex
 * guards the handles, the end times and the set of pausing ids, and PauseMark with until_pausing
 * lets a shutdown notice a send that is merely waiting. Every normal end of a run clears its
 * leftovers first and then takes its entry out of the table.
 */
#include "core/tasks/cloud_send.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/running_unit.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/rate_limiter.h"
#include "core/tasks/pending_transfer_journal.h"
#include "core/tasks/sealing_key_journal.h"
#include "core/tasks/send_attempts.h"
#include "core/tasks/send_item_list.h"
#include "core/tasks/transfer_report.h"
#include "core/transfer/sender/routine/send_items.h"
#include "core/transfer/sender/sender_hash_cache.h"

namespace tarnbeck::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::tasks";
// Used for two loops: closing a dead link is checked 15 times a second apart, a new link 15 times
// with the 2-second pause, so about 15 and 30 seconds at most besides the calls themselves.
constexpr int kLinkChecks = 15;
constexpr std::chrono::seconds kLinkCheckPause{2};

asio::awaitable<void> timer_sleep(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands the timer's error back as a value, so an aborted wait ends the sleep early and
  // does not throw from this await.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> pause(const CloudSendContext& ctx, std::chrono::seconds d) {
  if (ctx.sleep) {
    co_await ctx.sleep(d);
  } else {
    co_await timer_sleep(d);
  }
}

// Whole seconds, rounded down: 1.9 seconds count as 1.
std::chrono::seconds since(const Clock& clock, SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start);
}

// A request that ran out of time or whose connection broke: the connection it went on may be
// dead while it still counts as connected (a peer killed and started again on new ports).
bool connection_suspect(std::string_view error) {
  const std::string_view category = classify_transfer_error(error);
  return category == "timeout" || category == "network";
}

// Between attempts of a peer-to-peer send: re-establish a dropped link to the target, after
// closing one that the failed attempt found dead.
asio::awaitable<void> recoordinate(const CloudSendContext& ctx, const cloud::TransferTask& task,
                                   const std::string& error) {
  // Needs a peer id to be present; run_cloud_send sets its recoordinates flag only when there is
  // one. The string is copied afresh for each call below because every call is given its argument
  // by move, while peer itself is needed to the end.
  const std::string peer = *task.target_peer.peer_id;
  std::string check = peer;
  if (co_await ctx.peers->is_connected(std::move(check))) {
    // A live link is kept when the error does not point at the connection, for instance a file
    // that could not be read; closing it would not help the next attempt.
    if (!connection_suspect(error)) co_return;
    EP_LOG_INFO(kLog, "[P2P] Closing the connection to {} that failed {} ({})", peer,
                task.transfer_id, redact_secrets(error));
    std::string stale = peer;
    co_await ctx.peers->close_connections(std::move(stale));
    // Waits for the old link to be gone, since the checks after connect_peer would otherwise take
    // it for the new one. The wait is bounded, and the connect goes ahead even if the link still
    // shows.
    for (int i = 0; i < kLinkChecks; ++i) {
      std::string gone = peer;
      if (!co_await ctx.peers->is_connected(std::move(gone))) break;
      co_await pause(ctx, std::chrono::seconds(1));
    }
  }
  EP_LOG_INFO(kLog, "[P2P] Control connection to {} lost — re-coordinating before retry of {}",
              peer, task.transfer_id);
  std::string target = peer;
  std::string endpoint = task.target_peer.endpoint_id;
  std::vector<std::string> addrs = task.target_peer.multiaddrs;
  Result<void> connected =
      co_await ctx.peers->connect_peer(std::move(target), std::move(endpoint), std::move(addrs));
  // Not a reason to leave: the checks below still run and accept a link that comes up in any other
  // way.
  if (!connected) {
    EP_LOG_WARN(kLog, "[P2P] Retry NAT session could not start: {}", connected.error().message);
  }
  for (int i = 0; i < kLinkChecks; ++i) {
    std::string again = peer;
    if (co_await ctx.peers->is_connected(std::move(again))) co_return;
    co_await pause(ctx, kLinkCheckPause);
  }
  std::string last = peer;
  // The loop ends with a pause, so this looks once more after it. The outcome is logged and not
  // returned; the next attempt starts either way and fails by itself if the peer is still away.
  if (!co_await ctx.peers->is_connected(std::move(last))) {
    EP_LOG_WARN(kLog, "[P2P] Peer {} still unreachable after re-coordination", peer);
  }
}

// The progress sinks hear that the transfer waits to try again after |error|; the counts stay
// those of the latest update.
asio::awaitable<void> report_retrying(const CloudSendContext& ctx, const cloud::TransferTask& task,
                                      const std::string& error) {
  if (!ctx.progress) co_return;
  std::optional<transfer::KvBody> held;
  if (ctx.shared_progress) held = co_await ctx.shared_progress->latest(task.transfer_id);
  transfer::KvBody update;
  update.transfer_id = task.transfer_id;
  update.status = "connecting";
  update.error_message = error;
  // With nothing reported so far the counts start at zero and the chunk total comes from the task,
  // so the retry notice does not throw away progress already shown.
  update.bytes_transferred = held ? held->bytes_transferred : 0;
  update.completed_chunks = held ? held->completed_chunks : 0;
  update.total_chunks = held ? held->total_chunks : task.total_chunks;
  (void)co_await ctx.progress->report(update);
  (void)co_await ctx.progress->flush();
}

// The wait between attempts and the re-coordination after it, marked in ctx.active for their
// length: a shutdown does not wait for a send that only waits to try again.
asio::awaitable<void> between_attempts(const CloudSendContext& ctx, const cloud::TransferTask& task,
                                       std::chrono::seconds delay, bool recoordinates,
                                       const std::string& error) {
  // Lives in the coroutine frame across both awaits, so the mark is also removed when the frame is
  // destroyed in the middle of the wait.
  PauseMark mark(*ctx.active, task.transfer_id);
  co_await pause(ctx, delay);
  if (recoordinates) co_await recoordinate(ctx, task, error);
}

// All arguments are held by value because the run outlives the call that started it; the helpers
// take references into this frame, which stays in place while they are awaited.
asio::awaitable<void> run_cloud_send(std::shared_ptr<transfer::TransferBackend> backend,
                                     cloud::TransferTask task, fs::path share_root,
                                     CloudSendContext ctx) {
  const std::string id = task.transfer_id;
  const bool is_object_store = task.uses_object_store();
  const std::string transport(backend->name());
  // Object stores have no peer link to rebuild, and without a peer manager or a peer id there is
  // nothing to connect to; such sends just wait between attempts.
  const bool recoordinates = ctx.peers && !is_object_store && task.target_peer.peer_id.has_value();
  const SteadyTime started = ctx.clock->steady_now();
  auto limiter = config::new_rate_limiter(task.max_bytes_per_sec, 1.0);
  // The counter and the rate limiter are made once and shared by all attempts. The bytes confirmed
  // so far are thus known when a failure is judged, and a retry does not start with a fresh rate
  // allowance.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  SendAttempts attempts(is_object_store);
  std::optional<std::string> final_error;
  std::vector<transfer::SendItem> sent_items;

  for (;;) {
    // The files are gathered anew for each attempt, so a retry sees the share as it is then. The
    // lambda owns copies of what it needs because it runs on the blocking pool.
    auto gather = [share_root, task, reader = ctx.reader] {
      return gather_send_items(share_root, task, kMaxSendItems, reader);
    };
    auto items = co_await ctx.pool->run(std::move(gather));
    std::string error;
    if (!items) {
      // A final error skips the retry rules altogether; any other gathering error is judged below
      // just like a failed send.
      if (items.error().final) {
        final_error = items.error().text;
        break;
      }
      error = items.error().text;
    } else {
      transfer::SendOptions options;
      options.progress = ctx.progress;
      options.confirmed_bytes = counter;
      options.rate_limiter = limiter;
      options.api_client = ctx.client;
      options.max_concurrent = r2_upload_concurrency(is_object_store, ctx.env);
      options.hash_cache_config_dir = ctx.config_dir;
      options.blocking_pool = ctx.pool;
      if (!is_object_store) options.data_channel_launcher = ctx.data_channel_launcher;
      std::vector<transfer::SendItem> list = std::move(*items);
      // A move deletes exactly what was sent.
      if (task.delete_source_after_transfer) sent_items = list;
      // A copy is given away because a further attempt, the status reports and the move step still
      // need the task.
      cloud::TransferTask copy = task;
      Result<void> sent =
          co_await transfer::send_items(std::move(list), std::move(copy), backend, options);
      // Leaving with final_error unset is what marks success after the loop.
      if (sent) break;
      error = sent.error().message;
      // A file that is not there does not come by waiting.
      auto absent = [share_root, task] { return single_file_source_absent(share_root, task); };
      if (co_await ctx.pool->run(std::move(absent))) {
        final_error = fmt::format("Source not found: {} ({})", task.source_path, error);
        break;
      }
    }
    // Decides from the error, the bytes confirmed so far and the seconds since the first attempt;
    // the answer is either a delay for the next attempt or the final error.
    const AttemptDecision decision =
        attempts.after_failure(error, counter->load(), since(*ctx.clock, started));
    if (!decision.retry) {
      final_error = decision.final_error;
      break;
    }
    EP_LOG_WARN(kLog, "Transfer {} attempt {} failed: {}. Retrying in {}s...", id,
                decision.retry_count, redact_secrets(error), decision.delay.count());
    // The attempt's reason travels with the "connecting" status, so whoever follows the copy
    // sees why it waits, here and at the cloud.
    const std::string shown = redact_secrets(error);
    // Only a view: shown has to outlive the awaited status call, which it does as a local of this
    // loop pass.
    const std::optional<std::string_view> reason(shown);
    (void)co_await cloud::set_transfer_status(ctx.client, id, "connecting", std::nullopt, reason);
    co_await report_retrying(ctx, task, shown);
    // Gets the unredacted error, since recoordinate classifies it to decide whether the link is
    // dead; it redacts the text itself before logging.
    co_await between_attempts(ctx, task, decision.delay, recoordinates, error);
  }

  if (!final_error) {
    EP_LOG_INFO(kLog, "Transfer {} completed successfully", id);
    // An object store holds the data for the receiver to fetch, so the transfer is "ready" there,
    // whereas a direct send has already delivered it.
    const char* status = is_object_store ? "ready" : "completed";
    (void)co_await cloud::set_transfer_status(ctx.client, id, status, std::nullopt, std::nullopt);
    if (task.delete_source_after_transfer) {
      if (is_object_store) {
        EP_LOG_WARN(kLog,
                    "R2 transfer {} staged successfully; deferring source delete until receiver "
                    "completion is implemented",
                    id);
      } else {
        // The source is deleted only after a direct send. If the paths cannot be resolved nothing
        // is deleted, and the transfer still counts as completed.
        auto sources = resolve_move_sources(task.source_paths, task.source_path);
        if (!sources) {
          EP_LOG_ERROR(kLog, "Move source delete skipped for {}: {}", id, sources.error());
        } else {
          auto remove = [share_root, list = std::move(*sources), sent = std::move(sent_items)] {
            (void)delete_move_sources(share_root, list, sent);
          };
          co_await ctx.pool->run(std::move(remove));
        }
      }
    }
  } else {
    const std::string shown = redact_secrets(*final_error);
    EP_LOG_ERROR(kLog,
                 "Transfer {} permanently failed after {} retries: {} root_cause={} transport={} "
                 "side=sender peer={}",
                 id, attempts.retry_count(), shown, classify_transfer_error(*final_error),
                 transport, task.target_peer.endpoint_name);
    std::optional<transfer::KvBody> held;
    if (ctx.shared_progress) held = co_await ctx.shared_progress->latest(id);
    transfer::KvBody update;
    update.transfer_id = id;
    update.status = "failed";
    update.error_message = *final_error;
    update.bytes_transferred = held ? held->bytes_transferred : 0;
    update.completed_chunks = held ? held->completed_chunks : 0;
    update.total_chunks = held ? held->total_chunks : task.total_chunks;
    if (ctx.progress) {
      (void)co_await ctx.progress->report(update);
      (void)co_await ctx.progress->flush();
    }
    // Left unset when no progress was ever recorded, so the report can tell an unknown chunk count
    // from a count of zero.
    std::optional<std::uint32_t> chunks;
    if (held) chunks = held->completed_chunks;
    co_await report_transfer_status(ctx.client, id, chunks, attempts.retry_count(), *final_error,
                                    "send_items", "sender", transport);
  }

  // Runs after success and after final failure, but not between attempts, so a retry still finds
  // the hash cache and journals. It must finish before the entry is taken out: until then a new
  // send of the same id is refused and cannot have its own files removed.
  auto cleanup = [dir = ctx.config_dir, id] { remove_transfer_leftovers(dir, id); };
  co_await ctx.pool->run(std::move(cleanup));
  (void)take_active_transfer(*ctx.active, id);
}

}  // namespace

// Keeps a reference, so the table must outlive the mark. The id goes into the set before the ring,
// because until_pausing reads the set again when it wakes and would otherwise go back to waiting;
// ringing after the lock is released spares the woken side a wait for it.
PauseMark::PauseMark(ActiveTransfers& active, std::string transfer_id)
    : active_(active), transfer_id_(std::move(transfer_id)) {
  {
    std::lock_guard lock(active_.mu);
    active_.pausing.insert(transfer_id_);
  }
  active_.paused.notify_one();
}

// No ring here: waiters look for the start of a pause, and its end is nothing they wait for.
PauseMark::~PauseMark() {
  std::lock_guard lock(active_.mu);
  active_.pausing.erase(transfer_id_);
}

bool transfer_is_pausing(ActiveTransfers& active, const std::string& transfer_id) {
  std::lock_guard lock(active.mu);
  return active.pausing.contains(transfer_id);
}

asio::awaitable<void> until_pausing(ActiveTransfers& active, std::string transfer_id) {
  // Looked at before every wait: a ring for another transfer only makes it look again.
  for (;;) {
    if (transfer_is_pausing(active, transfer_id)) co_return;
    Result<void> rung = co_await active.paused.wait();
    // A failed wait also returns, without the transfer having paused, so a caller that needs to
    // know has to ask transfer_is_pausing afterwards.
    if (!rung) co_return;
  }
}

bool transfer_is_active(ActiveTransfers& active, const std::string& transfer_id) {
  std::lock_guard lock(active.mu);
  auto it = active.handles.find(transfer_id);
  // An entry whose task has finished counts as inactive, so a leftover handle does not block a new
  // send of the same id.
  return it != active.handles.end() && !it->second.is_finished();
}

bool register_active_transfer(ActiveTransfers& active, const std::string& transfer_id,
                              TaskHandle<void> handle) {
  std::lock_guard lock(active.mu);
  auto it = active.handles.find(transfer_id);
  // The check and the insertion happen under one lock, so of two callers with the same id just one
  // gets true; a finished handle is replaced.
  if (it != active.handles.end() && !it->second.is_finished()) return false;
  active.handles[transfer_id] = std::move(handle);
  return true;
}

// Whoever calls first gets the handle and a later caller gets nothing, whether that is the run at
// its own end or someone who wants to stop it.
std::optional<TaskHandle<void>> take_active_transfer(ActiveTransfers& active,
                                                     const std::string& transfer_id) {
  std::lock_guard lock(active.mu);
  auto it = active.handles.find(transfer_id);
  if (it == active.handles.end()) return std::nullopt;
  TaskHandle<void> handle = std::move(it->second);
  active.handles.erase(it);
  // Stamped only when an entry was really removed, with the steady clock, so later age checks do
  // not suffer from changes to the wall clock.
  active.ended[transfer_id] = std::chrono::steady_clock::now();
  return handle;
}

void remove_transfer_leftovers(const fs::path& config_dir, const std::string& transfer_id) {
  Result<bool> removed = transfer::delete_sender_hash_cache(config_dir, transfer_id);
  // A failure here is only logged, so the two journals below are removed regardless. A plain false
  // means there was no cache to delete and passes silently.
  if (!removed) {
    EP_LOG_WARN(kLog, "[SendItems] Failed to remove sender hash cache: {}",
                removed.error().message);
  } else if (*removed) {
    EP_LOG_DEBUG(kLog, "[SendItems] Removed sender hash cache: {}", transfer_id);
  }
  remove_sealing_key_journal(sealing_keys_dir(config_dir), transfer_id);
  remove_pending_transfer_journal(config_dir, transfer_id);
}

namespace {

// The unit is a parameter, so it lives in the frame from the moment the task is made.
asio::awaitable<void> counted_run(asio::awaitable<void> task, RunningUnit unit) {
  (void)unit;
  // The unit is released with the frame, whether the task returns, throws or is destroyed while
  // suspended.
  co_await std::move(task);
}

}  // namespace

bool start_active_transfer(const asio::any_io_executor& ex, ActiveTransfers& active,
                           const std::string& transfer_id, asio::awaitable<void> task,
                           std::string name) {
  // Held across the start, so the task cannot take its entry out before it was made.
  std::lock_guard lock(active.mu);
  auto it = active.handles.find(transfer_id);
  // A refused task is destroyed unstarted: an asio awaitable runs none of its body before it is
  // awaited or spawned.
  if (it != active.handles.end() && !it->second.is_finished()) return false;
  active.handles[transfer_id] =
      spawn_task(ex, counted_run(std::move(task), RunningUnit(active.running)), std::move(name));
  return true;
}

std::shared_ptr<transfer::ThrottledProgress> new_throttled_progress(
    std::shared_ptr<transfer::ProgressReporter> reporter, std::string side) {
  return std::make_shared<transfer::ThrottledProgress>(std::move(reporter), std::move(side));
}

std::shared_ptr<transfer::ThrottledProgress> new_sender_progress(
    std::shared_ptr<transfer::ProgressReporter> reporter) {
  return new_throttled_progress(std::move(reporter), "sender");
}

bool send_items_with_retries(const asio::any_io_executor& ex,
                             std::shared_ptr<transfer::TransferBackend> backend,
                             cloud::TransferTask task, fs::path share_root, CloudSendContext ctx) {
  // The id and the table are copied out first, because task and ctx are moved into the run before
  // both are used again.
  const std::string id = task.transfer_id;
  std::shared_ptr<ActiveTransfers> active = ctx.active;
  // An early way out that saves building the run. It does not decide alone, since another thread
  // may start the same id after this check; start_active_transfer repeats the test under the lock
  // it inserts with.
  if (transfer_is_active(*active, id)) {
    EP_LOG_DEBUG(kLog, "[Signaling] Skipping already-active transfer: {}", id);
    return false;
  }
  auto run =
      run_cloud_send(std::move(backend), std::move(task), std::move(share_root), std::move(ctx));
  if (!start_active_transfer(ex, *active, id, std::move(run), "cloud send")) {
    EP_LOG_DEBUG(kLog, "[Signaling] Skipping already-active transfer: {}", id);
    return false;
  }
  return true;
}

}  // namespace tarnbeck::tasks
