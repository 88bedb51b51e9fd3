/*
 * Reads the planned files one after another on the calling thread and passes their chunks to the
 * upload pipeline while filling in the manifest. Each chunk is hashed, optionally compressed,
 * given its budget reservation and then sent, in that order. A refused reservation or send sets a
 * stop flag in the scan state, which is turned into an error at the file's end. A file's manifest
 * entry is stored only after its last check passes, although its chunks may have been sent by
 * then.
 */
#include "core/sync/shuttle/source_scan.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/base/async/thread_bridge.h"
#include "core/sync/shuttle/chunk_compression.h"
#include "core/sync/shuttle/transfer_settings.h"
#include "platform/file_reader.h"

namespace tarnbeck::shuttle {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since_source_scan(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void raise_to_source_scan(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  std::uint64_t seen = mark.load();
  // A failed exchange reloads seen, so the loop ends as soon as another thread has stored an equal
  // or higher mark: raising 5 to 8 stops if 9 has appeared meanwhile.
  while (seen < value && !mark.compare_exchange_weak(seen, value)) {
  }
}

struct Scan {
  SourceScanInputs& in;
  bool stopped = false;  // the pipeline takes no more chunks
  Clock::duration budget_wait{};
  Clock::duration queue_wait{};

  // Records one chunk of |file| in |entry| and hands it to the pipeline.
  void emit_chunk(const PendingFile& file, CasFile& entry, std::span<const std::uint8_t> plain) {
    // The chunker keeps calling until the file ends, so later chunks are dropped here. The entry
    // is then incomplete, but scan_file returns an error before storing it.
    if (stopped) return;
    // The id is taken from the plaintext, so it is the same whether or not the chunk is
    // compressed.
    std::string id = chunk_id_of(plain);
    entry.chunks.push_back(id);
    entry.chunk_sizes.push_back(plain.size());
    std::optional<Bytes> packed;
    if (in.compression_allowed) packed = compress_shuttle_chunk(plain);
    // One flag is pushed per chunk, also when compression is off, so that index i means the same
    // chunk in all three lists.
    entry.chunk_zstd.push_back(packed.has_value());
    Bytes payload = packed ? std::move(*packed) : Bytes(plain.begin(), plain.end());

    // Twice the plaintext covers the payload and what sealing builds from it; capped at the
    // share so that one chunk can always proceed.
    const std::uint64_t want = std::min<std::uint64_t>(
        {in.buffer_budget.pair_bytes, 2 * std::uint64_t{plain.size()} + kSealOverhead,
         std::uint64_t{std::numeric_limits<std::uint32_t>::max()}});
    // Only the blocking call is timed. A 400,000-byte chunk asks for 800,028 bytes here, so under
    // a share of 1,000,000 a second such chunk waits until the first gives its bytes back.
    const Clock::time_point wait_start = Clock::now();
    Result<BudgetReservation> reservation =
        reserve_buffer_blocking(in.buffer_budget, static_cast<std::uint32_t>(want));
    budget_wait += Clock::now() - wait_start;
    if (!reservation) {
      stopped = true;
      return;
    }
    // Read after the reservation succeeded, so this chunk's own bytes count towards the mark. The
    // pointer may be null.
    if (in.buffer_high_water)
      raise_to_source_scan(*in.buffer_high_water, budget_bytes_in_use(in.buffer_budget));

    ChunkJob job;
    job.path = file.rel_path;
    job.chunk_id = std::move(id);
    job.payload = std::move(payload);
    job.micro_pack_eligible = in.micro_packs_allowed && (file.size <= kMicroPackFileLimit ||
                                                         plain.size() <= kMicroPackChunkLimit);
    // From here the job owns the bytes; if the send fails, they go back when the job is destroyed.
    job.reservation = std::move(*reservation);
    const Clock::time_point send_start = Clock::now();
    const bool sent = send_from_thread(*in.jobs, std::move(job));
    queue_wait += Clock::now() - send_start;
    if (!sent) stopped = true;
  }

  Error stopped_at(const PendingFile& file) const {
    return Error(Errc::kCancelled, "shuttle upload pipeline stopped consuming chunks at " +
                                       file.rel_path + "; abandoning source scan");
  }

  Result<void> scan_file(const PendingFile& file, std::uint64_t& bytes_read) {
    if (stopped) return stopped_at(file);
    const std::string abs = file.path.string();
    auto reader = platform::FileReader::open(file.path);
    if (!reader) return std::move(reader).error().wrap("open " + abs);
    const auto changed = [&] {
      return Error(Errc::kIo,
                   "source file changed while building shuttle manifest: " + file.rel_path);
    };
    // Catches a change made between planning and opening, before any chunk of the file is sent.
    if (!file_unchanged(*reader, file.identity)) return changed();
    CasFile entry;
    entry.size = file.size;
    entry.mtime_ms = file.mtime_ms;
    // An empty file always lands here, as min_size is unsigned. It sends no chunk but still gets a
    // manifest entry.
    if (in.params.min_size >= file.size) {
      auto bytes = read_single_chunk(*reader, file.size);
      if (!bytes) return std::move(bytes).error().wrap("chunk " + abs);
      if (file.size > 0) emit_chunk(file, entry, *bytes);
    } else {
      auto streamed = stream_chunks(*reader, in.params,
                                    [&](std::span<const std::uint8_t> chunk) -> Result<void> {
                                      emit_chunk(file, entry, chunk);
                                      return ok();
                                    });
      if (!streamed) return std::move(streamed).error().wrap("chunk " + abs);
    }
    if (stopped) return stopped_at(file);
    // Repeated after reading, because a change during the read would mix old and new content. The
    // path is checked besides the open reader, which may still refer to a file since replaced.
    if (!file_unchanged(*reader, file.identity) || !path_unchanged(file.path, file.identity)) {
      return changed();
    }
    bytes_read = bytes_read > std::numeric_limits<std::uint64_t>::max() - file.size
                     ? std::numeric_limits<std::uint64_t>::max()
                     : bytes_read + file.size;
    // Files without a compressed chunk carry no flags.
    if (std::none_of(entry.chunk_zstd.begin(), entry.chunk_zstd.end(), [](bool z) { return z; })) {
      entry.chunk_zstd.clear();
    }
    in.manifest.files[file.rel_path] = std::move(entry);
    return ok();
  }
};

// Closes the channel when the scan ends, whatever the outcome.
struct CloseOnExit {
  Channel<ChunkJob>& jobs;
  ~CloseOnExit() { jobs.close(); }
};

}  // namespace

Result<SourceScanResult> scan_and_chunk_source(SourceScanInputs inputs) {
  const Clock::time_point start = Clock::now();
  // Must be in place before the first file, since EP_TRY can leave the loop early and a receiver
  // would otherwise wait for more jobs.
  CloseOnExit closer{*inputs.jobs};
  Scan scan{inputs};
  std::uint64_t bytes_read = 0;
  for (const PendingFile& file : inputs.files) {
    EP_TRY(scan.scan_file(file, bytes_read));
  }
  SourceScanResult out;
  out.manifest = std::move(inputs.manifest);
  out.bytes_read = bytes_read;
  out.scan_ms = ms_since_source_scan(start);
  out.budget_wait_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(scan.budget_wait).count());
  out.queue_wait_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(scan.queue_wait).count());
  return out;
}

}  // namespace tarnbeck::shuttle
