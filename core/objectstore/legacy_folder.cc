/*
 * Receives a folder whose manifest maps files onto numbered chunk objects. receive_legacy_folder
 * turns the manifest into a chunk-to-file plan, creates a temporary file per entry, downloads
 * chunks through a bounded window of tasks and writes each body where the plan says. Only when the
 * download is complete are the files hashed against the manifest and then renamed to their final
 * names. Disk work runs as jobs on the context's pool and shares the plan and file list read-only.
 * A failure once temporary files are being created leads to their removal.
 */
#include "core/objectstore/legacy_folder.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>

#include "core/base/async/channel.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/chunk_attempts.h"
#include "core/objectstore/chunk_windows.h"
#include "core/objectstore/download_presign.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/inflight_budget.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/progress_ticker.h"
#include "core/objectstore/ranged_download.h"
#include "core/objectstore/receive_job.h"
#include "core/objectstore/receive_progress.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/confined_dir.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::ConfinedDir;
using platform::PositionedFile;
using transfer::tag_storage_error;

// Checks the entries before anything is downloaded and builds two maps keyed by chunk index:
// packed lists the files cut out of a chunk, regular gives the file and offset that take the whole
// body. The first bad entry fails the plan.
Expected<LegacyPlacement, std::string> plan_legacy_placement(const cloud::FolderManifest& manifest,
                                                             std::uint32_t chunk_size) {
  LegacyPlacement plan;
  const std::uint32_t total = manifest.total_chunks;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& f = manifest.files[i];
    if (auto ok = transfer::validate_bundle_entry_path(f.path); !ok) {
      return std::unexpected(ok.error().message);
    }
    auto outside = [&](std::uint64_t chunk) {
      return std::unexpected(fmt::format(
          "Legacy manifest entry {} names chunk {} outside totalChunks {}", f.path, chunk, total));
    };
    if (f.offset_in_chunk) {
      const std::uint64_t off = *f.offset_in_chunk;
      // Subtracting after the first test keeps the sum from overflowing: with chunk size 100 and
      // offset 90, size 20 exceeds the remaining 10 and is refused.
      if (off > chunk_size || f.size > chunk_size - off) {
        return std::unexpected(fmt::format(
            "Packed entry {} lies outside its chunk: offsetInChunk {} + size {} > chunk size {}",
            f.path, off, f.size, chunk_size));
      }
      if (f.start_chunk >= total) return outside(f.start_chunk);
      plan.packed[f.start_chunk].push_back({i, off, f.size});
      continue;
    }
    // end_chunk is exclusive. Equal start and end is allowed and adds no chunk, as for an empty
    // file, whose temporary file is still created and hashed.
    if (f.end_chunk < f.start_chunk) {
      return std::unexpected(
          fmt::format("Legacy manifest entry {} ends at chunk {} before its start chunk {}", f.path,
                      f.end_chunk, f.start_chunk));
    }
    // Bounding end_chunk here also bounds the loop below. With end 7 and total 5 the message names
    // chunk 6, the last one the entry uses.
    if (f.end_chunk > total) return outside(std::uint64_t{f.end_chunk} - 1);
    for (std::uint32_t c = f.start_chunk; c < f.end_chunk; ++c) {
      // With start chunk 2 and chunk size 1000, chunk 5 goes to file offset 3000. The
      // multiplication is done in 64 bits, so files beyond 4 GiB keep correct offsets.
      plan.regular[c] = {i, std::uint64_t{c - f.start_chunk} * chunk_size};
    }
  }
  return plan;
}

namespace {

// The files of one legacy receive: each entry's path below the destination and the name of its
// temporary file in the same folder.
struct LegacyFiles {
  fs::path destination;
  // relative and temp_names run parallel to manifest->files; one index selects the same entry in
  // all three.
  std::vector<fs::path> relative;
  std::vector<std::string> temp_names;
  // Not owned: the manifest must outlive every job that uses this struct.
  const cloud::FolderManifest* manifest = nullptr;

  fs::path shown(std::size_t i) const { return destination / relative[i]; }
  fs::path shown_temp(std::size_t i) const {
    return (destination / relative[i]).parent_path() / temp_names[i];
  }
};

Result<PositionedFile> open_temp(const ConfinedDir& root, const LegacyFiles& files, std::size_t i,
                                 PositionedFile::Mode mode) {
  EP_ASSIGN_OR_RETURN(ConfinedDir dir, root.open_dir(files.relative[i].parent_path()));
  return PositionedFile::open_in(dir, files.temp_names[i], mode);
}

// Makes every entry's folder and temporary file before the first download, so a later write_piece
// only has to open what exists.
Expected<void, std::string> create_temp_files(const LegacyFiles& files) {
  auto root = open_receive_root(files.destination);
  if (!root) return std::unexpected("Failed to create dest dir: " + root.error().message);
  for (std::size_t i = 0; i < files.relative.size(); ++i) {
    const fs::path parent = files.relative[i].parent_path();
    auto dir = root->open_or_make_dir(parent);
    if (!dir) {
      return std::unexpected(fmt::format("Failed to create dir {}: {}",
                                         (files.destination / parent).string(),
                                         dir.error().message));
    }
    auto file =
        PositionedFile::open_in(*dir, files.temp_names[i], PositionedFile::Mode::kCreateTruncate);
    if (!file) {
      return std::unexpected(
          tag_storage_error("Failed to create " + files.shown_temp(i).string(), file.error()));
    }
    // Setting the full size now lets chunks be written at their offsets in whatever order they
    // arrive.
    if (auto sized = file->truncate(files.manifest->files[i].size); !sized) {
      return std::unexpected(tag_storage_error(
          "Failed to pre-allocate " + files.shown_temp(i).string(), sized.error()));
    }
  }
  return {};
}

// A folder that cannot be opened or a file that cannot be removed is skipped and the rest are
// still tried; the caller hears of no failure. It may run after create_temp_files stopped
// part-way, when some files do not exist.
void remove_temp_files(const LegacyFiles& files) {
  auto root = open_receive_root(files.destination);
  if (!root) return;
  for (std::size_t i = 0; i < files.relative.size(); ++i) {
    auto dir = root->open_dir(files.relative[i].parent_path());
    if (dir) (void)dir->remove_file(files.temp_names[i]);
  }
}

Expected<void, std::string> write_all(const PositionedFile& file, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) {
  // write_at may take fewer bytes than offered, so offset and data advance by what was written. A
  // count of 0 is an error, since the loop would otherwise make no progress.
  while (!data.empty()) {
    auto n = file.write_at(offset, data);
    if (!n) return std::unexpected(tag_storage_error("Write failed", n.error()));
    if (*n == 0) return std::unexpected(std::string("Write failed: failed to write whole buffer"));
    offset += *n;
    data = data.subspan(*n);
  }
  return {};
}

Expected<void, std::string> write_piece(const ConfinedDir& root, const LegacyFiles& files,
                                        std::size_t entry, std::uint64_t at,
                                        std::span<const std::uint8_t> data) {
  auto file = open_temp(root, files, entry, PositionedFile::Mode::kReadWrite);
  if (!file) {
    return std::unexpected(
        tag_storage_error("Failed to open " + files.shown_temp(entry).string(), file.error()));
  }
  return write_all(*file, at, data);
}

// The packed files of the chunk first, then the regular file it belongs to.
Expected<void, std::string> place_chunk(const LegacyFiles& files, const LegacyPlacement& plan,
                                        std::uint32_t index, const std::string& body) {
  auto root = open_receive_root(files.destination);
  if (!root) {
    return std::unexpected(
        tag_storage_error("Failed to open " + files.destination.string(), root.error()));
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                      body.size());
  if (auto packed = plan.packed.find(index); packed != plan.packed.end()) {
    for (const auto& p : packed->second) {
      // The plan tested packed ranges against the chunk size, but the body received may be
      // shorter. An entry at offset 600 of size 500 fits a chunk size of 2000 and is refused here
      // if the body has 1000 bytes.
      if (p.offset > bytes.size() || p.size > bytes.size() - p.offset) {
        return std::unexpected(fmt::format("Packed entry {} lies outside chunk {} ({} bytes)",
                                           files.manifest->files[p.entry].path, index,
                                           bytes.size()));
      }
      if (auto w = write_piece(*root, files, p.entry, 0, bytes.subspan(p.offset, p.size)); !w) {
        return w;
      }
    }
  }
  // The whole body is written, even where the last chunk runs past the file's size; verify_files
  // cuts the excess. A chunk that feeds no file is accepted and dropped.
  if (auto regular = plan.regular.find(index); regular != plan.regular.end()) {
    return write_piece(*root, files, regular->second.entry, regular->second.file_offset, bytes);
  }
  return {};
}

// Cuts each regular file to its size and compares every file's BLAKE3 with the manifest.
Expected<void, std::string> verify_files(const LegacyFiles& files) {
  auto root = open_receive_root(files.destination);
  if (!root) return std::unexpected("Failed to hash for checksum: " + root.error().message);
  const auto& entries = files.manifest->files;
  std::vector<std::uint8_t> buffer(1048576);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& f = entries[i];
    auto file = open_temp(*root, files, i, PositionedFile::Mode::kReadWrite);
    if (!file) {
      return std::unexpected(
          tag_storage_error("Failed to open " + files.shown_temp(i).string(), file.error()));
    }
    // Packed files were written at exactly their listed size, so only regular files can be longer
    // than the manifest says.
    if (!f.offset_in_chunk) {
      if (auto cut = file->truncate(f.size); !cut) {
        return std::unexpected(tag_storage_error("Truncate failed", cut.error()));
      }
    }
    Blake3Hasher hasher;
    for (std::uint64_t at = 0;;) {
      auto n = file->read_at(at, buffer);
      if (!n) return std::unexpected("Failed to hash for checksum: " + n.error().message);
      if (*n == 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
      at += *n;
    }
    const std::string got = blake3_hex(hasher.finalize());
    if (got != f.checksum) {
      return std::unexpected(
          fmt::format("Checksum mismatch for {}: expected {}, got {}", f.path, f.checksum, got));
    }
    EP_LOG_DEBUG(kLogTarget, "[R2Folder] Verified file {}/{}: {} ({} bytes)", i + 1, entries.size(),
                 f.path, f.size);
  }
  return {};
}

// Renames every verified file over its destination. Every place is checked first, so a folder
// standing where a file goes fails before any file is replaced.
Expected<void, std::string> place_files(const LegacyFiles& files) {
  auto root = open_receive_root(files.destination);
  if (!root) return std::unexpected("Failed to create dest dir: " + root.error().message);
  std::vector<ConfinedDir> dirs;
  for (std::size_t i = 0; i < files.relative.size(); ++i) {
    auto dir = root->open_dir(files.relative[i].parent_path());
    if (!dir) {
      return std::unexpected(fmt::format("Failed to create dir {}: {}",
                                         files.shown(i).parent_path().string(),
                                         dir.error().message));
    }
    // Only an existing folder is refused. A missing entry passes, and so does a status that cannot
    // be read, leaving the rename to report any trouble.
    auto there = dir->entry_status(files.relative[i].filename().string());
    if (there && there->type == platform::EntryType::kDirectory) {
      return std::unexpected(transfer::dest_name_conflict_message(files.shown(i)));
    }
  }
  // A rename that fails ends the loop: files already renamed keep their new place, and the rest
  // stay under their temporary names until receive_legacy_folder removes them.
  for (std::size_t i = 0; i < files.relative.size(); ++i) {
    auto dir = root->open_dir(files.relative[i].parent_path());
    Result<void> moved =
        dir ? dir->rename(files.temp_names[i], *dir, files.relative[i].filename().string(), false)
            : Result<void>(std::move(dir).error());
    if (!moved) {
      return std::unexpected(fmt::format("Failed to rename {} to {}: {}",
                                         files.shown_temp(i).string(), files.shown(i).string(),
                                         moved.error().message));
    }
  }
  return {};
}

// 403 and 404 are absent because fetch_legacy_chunk treats them as a chunk not yet available
// before it asks here.
bool retryable_status(std::uint16_t s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

struct LegacyChunk {
  std::uint32_t index = 0;
  std::string body;
};
using LegacyOutcome = Expected<LegacyChunk, std::string>;

// Everything one fetch needs is held by value or shared pointer, so the task does not refer to the
// locals of the loop that spawned it.
struct LegacyFetch {
  std::uint32_t index = 0;
  std::string url;  // presigned; never shown
  std::uint32_t chunk_size = 0;
  std::shared_ptr<cloud::HttpClient> client;
  std::shared_ptr<SenderStatePoller> poller;
  ReceiveTiming timing;
  config::EnvLookup env;
};

// The most of an error answer's document a chunk GET keeps.
constexpr std::uint64_t kMaxErrorBody = 64 * 1024;

// One whole chunk object. A body longer than the chunk size is refused as it arrives, so a
// chunk never holds more than the chunk size in memory.
asio::awaitable<Result<LegacyOutcome>> fetch_legacy_chunk(LegacyFetch in) {
  // Created outside the loop, so the count of request errors in a row carries over from one
  // attempt to the next.
  ChunkWaitState wait = new_chunk_wait_state(in.poller, in.index, in.timing, in.env);
  const auto budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(r2_download_timeout(in.chunk_size));
  for (;;) {
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kGet;
    request.url = in.url;
    request.timeout = budget;
    // The chunk size bounds a success body only. An error answer is judged by its status; its
    // document is never read and is kept to a small bound of its own.
    auto status_seen = std::make_shared<std::atomic<std::uint16_t>>(0);
    // Like status_seen, made afresh for each attempt so that an old result cannot be mistaken for
    // a new one, and shared because the callbacks move away with the request while this loop reads
    // the values after send returns.
    auto oversized = std::make_shared<std::atomic<bool>>(false);
    // Stores the status when the head is reported; body_watch picks its bound from it, and the
    // loop can still judge the status if the body is cut.
    request.head_watch = [status_seen](std::uint16_t status, const cloud::HeaderList&) {
      status_seen->store(status);
      return true;
    };
    request.body_watch = [status_seen, oversized, limit = in.chunk_size](std::uint64_t received) {
      const std::uint16_t status = status_seen->load();
      // An error body over 64 KiB is stopped without setting oversized, so a 503 with a long page
      // is still handled as a 503 below. A status of 0, none seen yet, falls under the same bound.
      if (status < 200 || status > 299) return received <= kMaxErrorBody;
      // A limit of 0 means no bound. With limit 1000, 1000 bytes pass and 1001 end the fetch for
      // good.
      if (limit == 0 || received <= limit) return true;
      oversized->store(true);
      return false;
    };
    cloud::HttpOutcome outcome = co_await in.client->send(std::move(request));
    // Tested before the outcome: a stopped transfer could otherwise be taken for a connection
    // error and be tried again.
    if (oversized->load()) {
      co_return LegacyOutcome(std::unexpected(
          fmt::format("Invalid chunk {}: the body holds more than the chunk size {}", in.index,
                      in.chunk_size)));
    }
    const std::uint16_t seen = status_seen->load();
    // No status, or a success status whose body did not arrive whole, counts as a connection error
    // and is retried. A failed send with an error status seen falls through and is judged by that
    // status.
    if (!outcome && (seen == 0 || (seen >= 200 && seen <= 299))) {
      std::string text = transfer::relay_unreachable_error(outcome.error()).text;
      auto again = co_await pause_after_retryable_error(wait, std::move(text));
      if (!again) co_return LegacyOutcome(std::unexpected(std::move(again).error()));
      continue;
    }
    const std::uint16_t status = outcome ? outcome->status : seen;
    if (status >= 200 && status <= 299) {
      wait.consecutive_request_errors = 0;
      co_return LegacyOutcome(LegacyChunk{in.index, std::move(outcome->body)});
    }
    // Both are taken as a chunk that is not there yet. The server did answer, so the run of
    // request errors ends, and wait_while_not_available decides whether to ask again or give up.
    if (status == 403 || status == 404) {
      wait.consecutive_request_errors = 0;
      auto again = co_await wait_while_not_available(wait);
      if (!again) co_return LegacyOutcome(std::unexpected(std::move(again).error()));
      continue;
    }
    if (!retryable_status(status)) {
      co_return LegacyOutcome(std::unexpected(fmt::format(
          "Chunk {} download returned {}", in.index, cloud::status_with_standard_reason(status))));
    }
    std::string error = "HTTP " + cloud::status_with_standard_reason(status);
    auto again = co_await pause_after_retryable_error(wait, std::move(error));
    if (!again) co_return LegacyOutcome(std::unexpected(std::move(again).error()));
  }
}

// Runs one chunk fetch and then tells the window, through |finished|, that it is done (also
// when the fetch ends some other way, so the window never waits for it).
asio::awaitable<Result<LegacyOutcome>> legacy_chunk_as_task(
    LegacyFetch in, std::shared_ptr<Channel<std::uint32_t>> finished) {
  // The destructor runs however the coroutine ends, even if it is destroyed while suspended. index
  // is copied before in is moved into the fetch.
  struct Tell {
    std::shared_ptr<Channel<std::uint32_t>> finished;
    std::uint32_t index;
    ~Tell() { (void)finished->try_send(index); }  // room for every task of the window
  } tell{std::move(finished), in.index};
  co_return co_await fetch_legacy_chunk(std::move(in));
}

// Works batch by batch: presign the URLs, keep up to concurrency fetches running, and write each
// body before starting a replacement. A batch drains fully before the next is presigned. Writes
// are awaited one at a time here, and the first failure stops the remaining fetches.
asio::awaitable<Expected<void, std::string>> download_legacy_chunks(
    const R2ReceiveContext& ctx, const cloud::FolderManifest& manifest,
    const LegacyFolderInputs& in, std::shared_ptr<const LegacyFiles> files,
    std::shared_ptr<const LegacyPlacement> plan) {
  const std::uint64_t concurrency = r2_legacy_inflight_chunks(ctx.inflight, in.chunk_size);
  const std::uint64_t average = manifest.total_chunks > 0
                                    ? manifest.total_size / manifest.total_chunks
                                    : std::uint64_t{in.chunk_size};
  EP_LOG_INFO(kLogTarget,
              "[R2Folder] Downloading {} chunks ({} packed) with concurrency={} (avg chunk {}KB)",
              manifest.total_chunks, plan->packed.size(), concurrency, average / 1024);
  auto poller = std::make_shared<SenderStatePoller>(ctx.api, in.transfer_id, *ctx.timing.clock);
  transfer::SpeedCalculator rate = transfer::new_transfer_rate_window(*ctx.timing.clock);
  auto executor = co_await asio::this_coro::executor;
  std::uint32_t done = 0;
  std::uint64_t bytes_done = 0;
  for (std::uint32_t start = 0; start < manifest.total_chunks;) {
    std::vector<std::uint32_t> batch = presign_index_batch(start, manifest.total_chunks);
    if (batch.empty()) break;
    start += static_cast<std::uint32_t>(batch.size());
    auto presigned = co_await presign_chunk_urls(ctx.api, in.transfer_id, batch);
    if (!presigned) co_return std::unexpected(std::move(presigned).error());
    std::map<std::uint32_t, std::string> urls = std::move(*presigned);
    for (std::uint32_t index : batch) {
      if (!urls.contains(index)) {
        co_return std::unexpected(fmt::format("No presigned URL for chunk {}", index));
      }
    }
    auto finished = std::make_shared<Channel<std::uint32_t>>(batch.size());
    std::map<std::uint32_t, TaskHandle<LegacyOutcome>> running;
    std::size_t next = 0;
    auto start_one = [&] {
      const std::uint32_t index = batch[next++];
      LegacyFetch fetch{index, urls[index], in.chunk_size, ctx.http, poller, ctx.timing, ctx.env};
      auto op = legacy_chunk_as_task(std::move(fetch), finished);
      auto [slot, added] = running.emplace(
          index, spawn_task(executor, std::move(op), fmt::format("r2 legacy chunk {}", index)));
      slot->second.set_abort_on_drop(true);
    };
    while (next < batch.size() && running.size() < concurrency) start_one();
    while (!running.empty()) {
      // Chunks are taken in the order they finish, so one slow chunk holds no other place.
      Result<std::uint32_t> ready = co_await finished->receive();
      if (!ready && ready.error().code == Errc::kCancelled) co_await unwind_if_cancelled();
      std::optional<std::string> failure;
      if (!ready) {
        failure = "Task panicked: " + ready.error().to_string();
      } else if (auto node = running.extract(*ready); node) {
        // extract took the handle out of running, so its place counts as free, while node keeps it
        // alive through the join.
        Result<LegacyOutcome> joined = co_await node.mapped().join();
        if (!joined && joined.error().code == Errc::kCancelled) co_await unwind_if_cancelled();
        if (!joined) {
          failure = "Task panicked: " + joined.error().to_string();
        } else if (!*joined) {
          failure = std::move(*joined).error();
        } else {
          auto chunk = std::make_shared<LegacyChunk>(std::move(**joined));
          auto place = [files, plan, chunk] {
            return place_chunk(*files, *plan, chunk->index, chunk->body);
          };
          auto placed = co_await run_receive_job(*ctx.pool, std::move(place),
                                                 "legacy chunk write task failed");
          if (!placed) {
            failure = std::move(placed).error();
          } else {
            ++done;
            // Bodies can add up to more than the manifest's total, so progress is capped: 900 of
            // 1000 done plus a 200-byte body reports 1000.
            bytes_done = std::min(manifest.total_size, bytes_done + chunk->body.size());
            EP_LOG_DEBUG(kLogTarget, "[R2Folder] Downloaded chunk {}/{}", done,
                         manifest.total_chunks);
            co_await report_progress(
                in.progress,
                transferring_update(rate, in.transfer_id, bytes_done, bytes_done,
                                    manifest.total_size, done, manifest.total_chunks),
                false);
          }
        }
      } else {
        continue;  // a task already taken
      }
      if (failure) {
        // Abort everything first and join afterwards, so no fetch runs on while another is being
        // waited for; after the joins no task is left running when the error is returned.
        for (auto& [i, other] : running) {
          if (!other.is_finished()) other.abort();
        }
        for (auto& [i, other] : running) (void)co_await other.join();
        co_return std::unexpected(std::move(*failure));
      }
      // The replacement starts only after the body was written, so at most concurrency bodies are
      // held at a time.
      if (next < batch.size()) start_one();
    }
  }
  co_return Expected<void, std::string>{};
}

// Runs download, verification, placement and reports in that order and returns at the first
// failure. Until verify_files has passed for the whole folder, no existing destination file is
// replaced.
asio::awaitable<Expected<void, std::string>> legacy_steps(
    const R2ReceiveContext& ctx, const cloud::FolderManifest& manifest,
    const LegacyFolderInputs& in, std::shared_ptr<const LegacyFiles> files,
    std::shared_ptr<const LegacyPlacement> plan) {
  const SteadyTime started = ctx.timing.now();
  auto fetched = co_await download_legacy_chunks(ctx, manifest, in, files, plan);
  if (!fetched) co_return fetched;
  co_await report_verifying(in.progress, in.transfer_id, manifest.total_size,
                            manifest.total_chunks);
  auto verify = [files] { return verify_files(*files); };
  auto verified =
      co_await run_receive_job(*ctx.pool, std::move(verify), "legacy folder verify task failed");
  if (!verified) co_return verified;
  auto place = [files] { return place_files(*files); };
  auto placed =
      co_await run_receive_job(*ctx.pool, std::move(place), "legacy folder placement task failed");
  if (!placed) co_return placed;
  const auto elapsed = ctx.timing.now() - started;
  const double secs = std::chrono::duration<double>(elapsed).count();
  EP_LOG_INFO(kLogTarget,
              "[R2Folder] Legacy folder download complete: {} files, {} bytes in {:.1f}s "
              "({:.1f} MB/s)",
              manifest.files.size(), manifest.total_size, secs,
              secs > 0 ? static_cast<double>(manifest.total_size) / secs / 1048576.0 : 0.0);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  co_await report_r2_download_metrics(ctx, in.transfer_id, manifest.total_size,
                                      manifest.total_chunks, took);
  co_await report_completed(in.progress, in.transfer_id, manifest.total_size,
                            manifest.total_chunks);
  co_return Expected<void, std::string>{};
}

}  // namespace

// ctx and manifest are references used across suspensions, so the caller keeps both alive until
// the returned awaitable finishes. Planning comes first because it can refuse a manifest without
// touching the disk.
asio::awaitable<Expected<void, std::string>> receive_legacy_folder(
    const R2ReceiveContext& ctx, const cloud::FolderManifest& manifest, LegacyFolderInputs in) {
  auto planned = plan_legacy_placement(manifest, in.chunk_size);
  if (!planned) co_return std::unexpected(std::move(planned).error());
  auto plan = std::make_shared<const LegacyPlacement>(std::move(*planned));
  EP_LOG_INFO(kLogTarget, "[R2Folder] Legacy manifest: {} files, {} chunks, {} bytes",
              manifest.files.size(), manifest.total_chunks, manifest.total_size);
  auto make_room = [dest = in.destination,
                    size = manifest.total_size]() -> Expected<void, std::string> {
    if (auto space = transfer::check_disk_space(dest, size, false); !space) {
      return std::unexpected(space.error().message);
    }
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected("Failed to create dest dir: " + ec.message());
    return {};
  };
  auto room = co_await run_receive_job(*ctx.pool, std::move(make_room),
                                       "legacy folder preparation task failed");
  if (!room) co_return std::unexpected(std::move(room).error());

  auto files = std::make_shared<LegacyFiles>();
  files->destination = in.destination;
  files->manifest = &manifest;
  const std::string id = transfer::transfer_file_id(in.transfer_id);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    files->relative.push_back(join_entry_path(fs::path(), manifest.files[i].path));
    // The entry index keeps names distinct even for entries with the same file name: with id abc,
    // entry 3 becomes .tb-abc-3.part.
    files->temp_names.push_back(fmt::format(".tb-{}-{}.part", id, i));
  }
  // A receive aborted part-way removes its temporary files on the way out.
  struct DropOnAbort {
    std::shared_ptr<const LegacyFiles> files;
    // Stays false if the coroutine is destroyed or an exception leaves it before the steps return;
    // the destructor then removes the files in place, as it cannot await a pool job.
    bool settled = false;
    ~DropOnAbort() {
      if (!settled) remove_temp_files(*files);
    }
  } on_abort{files};
  auto create = [files] { return create_temp_files(*files); };
  auto created = co_await run_receive_job(*ctx.pool, std::move(create),
                                          "legacy folder preparation task failed");
  Expected<void, std::string> out = std::move(created);
  if (out) out = co_await legacy_steps(ctx, manifest, in, files, plan);
  // From here the normal path owns the clean-up: after success the files are renamed and nothing
  // is left to remove, after failure the job below does it on the pool.
  on_abort.settled = true;
  if (!out) {
    // No sidecar keeps a partial legacy receive: the next attempt starts over.
    // A clean-up that throws leaves the temporary files for the stale sweep.
    auto drop = [files] { remove_temp_files(*files); };
    (void)co_await run_blocking_job(*ctx.pool, std::move(drop),
                                    "legacy folder clean-up task failed");
  }
  co_return out;
}

}  // namespace tarnbeck::objectstore
