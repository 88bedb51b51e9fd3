#include "core/sync/serving/send_back.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/semaphore.h"
#include "core/base/async/task.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/config/rate_limiter.h"
#include "core/crypto/strict_base64.h"
#include "core/node/peer_transport.h"
#include "core/protocols/serving/share_paths.h"
#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/files/sync_path.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/send_items.h"
#include "platform/confined_dir.h"
#include "platform/file_reader.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kSendBackShareNotFound = "Target share not found";
constexpr std::string_view kDispatchFailed = "Failed to dispatch send-back transfer";
constexpr std::string_view kFailedText = "send-back failed";
constexpr std::string_view kChannelClosedText = "send-back channel closed";

enum class OutcomeKind : std::uint8_t { kSent, kFailed, kDispatchClosed };

struct FileOutcome {
  OutcomeKind kind = OutcomeKind::kFailed;
  std::string path;
  std::uint64_t bytes = 0;
  FileSyncState state;
};

FileOutcome failed() { return FileOutcome{}; }

// One request's shared state; the workers reach it through a shared reference.
struct SendBackRun {
  explicit SendBackRun(SendBackInputs in) : inputs(std::move(in)) {}
  SendBackInputs inputs;
  fs::path root;
  std::optional<platform::AccountAccess> reader;  // the share's (p2p::LocalShare::reader)
  std::uint64_t request_time = 0;
  std::shared_ptr<config::RateLimiter> limiter;  // none: no limit
  std::optional<std::string> requester_key;      // base64; none: the requester has no key
  Semaphore large_gate{1};
  std::mutex mu;
  std::size_t next = 0;               // guarded by mu
  std::vector<FileOutcome> outcomes;  // guarded by mu; in completion order
};

// A requested file as examined: its canonical path (no link left in it) and what it was.
struct Examined {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  platform::FileIdentity identity;
};

enum class ExamineFailure : std::uint8_t { kInvalid, kStat, kOutside, kNotFile };
struct ExamineError {
  ExamineFailure kind = ExamineFailure::kStat;
  std::string text;
};

// Follows |local| (links included) to the entry it names, which must lie inside |root|; then
// reads that entry's status beneath the root without following any link. With |reader| the entry
// must be one that account could read.
std::variant<Examined, ExamineError> examine(const fs::path& root, const fs::path& local,
                                             const std::optional<platform::AccountAccess>& reader) {
  Result<fs::path> canonical_root = platform::canonical_path(root);
  if (!canonical_root) {
    return ExamineError{ExamineFailure::kStat,
                        fmt::format("share folder: {}", canonical_root.error().message)};
  }
  Result<fs::path> target = platform::canonical_path(local);
  if (!target) return ExamineError{ExamineFailure::kStat, target.error().message};
  if (!protocols::is_within_share(*target, *canonical_root)) {
    return ExamineError{ExamineFailure::kOutside, "it resolves outside the share"};
  }
  if (reader && !platform::may_read_entry(*reader, *target)) {
    return ExamineError{ExamineFailure::kOutside, "it is not readable by the operator's account"};
  }
  Result<protocols::ConfinedEntry> entry = protocols::open_confined_entry(*canonical_root, *target);
  if (!entry) return ExamineError{ExamineFailure::kStat, entry.error().message};
  if (entry->is_root()) return ExamineError{ExamineFailure::kNotFile, {}};
  Result<platform::EntryInfo> info = protocols::confined_status(*entry);
  if (!info) return ExamineError{ExamineFailure::kStat, info.error().message};
  if (info->type != platform::EntryType::kRegular) {
    return ExamineError{ExamineFailure::kNotFile, {}};
  }
  return Examined{std::move(*target), info->size, info->mtime_sec, info->mtime_nsec,
                  platform::FileIdentity{info->device, info->inode}};
}

// The requester's key as the sealing code takes it (base64). Requesters send it as 64 hex
// digits; any other text is kept as it is (a key that is no key then fails the send).
std::optional<std::string> requester_key_base64(const std::optional<std::string>& key) {
  if (!key || key->size() != 64) return key;
  Result<Bytes> raw = hex_decode(*key);
  if (!raw || raw->size() != 32) return key;
  return crypto::encode_base64(*raw);
}

struct InlinePayload {
  Bytes data;
  std::string checksum;  // of the content as read
  bool compressed = false;
  std::optional<std::string> sender_public_key;  // set when |data| is sealed
};

// Reads the examined file whole (it must still be that file), hashes it and applies the
// compression rule. Errors: the read failure text.
Result<InlinePayload> prepare_inline(const Examined& file, const std::string& relative_path,
                                     const std::string& transfer_id,
                                     const std::optional<std::string>& requester_key) {
  Result<platform::FileReader> reader = platform::FileReader::open_pinned(file.path, file.identity);
  if (!reader) {
    return Error(reader.error().code, fmt::format("failed to read: {}", reader.error().message));
  }
  Bytes content;
  content.reserve(static_cast<std::size_t>(file.size));
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    Result<std::size_t> n = reader->read(block);
    if (!n) return Error(n.error().code, fmt::format("failed to read: {}", n.error().message));
    if (*n == 0) break;
    content.insert(content.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  InlinePayload out;
  out.checksum = transfer::compute_checksum(std::span<const std::uint8_t>(content));
  if (requester_key) {
    // Sealed bytes do not compress: they go as they are.
    EP_ASSIGN_OR_RETURN(transfer::SealedPayload sealed,
                        transfer::seal_whole_payload(*requester_key, transfer_id, content));
    out.data = std::move(sealed.data);
    out.sender_public_key = std::move(sealed.sender_public_key);
    return out;
  }
  if (std::optional<Bytes> packed = transfer::compress_chunk(content, relative_path)) {
    out.data = std::move(*packed);
    out.compressed = true;
  } else {
    out.data = std::move(content);
  }
  return out;
}

std::optional<protocols::SyncTransferContext> sync_context_of(const protocols::SendFiles& request,
                                                              const std::string& relative_path) {
  if (!request.sync_run_id) return std::nullopt;
  return protocols::SyncTransferContext{request.sync_pair_id, *request.sync_run_id, relative_path,
                                        request.sync_pair_id};
}

std::optional<std::int64_t> known_mtime(const Examined& file) {
  if (file.mtime_sec < 0) return std::nullopt;
  return file.mtime_sec;
}

FileOutcome sent(const SendBackRun& run, const std::string& relative_path, const Examined& file,
                 std::optional<std::string> content_hash, std::string strong_hash) {
  FileOutcome out;
  out.kind = OutcomeKind::kSent;
  out.path = relative_path;
  out.bytes = file.size;
  const ScanTimes times = scan_times(file.mtime_sec, file.mtime_nsec);
  out.state.size = file.size;
  out.state.mtime = times.mtime;
  out.state.mtime_ns = times.mtime_ns;
  out.state.content_hash = std::move(content_hash);
  out.state.strong_hash = std::move(strong_hash);
  out.state.synced_at = run.request_time;
  return out;
}

asio::awaitable<FileOutcome> send_inline(std::shared_ptr<SendBackRun> run,
                                         std::string relative_path, Examined file,
                                         SplitSyncPath split,
                                         std::optional<std::string> content_hash) {
  const protocols::SendFiles& request = run->inputs.request;
  std::string transfer_id = new_send_back_transfer_id(request.sync_pair_id, relative_path);
  auto prepare = [file, relative_path, transfer_id, key = run->requester_key] {
    return prepare_inline(file, relative_path, transfer_id, key);
  };
  Result<Result<InlinePayload>> prepared =
      co_await run_blocking_job(*run->inputs.pool, std::move(prepare), "", "send-back prepare");
  if (!prepared) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles prepare task failed for {}: {}",
                relative_path, prepared.error().message);
    co_return failed();
  }
  Result<InlinePayload> payload = std::move(*prepared);
  if (!payload) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles {} for {}", payload.error().message,
                relative_path);
    co_return failed();
  }
  protocols::TransferInitiateWithData initiate;
  initiate.transfer_id = std::move(transfer_id);
  initiate.sender_public_key = std::move(payload->sender_public_key);
  initiate.file_name = split.name;
  initiate.file_size = file.size;
  initiate.checksum = payload->checksum;
  initiate.mtime = known_mtime(file);
  initiate.source_path = relative_path;
  initiate.dest_share_id = request.source_share_id;
  initiate.dest_path = split.parent;
  if (payload->compressed) initiate.compressed = "zstd";
  initiate.sync_context = sync_context_of(request, relative_path);
  initiate.data = std::move(payload->data);
  if (run->limiter) co_await config::rate_limiter_acquire(run->limiter, initiate.data.size());

  auto [reply, answer_slot] = p2p::make_reply<protocols::TransferResponse>();
  p2p::NodeCommand command{p2p::NodeCommand::SendTransfer{
      run->inputs.requester, protocols::TransferRequest(std::move(initiate)), std::move(reply)}};
  auto [ec] = co_await run->inputs.commands->async_send(std::move(command),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) {
    FileOutcome closed;
    closed.kind = OutcomeKind::kDispatchClosed;
    co_return closed;
  }
  std::optional<Result<protocols::TransferResponse>> answer = co_await answer_slot.receive();
  if (!answer) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Send-back transfer channel closed for {}",
                relative_path);
    co_return failed();
  }
  if (!*answer) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Send-back transfer error for {}: {}", relative_path,
                answer->error().message);
    co_return failed();
  }
  if (!(*answer)->success) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Send-back transfer failed for {}: {}", relative_path,
                (*answer)->error.value_or("unknown error"));
    co_return failed();
  }
  co_return sent(*run, relative_path, file, std::move(content_hash), std::move(payload->checksum));
}

cloud::PeerInfo requester_info(const p2p::PeerId& peer, std::optional<std::string> key) {
  cloud::PeerInfo info;
  info.peer_id = peer.to_base58();
  info.x25519_public_key = std::move(key);
  return info;
}

asio::awaitable<FileOutcome> send_chunked(std::shared_ptr<SendBackRun> run,
                                          std::string relative_path, Examined file,
                                          SplitSyncPath split,
                                          std::optional<std::string> content_hash) {
  Result<Semaphore::Permit> permit = co_await run->large_gate.acquire();
  if (!permit) co_return failed();
  EP_LOG_INFO(kSyncLogTarget,
              "[FolderSync] SendFiles sending {} via chunked send-back ({} bytes > {}MB inline "
              "limit)",
              relative_path, file.size, "64");
  const protocols::SendFiles& request = run->inputs.request;
  cloud::TransferTask task;
  task.transfer_id = new_send_back_transfer_id(request.sync_pair_id, relative_path);
  task.role = "sender";
  task.file_name = split.name;
  task.file_size = file.size;
  task.total_chunks = 0;
  task.chunk_size = kSendBackChunkSize;
  task.mtime = known_mtime(file);
  task.source_share_id = request.target_share_id;
  task.source_path = relative_path;
  task.dest_share_id = request.source_share_id;
  task.dest_path = split.parent;
  task.source_peer = requester_info(run->inputs.requester, std::nullopt);
  task.target_peer = requester_info(run->inputs.requester, run->requester_key);
  task.transfer_method = "p2p";
  task.requested_via = "tunnel";
  task.sync_context = sync_context_of(request, relative_path);

  auto transport = std::make_shared<p2p::CommandTransport>(run->inputs.commands);
  const std::shared_ptr<const SyncDataChannelContext>& channel = run->inputs.data_channel;
  std::shared_ptr<transfer::P2pBackend> backend;
  transfer::SendOptions options;
  if (run->requester_key && channel) {
    backend = std::make_shared<transfer::P2pBackend>(transport, run->inputs.requester,
                                                     run->requester_key, channel->tuning);
    backend->set_data_channel_connector(channel->connector);
    options.data_channel_launcher = channel->launcher;
  } else {
    backend = std::make_shared<transfer::P2pBackend>(transport, run->inputs.requester,
                                                     run->requester_key);
  }
  options.rate_limiter = run->limiter;
  options.blocking_pool = run->inputs.pool;
  auto confirmed = std::make_shared<std::string>();
  options.on_confirmed_checksum = [confirmed](std::string_view sum) { *confirmed = sum; };

  std::vector<transfer::SendItem> items{
      transfer::SendItem{file.path, relative_path, file.size, file.identity}};
  Result<void> done =
      co_await transfer::send_items(std::move(items), std::move(task), backend, std::move(options));
  if (!done) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] Chunked send-back transfer failed for {}: {}",
                relative_path, done.error().message);
    co_return failed();
  }
  co_return sent(*run, relative_path, file, std::move(content_hash), *confirmed);
}

// One requested file, from its relative path to its outcome.
asio::awaitable<FileOutcome> send_back_files(std::shared_ptr<SendBackRun> run,
                                             std::string relative_path) {
  // Resolving the path looks on disk for its other spelling: on the pool with the rest.
  auto look = [root = run->root, relative_path,
               reader = run->reader]() -> std::variant<Examined, ExamineError> {
    Result<fs::path> local = resolve_local_sync_path(root, relative_path);
    if (!local) return ExamineError{ExamineFailure::kInvalid, local.error().message};
    return examine(root, *local, reader);
  };
  Result<std::variant<Examined, ExamineError>> looked =
      co_await run_blocking_job(*run->inputs.pool, std::move(look), "", "send-back examine");
  std::variant<Examined, ExamineError> seen =
      looked ? std::move(*looked)
             : std::variant<Examined, ExamineError>(
                   ExamineError{ExamineFailure::kStat, std::move(looked).error().message});
  if (auto* error = std::get_if<ExamineError>(&seen)) {
    switch (error->kind) {
      case ExamineFailure::kInvalid:
        EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles invalid path {}: {}", relative_path,
                    error->text);
        break;
      case ExamineFailure::kStat:
        EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles failed to stat {} (vanished?): {}",
                    relative_path, error->text);
        break;
      case ExamineFailure::kOutside:
        EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles refusing {}: {}", relative_path,
                    error->text);
        break;
      case ExamineFailure::kNotFile:
        EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles skipping non-file {}", relative_path);
        break;
    }
    co_return failed();
  }
  Examined file = std::get<Examined>(std::move(seen));
  Result<SplitSyncPath> split = split_sync_path(relative_path);
  if (!split) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles invalid path {}: {}", relative_path,
                split.error().message);
    co_return failed();
  }
  auto hash = [path = file.path, size = file.size, identity = file.identity] {
    return quick_content_hash(path, size, identity);
  };
  Result<std::optional<std::string>> hashed =
      co_await run_blocking_job(*run->inputs.pool, std::move(hash), "", "send-back hash");
  if (!hashed) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles hash task failed for {}: {}", relative_path,
                hashed.error().message);
    co_return failed();
  }
  std::optional<std::string> content_hash = std::move(*hashed);
  if (file.size <= kSendBackInlineLimit) {
    co_return co_await send_inline(std::move(run), std::move(relative_path), std::move(file),
                                   std::move(*split), std::move(content_hash));
  }
  co_return co_await send_chunked(std::move(run), std::move(relative_path), std::move(file),
                                  std::move(*split), std::move(content_hash));
}

void report_file(const SendBackRun& run, const std::string& relative_path, SyncFileState state,
                 std::uint64_t bytes, std::optional<std::string> error) {
  const protocols::SendFiles& request = run.inputs.request;
  if (!run.inputs.reporter || !request.sync_run_id) return;
  SyncActivityEvent event;
  event.activity_id = *request.sync_run_id;
  event.at = std::chrono::system_clock::now();
  event.body = FileUpdatedByPath{relative_path, state, bytes, 0, std::move(error)};
  dispatch_activity_event(run.inputs.reporter, std::move(event));
}

// Takes paths off the request's list until none is left.
asio::awaitable<void> send_back_worker(std::shared_ptr<SendBackRun> run) {
  for (;;) {
    std::string path;
    {
      std::lock_guard lock(run->mu);
      if (run->next >= run->inputs.request.files.size()) co_return;
      path = run->inputs.request.files[run->next++];
    }
    report_file(*run, path, SyncFileState::kTransferring, 0, std::nullopt);
    FileOutcome outcome = co_await send_back_files(run, path);
    switch (outcome.kind) {
      case OutcomeKind::kSent:
        report_file(*run, path, SyncFileState::kCompleted, outcome.bytes, std::nullopt);
        break;
      case OutcomeKind::kFailed:
        report_file(*run, path, SyncFileState::kFailed, 0, std::string(kFailedText));
        break;
      case OutcomeKind::kDispatchClosed:
        report_file(*run, path, SyncFileState::kFailed, 0, std::string(kChannelClosedText));
        break;
    }
    std::lock_guard lock(run->mu);
    run->outcomes.push_back(std::move(outcome));
  }
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<void> guard_snapshot_write(
    const fs::path& dir, const std::string& leg,
    const std::vector<std::pair<std::string, FileSyncState>>& records) {
  return update_sync_snapshot(dir, leg, [&records](SyncSnapshot& snapshot) {
    for (const auto& [path, state] : records) snapshot.files.insert_or_assign(path, state);
    return true;
  });
}

}  // namespace

std::string new_send_back_transfer_id(std::string_view pair_id, std::string_view relative_path) {
  return fmt::format("sync-sendback-{}-{}-{}", pair_id, platform::random_uuid_v4(), relative_path);
}

asio::awaitable<protocols::FolderSyncResponse> handle_send_files(SendBackInputs inputs) {
  EP_CHECK(inputs.shares != nullptr && inputs.commands != nullptr && inputs.pool != nullptr);
  EP_LOG_INFO(kSyncLogTarget, "[FolderSync] v2 SendFiles for pair {}: {} files",
              inputs.request.sync_pair_id, inputs.request.files.size());
  std::optional<p2p::LocalShare> share =
      co_await inputs.shares->find(inputs.request.target_share_id);
  if (!share) co_return protocols::folder_sync_error_response(std::string(kSendBackShareNotFound));
  // Resolving the share's folder walks the file system: on the pool, like every file step below.
  auto check = [share = *share] { return p2p::still_its_folder(share); };
  Result<void> same =
      co_await run_blocking_result(*inputs.pool, std::move(check), "", "send-back share check");
  if (!same) co_return protocols::folder_sync_error_response(same.error().message);

  auto run = std::make_shared<SendBackRun>(std::move(inputs));
  run->requester_key = requester_key_base64(run->inputs.request.requester_x25519_public_key);
  run->root = fs::path(share->path);
  run->reader = share->reader;
  run->request_time = unix_seconds_now();
  std::shared_ptr<config::RateLimiter> limiter =
      config::new_unit_weight_rate_limiter(run->inputs.request.max_bandwidth_bytes_per_sec);
  if (limiter->is_limiting()) run->limiter = std::move(limiter);

  const std::size_t workers = std::min(kSendBackFilesInFlight, run->inputs.request.files.size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<void>> tasks;
  tasks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    tasks.push_back(spawn_task(ex, send_back_worker(run), "send-back worker"));
    tasks.back().set_abort_on_drop(true);
  }
  for (TaskHandle<void>& task : tasks) (void)co_await task.join();

  std::uint32_t files_sent = 0;
  std::uint32_t files_failed = 0;
  std::uint64_t bytes_sent = 0;
  bool dispatch_closed = false;
  std::vector<std::pair<std::string, FileSyncState>> records;
  {
    std::lock_guard lock(run->mu);
    // A worker that ended early (it cannot, short of a fault) leaves its files uncounted.
    files_failed =
        static_cast<std::uint32_t>(run->inputs.request.files.size() - run->outcomes.size());
    for (FileOutcome& outcome : run->outcomes) {
      switch (outcome.kind) {
        case OutcomeKind::kSent:
          ++files_sent;
          bytes_sent += outcome.bytes;
          records.emplace_back(std::move(outcome.path), std::move(outcome.state));
          break;
        case OutcomeKind::kDispatchClosed:
          dispatch_closed = true;
          ++files_failed;
          break;
        case OutcomeKind::kFailed:
          ++files_failed;
          break;
      }
    }
  }
  if (files_failed > 0) {
    EP_LOG_WARN(kSyncLogTarget, "[FolderSync] SendFiles batch finished with {} failures ({} sent)",
                files_failed, files_sent);
  }
  if (!records.empty()) {
    const std::string leg = reverse_leg_id(run->inputs.request.sync_pair_id);
    const std::size_t count = records.size();
    auto write = [dir = run->inputs.state_dir, leg, records = std::move(records)] {
      return guard_snapshot_write(dir, leg, records);
    };
    Result<Result<void>> ran =
        co_await run_blocking_job(*run->inputs.pool, std::move(write), "", "send-back record");
    Result<void> written = ran ? std::move(*ran) : Result<void>(std::move(ran).error());
    if (!written) {
      EP_LOG_WARN(kSyncLogTarget,
                  "[FolderSync] Failed to record {} delivered file(s) in snapshot {}: {}", count,
                  leg, written.error().message);
    }
  }
  if (dispatch_closed)
    co_return protocols::folder_sync_error_response(std::string(kDispatchFailed));
  protocols::FolderSyncResponse answer;
  answer.success = true;
  answer.data = protocols::FilesSent{files_sent, bytes_sent, files_failed};
  co_return answer;
}

}  // namespace tarnbeck::sync
