/*
 * A small set of worker coroutines pulls paths from a shared cursor, and each path is looked at,
 * prepared and sent before its worker takes the next. The look runs as one blocking-pool job,
 * which also prepares the payload when the file is within the inline limit; the size found there
 * then picks the single-request route or the chunked one. Both routes carry the device and inode
 * seen by the look, which ties later reads to the file that was checked. Outcomes go to the shared
 * tally and, for indexed paths, to the reporter instead of back to the caller.
 */
#include "core/sync/direct/file_transfer.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/async/channel.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/node/peer_transport.h"
#include "core/sync/direct/sync_payload.h"
#include "core/sync/direct/target_backend.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_path.h"
#include "core/transfer/sender/routine/send_items.h"
#include "platform/confined_dir.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

WallTime now_file_transfer() { return std::chrono::system_clock::now(); }

// Payloads from this size on are sealed on the pool rather than on the runtime's thread.
constexpr std::uint64_t kSyncSealOffThreadMin = 1'048'576;

// Emits a file event when |path| is in the run's planned list.
void file_event(const FileTransferScope& scope, std::string_view path, SyncFileState state,
                std::uint64_t bytes, std::uint32_t retry, std::optional<std::string> error) {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = scope.file_index.find(path);
  if (it == scope.file_index.end()) return;
  scope.reporter.emit_file_update(it->second, state, bytes, retry, std::move(error),
                                  now_file_transfer());
}

// Whole seconds print as seconds and the rest as milliseconds: 500 gives "500ms", 1000 gives "1s",
// 1500 gives "1500ms".
std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

cloud::SyncTransferContext transfer_context(const FileTransferScope& scope,
                                            const std::string& relative_path) {
  // Both directions are named: the pair this side runs, and the opposite leg as receiver_leg_id
  // derives it.
  return cloud::SyncTransferContext{scope.pair.id, scope.reporter.activity_id(), relative_path,
                                    receiver_leg_id(scope.pair.id)};
}

// A file that passed stat_beneath. The size in |info| picks the send route, and its device and
// inode become the identity handed to the code that reads the file.
struct LocalFile {
  fs::path path;
  platform::EntryInfo info;
};

// The kind decides how transfer_one ends the file: kGone gives a skipped event and no failure,
// kError adds a failure to the tally.
enum class StatFailure : std::uint8_t { kGone, kError };
struct StatError {
  StatFailure kind = StatFailure::kError;
  std::string text;
};

constexpr char kNotReadableText[] = "Path is not readable by the operator's account";

// The entry of |relative| beneath |root|, read without following a link on the way or at the
// end, on behalf of |reader| when there is one. A link or special file where a file was planned
// is an error, not a send; so is a file the reader could not read (the plan is the peer's).
std::variant<LocalFile, StatError> stat_beneath(
    const fs::path& root, const fs::path& local, const std::string& relative,
    const std::shared_ptr<const platform::AccountAccess>& reader) {
  // Only the validation counts here. The split parts go unused, because the directory and the name
  // are taken from |local|.
  Result<SplitSyncPath> split = split_sync_path(relative);
  if (!split) return StatError{StatFailure::kError, split.error().message};
  Result<platform::ConfinedDir> top = platform::ConfinedDir::open(root);
  if (!top) return StatError{StatFailure::kError, top.error().message};
  // Set before |top| is moved from or descended from, because the steps below work only with the
  // handle that comes out of it.
  top->read_as(reader);
  // With root /data, /data/a/b.txt gives "a", while /data/b.txt gives an empty path and the root
  // handle itself serves as the parent.
  const fs::path rel = local.lexically_relative(root).parent_path();
  Result<platform::ConfinedDir> dir =
      (rel.empty() || rel == ".") ? std::move(top) : top->open_dir(rel);
  if (!dir) {
    // The fixed text applies only when a reader is set; without one, a permission error keeps its
    // own message.
    if (reader && dir.error().code == Errc::kPermission) {
      return StatError{StatFailure::kError, kNotReadableText};
    }
    // A missing parent directory counts as the file being gone, the same as a missing entry
    // further down.
    const StatFailure kind =
        dir.error().code == Errc::kNotFound ? StatFailure::kGone : StatFailure::kError;
    return StatError{kind, dir.error().message};
  }
  const std::string name = local.filename().string();
  Result<platform::EntryInfo> info = dir->entry_status(name);
  if (!info) {
    const StatFailure kind =
        info.error().code == Errc::kNotFound ? StatFailure::kGone : StatFailure::kError;
    return StatError{kind, info.error().message};
  }
  if (info->type != platform::EntryType::kRegular) {
    return StatError{StatFailure::kError, "not a regular file"};
  }
  if (reader) {
    // Judged on the open file; the reads that follow are pinned to it.
    Result<platform::ConfinedFile> file = dir->open_file(name);
    // The open error is carried into the status result, so a failed open and a failed status go
    // through the same two branches below.
    Result<platform::EntryInfo> opened =
        file ? file->status() : Result<platform::EntryInfo>(std::move(file).error());
    if (!opened && opened.error().code == Errc::kPermission) {
      return StatError{StatFailure::kError, kNotReadableText};
    }
    if (!opened) return StatError{StatFailure::kError, opened.error().message};
    // From here on the size, times and identity are those of the opened file and not of the
    // earlier lookup by name.
    info = std::move(opened);
  }
  return LocalFile{local, *info};
}

// A time before 1970 yields no mtime instead of a negative one, and the sub-second part is
// dropped.
std::optional<std::int64_t> whole_seconds(const platform::EntryInfo& info) {
  if (info.mtime_sec < 0) return std::nullopt;
  return info.mtime_sec;
}

// Puts the last error in the log, the tally and the file event. It runs after the attempt loop,
// whether that loop used up its attempts or left early.
asio::awaitable<void> give_up(std::shared_ptr<FileTransferScope> scope, std::string path,
                              std::string last_error) {
  EP_LOG_ERROR(kSyncLogTarget, "[SyncEngine] Giving up on {} after {} retries: {}", path,
               kSyncSmallFileRetries, last_error);
  scope->tally.add_failure(fmt::format("{}: {}", path, last_error));
  file_event(*scope, path, SyncFileState::kFailed, 0, kSyncSmallFileRetries, last_error);
  co_return;
}

// A path without an entry passes on nullopt, so the preparation has no receiver signature to build
// a delta from.
std::optional<std::string> signature_for(const FileTransferScope& scope, std::string_view path) {
  if (auto it = scope.signatures.find(path); it != scope.signatures.end()) return it->second;
  return std::nullopt;
}

// |ready| is the payload prepared in the same pool job as the file's stat, when there was one.
asio::awaitable<void> send_small(std::shared_ptr<FileTransferScope> scope, std::string path,
                                 LocalFile file, std::optional<Result<SyncPreparedPayload>> ready) {
  std::optional<std::string> signature = signature_for(*scope, path);
  const platform::FileIdentity identity{file.info.device, file.info.inode};
  const std::optional<std::string>& receiver_key = scope->pair.target_x25519_public_key;
  // Captures copies because the job runs on a pool thread. It stays a named lambda so that it can
  // be copied into a job for the first preparation and again for each repeat during retries.
  auto prepare = [local = file.path, path, signature, identity, sealed = receiver_key.has_value()] {
    return prepare_sync_payload(local, path, signature, identity, sealed);
  };
  if (!ready) {
    auto job = prepare;
    // There are two layers of result: the outer one says whether the job ran at all, the inner one
    // whether the preparation succeeded.
    Result<Result<SyncPreparedPayload>> ran =
        co_await run_blocking_job(*scope->pool, std::move(job), "", "sync file prepare");
    if (!ran) {
      scope->tally.add_failure(
          fmt::format("{}: prepare task failed ({})", path, ran.error().message));
      co_return;
    }
    ready.emplace(std::move(*ran));
  }
  Result<SyncPreparedPayload> payload = std::move(*ready);
  // A failed first preparation ends the file here, before any attempt is made; the retries below
  // are for sending.
  if (!payload) {
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Failed to prepare {}: {}", path,
                payload.error().message);
    scope->tally.add_failure(fmt::format("{}: {}", path, payload.error().message));
    co_return;
  }
  const std::optional<std::int64_t> mtime = whole_seconds(file.info);
  // Only a starting value: each way of leaving an attempt without success sets it first.
  std::string last_error = "unknown error";
  auto ex = co_await asio::this_coro::executor;
  // The comparison is inclusive, so there is one first try plus kSyncSmallFileRetries more:
  // attempts 0 to 3. A failed or rejected send uses continue and gets another attempt, while an
  // error in preparing, splitting the path or building the request uses break and ends the file.
  for (std::uint32_t attempt = 0; attempt <= kSyncSmallFileRetries; ++attempt) {
    file_event(*scope, path, SyncFileState::kTransferring, 0, attempt, std::nullopt);
    if (attempt > 0) {
      // The wait doubles through the shift: with 500 ms as the base, attempt 1 shifts by 0 for 500
      // ms, attempt 2 by 1 for 1 s and attempt 3 by 2 for 2 s. The check for attempt > 0 also
      // keeps the unsigned subtraction from wrapping.
      const std::chrono::milliseconds wait = scope->first_retry_wait * (1u << (attempt - 1));
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Retry {}/{} for {} (waiting {})", attempt,
                  kSyncSmallFileRetries, path, wait_text(wait));
      asio::steady_timer timer(ex, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Building a request can take the bytes out of the payload. When an earlier attempt did so,
    // the file is prepared again with the same signature and identity; otherwise the existing
    // payload is reused.
    if (payload->bytes_taken) {
      auto job = prepare;
      Result<Result<SyncPreparedPayload>> ran =
          co_await run_blocking_job(*scope->pool, std::move(job), "", "sync file prepare");
      if (!ran) {
        last_error = fmt::format("prepare task failed ({})", ran.error().message);
        break;
      }
      Result<SyncPreparedPayload> again = std::move(*ran);
      if (!again) {
        last_error = again.error().message;
        break;
      }
      payload = std::move(again);
    }
    Result<SplitSyncPath> split = split_sync_path(path);
    if (!split) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Invalid transfer path {}: {}", path,
                  split.error().message);
      last_error = split.error().message;
      break;
    }
    const std::string transfer_id = small_transfer_id(scope->run_id, path, attempt);
    // These are read before the request is built, since building may empty the payload, and they
    // are still needed afterwards for the limiter, the progress hook and the tally.
    const std::uint64_t wire_len = payload->bytes.size();
    const std::uint64_t file_len = payload->file_length;
    const std::string checksum = payload->checksum;
    TransferPlacement placement{transfer_id, path,  scope->pair.target_share_id,   split->parent,
                                split->name, mtime, transfer_context(*scope, path)};
    // Sealing a large payload takes milliseconds: it goes to the pool, off the runtime's
    // thread; a small one is sealed here, cheaper than the hop.
    auto build = [&payload, &placement, &receiver_key] {
      return build_sync_transfer_request(*payload, std::move(placement), receiver_key);
    };
    // Gives the variable a value to start from; both branches below replace it.
    Result<protocols::TransferRequest> request = Error(Errc::kInternal, "request not built");
    if (wire_len >= kSyncSealOffThreadMin) {
      request = co_await scope->pool->run(build);
    } else {
      request = build();
    }
    if (!request) {
      last_error = request.error().message;
      break;
    }
    // The limiter is charged before the send and on each attempt, so a retry pays again. The
    // charge is the payload's length, which for a delta is the delta's size and not the file's.
    if (scope->limiter) co_await config::rate_limiter_acquire(scope->limiter, wire_len);
    std::optional<protocols::TransferHooks::Registration> hook;
    const std::shared_ptr<protocols::TransferHooks>& codec = scope->node.transfer_codec_state();
    if (codec) {
      if (auto it = scope->file_index.find(path); it != scope->file_index.end()) {
        FileProgressCallback progress{scope->reporter, wire_len, file_len, it->second, attempt};
        // The hook is keyed by the transfer id, which contains the attempt number, so progress of
        // one attempt is not taken for that of another. The callback holds its own copy of the
        // progress data.
        hook.emplace(
            codec->register_transfer_progress_hook(transfer_id, [progress](std::uint64_t written) {
              file_progress_callback(progress, written, std::chrono::system_clock::now());
            }));
      }
    }
    Result<protocols::TransferResponse> answer =
        co_await scope->node.send_transfer_request(scope->peer, std::move(*request));
    // The registration is dropped before the outcome is handled, ahead of the completed event or
    // the next attempt.
    hook.reset();
    if (!answer) {
      last_error = answer.error().message;
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Transfer error for {}: {}", path, last_error);
      continue;
    }
    // An answer that reports failure is retried just like a transport error, with the receiver's
    // text as the last error when it gives one.
    if (!answer->success) {
      last_error = answer->error.value_or("transfer rejected");
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Transfer failed for {}: {}", path, last_error);
      continue;
    }
    // The tally counts payload bytes while the completed event reports the file's size. A 10 MB
    // file sent as a 200 KB delta adds 200 KB here and shows 10 MB in the event.
    scope->tally.sent_bytes.fetch_add(wire_len);
    scope->tally.sent_files.fetch_add(1);
    scope->tally.add_transferred(path, checksum);
    file_event(*scope, path, SyncFileState::kCompleted, file.info.size, 0, std::nullopt);
    co_return;
  }
  co_await give_up(scope, path, last_error);
}

// Turns chunk events into file events until the channel is closed, at which point receive returns
// an error and the loop ends. It holds its own reporter and a share of the channel.
asio::awaitable<void> relay_file_progress(SyncRunReporter reporter, std::uint64_t index,
                                          std::uint64_t size,
                                          std::shared_ptr<transfer::TransferEventChannel> events) {
  for (;;) {
    Result<transfer::TransferEvent> event = co_await events->receive();
    if (!event) co_return;
    // Without a total there is no proportion by which to scale the file size.
    if (event->total == 0) continue;
    reporter.emit_file_update(index, SyncFileState::kTransferring,
                              chunk_progress_bytes(event->done, event->total, size), 0,
                              std::nullopt, now_file_transfer());
  }
}

asio::awaitable<void> send_large(std::shared_ptr<FileTransferScope> scope, std::string path,
                                 LocalFile file) {
  // The permit is held until this coroutine returns by whichever path, so chunked sends of one run
  // follow one another. A worker waiting here keeps its slot and takes no other path meanwhile.
  Result<Semaphore::Permit> permit = co_await scope->large_gate.acquire();
  if (!permit) co_return;
  EP_LOG_INFO(kSyncLogTarget, "[SyncEngine] {} is {}MB — using chunked transfer path", path,
              file.info.size / 1'048'576);
  // Only records the failure; the caller still has to co_return after it. Chunked sends are not
  // repeated at this level, so the event carries retry 0.
  auto fail = [&scope, &path](std::string error) {
    EP_LOG_ERROR(kSyncLogTarget, "[SyncEngine] Chunked transfer failed for {}: {}", path, error);
    scope->tally.add_failure(fmt::format("{}: {}", path, error));
    file_event(*scope, path, SyncFileState::kFailed, 0, 0, error);
  };
  Result<cloud::TransferTask> task =
      build_sync_large_task(*scope, path, file.info.size, whole_seconds(file.info));
  if (!task) {
    fail(task.error().message);
    co_return;
  }
  auto transport = std::make_shared<p2p::CommandTransport>(scope->node.commands());
  // The data-channel route needs both the run's channel context and the receiver's x25519 key;
  // with either missing, the peer is found the other way. The launcher below is set under the same
  // condition, and the two tests have to stay in step.
  Result<std::shared_ptr<transfer::P2pBackend>> backend =
      scope->data_channel && task->target_peer.x25519_public_key
          ? require_target_peer_id(transport, *task, *scope->data_channel)
          : peer_for_sync_transfer(transport, *task);
  if (!backend) {
    fail(backend.error().message);
    co_return;
  }
  transfer::SendOptions options;
  options.rate_limiter = scope->limiter;
  options.blocking_pool = scope->pool;
  if (scope->data_channel && task->target_peer.x25519_public_key) {
    options.data_channel_launcher = scope->data_channel->launcher;
  }
  // Shared with the callback because the options are moved into send_items, while the sum is read
  // here after the send. It stays empty if the callback is not invoked.
  auto confirmed = std::make_shared<std::string>();
  options.on_confirmed_checksum = [confirmed](std::string_view sum) { *confirmed = sum; };
  std::optional<TaskHandle<void>> relay;
  std::shared_ptr<transfer::TransferEventChannel> events;
  if (auto it = scope->file_index.find(path); it != scope->file_index.end()) {
    events = std::make_shared<transfer::TransferEventChannel>(16);
    options.events = events;
    auto ex = co_await asio::this_coro::executor;
    // Started before the send, so that a receiver is already in place when chunk events arrive.
    // Files outside the index get neither a channel nor a relay.
    relay.emplace(
        spawn_task(ex, relay_file_progress(scope->reporter, it->second, file.info.size, events),
                   "sync large-file progress"));
  }
  // The identity from the stat travels with the item, so the sender can hold its reads to the file
  // that was checked.
  std::vector<transfer::SendItem> items{transfer::SendItem{
      file.path, path, file.info.size, platform::FileIdentity{file.info.device, file.info.inode}}};
  Result<void> done = co_await transfer::send_items(std::move(items), std::move(*task),
                                                    std::move(*backend), std::move(options));
  // Closing ends the relay's receive loop, and joining then waits for its last update, so no
  // transferring event can follow the completed or failed one below. Joining without closing first
  // could wait forever.
  if (events) events->close();
  if (relay) (void)co_await relay->join();
  if (!done) {
    fail(done.error().message);
    co_return;
  }
  // There is no delta on this route, so the full file size is what gets counted.
  scope->tally.sent_bytes.fetch_add(file.info.size);
  scope->tally.sent_files.fetch_add(1);
  scope->tally.add_transferred(path, *confirmed);
  file_event(*scope, path, SyncFileState::kCompleted, file.info.size, 0, std::nullopt);
}

// Takes one path from its preparing event to its end. Errors are recorded here and not returned,
// so the worker simply goes on to its next path.
asio::awaitable<void> transfer_one(std::shared_ptr<FileTransferScope> scope, std::string path) {
  file_event(*scope, path, SyncFileState::kPreparing, 0, 0, std::nullopt);
  Result<fs::path> local = resolve_local_sync_path(scope->source_root, path);
  if (!local) {
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Skipping invalid sync path {}: {}", path,
                local.error().message);
    scope->tally.add_failure(fmt::format("{}: invalid path ({})", path, local.error().message));
    file_event(*scope, path, SyncFileState::kFailed, 0, 0, local.error().message);
    co_return;
  }
  // A small file is read and prepared in the same pool job as its stat: one hop to the pool
  // and back per file instead of two.
  struct Looked {
    std::variant<LocalFile, StatError> seen;
    // Filled only for a regular file within the inline limit; a failed stat or a larger file
    // leaves it empty.
    std::optional<Result<SyncPreparedPayload>> payload;
  };
  auto look = [root = scope->source_root, reader = scope->reader, local = *local, path,
               signature = signature_for(*scope, path),
               sealed = scope->pair.target_x25519_public_key.has_value()] {
    Looked out{stat_beneath(root, local, path, reader), std::nullopt};
    // This test and the route choice at the end of the function have to stay exact opposites. A
    // file of exactly 67,108,864 bytes is prepared here and sent in one request; one byte more
    // leaves the payload empty and goes chunked.
    if (auto* file = std::get_if<LocalFile>(&out.seen);
        file != nullptr && file->info.size <= kSyncInlineLimit) {
      const platform::FileIdentity identity{file->info.device, file->info.inode};
      out.payload = prepare_sync_payload(file->path, path, signature, identity, sealed);
    }
    return out;
  };
  Result<Looked> ran =
      co_await run_blocking_job(*scope->pool, std::move(look), "", "sync file prepare");
  if (!ran) {
    // The job that reads and prepares the file failed as a whole: the preparation's failure.
    scope->tally.add_failure(
        fmt::format("{}: prepare task failed ({})", path, ran.error().message));
    co_return;
  }
  Looked& looked = *ran;
  std::variant<LocalFile, StatError>& seen = looked.seen;
  if (auto* error = std::get_if<StatError>(&seen)) {
    // A file deleted after the plan was made is no failure: it gets a skipped event and no entry
    // in the tally.
    if (error->kind == StatFailure::kGone) {
      EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] File disappeared during sync: {}", path);
      file_event(*scope, path, SyncFileState::kSkipped, 0, 0, std::nullopt);
      co_return;
    }
    EP_LOG_WARN(kSyncLogTarget, "[SyncEngine] Failed to stat {}: {}", path, error->text);
    scope->tally.add_failure(fmt::format("{}: stat failed ({})", path, error->text));
    file_event(*scope, path, SyncFileState::kFailed, 0, 0, error->text);
    co_return;
  }
  // This moves only the file out; the payload is a separate member and is still intact when
  // send_small receives it.
  LocalFile file = std::get<LocalFile>(std::move(seen));
  file_event(*scope, path, SyncFileState::kTransferring, 0, 0, std::nullopt);
  if (file.info.size > kSyncInlineLimit) {
    co_await send_large(std::move(scope), std::move(path), std::move(file));
  } else {
    co_await send_small(std::move(scope), std::move(path), std::move(file),
                        std::move(looked.payload));
  }
}

// The work list shared by the workers of one call. The paths are set before any worker starts, and
// afterwards only the cursor moves.
struct FanOut {
  std::mutex mu;
  std::vector<std::string> paths;
  std::size_t next = 0;  // guarded by mu
};

asio::awaitable<void> transfer_worker(std::shared_ptr<FileTransferScope> scope,
                                      std::shared_ptr<FanOut> work) {
  for (;;) {
    std::string path;
    {
      // The inner block releases the lock before the co_await below. Holding a std::mutex across a
      // suspension could block the other workers for a whole transfer, or unlock it on a different
      // thread.
      std::lock_guard lock(work->mu);
      if (work->next >= work->paths.size()) co_return;
      path = work->paths[work->next++];
    }
    co_await transfer_one(scope, std::move(path));
  }
}

}  // namespace

void SyncTransferTally::add_failure(std::string text) {
  std::lock_guard lock(failures_mu_);
  failures_.push_back(std::move(text));
}

void SyncTransferTally::add_transferred(std::string path, std::string checksum) {
  std::lock_guard lock(transferred_mu_);
  transferred_.emplace_back(std::move(path), std::move(checksum));
}

// Returns a copy made under the lock, so the caller can walk it while workers still add entries.
std::vector<std::string> SyncTransferTally::failures() const {
  std::lock_guard lock(failures_mu_);
  return failures_;
}

std::vector<std::pair<std::string, std::string>> SyncTransferTally::transferred() const {
  std::lock_guard lock(transferred_mu_);
  return transferred_;
}

// For an id with at most one suffix, applying this twice leads back to the start: "p1" becomes
// "p1:reverse", which becomes "p1".
std::string receiver_leg_id(std::string_view pair_id) {
  if (pair_id.ends_with(kReverseLegSuffix)) {
    return std::string(pair_id.substr(0, pair_id.size() - kReverseLegSuffix.size()));
  }
  return fmt::format("{}{}", pair_id, kReverseLegSuffix);
}

// The attempt number gives each retry its own id: run "r" and path "a/b.txt" give "r-a/b.txt-0"
// and then "r-a/b.txt-1".
std::string small_transfer_id(std::string_view run_id, std::string_view relative_path,
                              std::uint32_t attempt) {
  return fmt::format("{}-{}-{}", run_id, relative_path, attempt);
}

Result<cloud::TransferTask> build_sync_large_task(const FileTransferScope& scope,
                                                  const std::string& relative_path,
                                                  std::uint64_t size,
                                                  std::optional<std::int64_t> mtime) {
  EP_ASSIGN_OR_RETURN(SplitSyncPath split, split_sync_path(relative_path));
  cloud::TransferTask task;
  // A fresh random id for each task, unlike the small-file ids, which are derived from run, path
  // and attempt.
  task.transfer_id = fmt::format("sync-large-{}", platform::random_uuid_v4());
  task.role = "sender";
  task.file_name = split.name;
  task.dest_path = split.parent;
  task.source_path = relative_path;
  task.source_share_id = scope.pair.source_share_id;
  task.dest_share_id = scope.pair.target_share_id;
  task.file_size = size;
  task.mtime = mtime;
  task.chunk_size = kSyncLargeChunkSize;
  // The task starts at the first chunk with no count or checksum filled in; send_large learns the
  // checksum from the confirmation callback.
  task.total_chunks = 0;
  task.resume_from_chunk = 0;
  task.checksum.clear();
  task.transfer_method = "p2p";
  task.requested_via = "tunnel";
  task.target_peer.endpoint_id = scope.pair.target_endpoint_id;
  task.target_peer.peer_id = scope.peer.to_base58();
  // send_large tests this key on the task when it picks the backend and the launcher, so a task
  // without it does not use the data channel.
  task.target_peer.x25519_public_key = scope.pair.target_x25519_public_key;
  task.sync_context = transfer_context(scope, relative_path);
  task.epk_task_auth = scope.pair.epk_task_auth;
  return task;
}

asio::awaitable<void> sync_transfer_files(std::shared_ptr<FileTransferScope> scope,
                                          std::vector<std::string> paths) {
  auto work = std::make_shared<FanOut>();
  work->paths = std::move(paths);
  // There are never more workers than paths: 2 paths start 2 workers, 10 start 4, and an empty
  // list starts none and returns at once.
  const std::size_t workers = std::min(kSyncFilesInFlight, work->paths.size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<void>> tasks;
  tasks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    tasks.push_back(spawn_task(ex, transfer_worker(scope, work), "sync transfer worker"));
    // If this coroutine is torn down before the joins finish, dropping the handles aborts the
    // workers instead of leaving them running.
    tasks.back().set_abort_on_drop(true);
  }
  // Waits for every worker in turn. The join results are ignored because the outcomes of the files
  // are in the tally.
  for (TaskHandle<void>& task : tasks) (void)co_await task.join();
}

}  // namespace tarnbeck::sync
