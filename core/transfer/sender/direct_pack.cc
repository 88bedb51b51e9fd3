#include "core/transfer/sender/direct_pack.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/disk_reader.h"
#include "platform/file_reader.h"

namespace tarnbeck::transfer {

namespace {

using detail::kBulkTarget;

// Length of the compact JSON of one entry alone and inside an array: "[" + entry + "]", with a
// "," between entries. Computed without building the whole array each time.
std::size_t entry_json_length(const BundleEntry& e) { return codec::write(e).size(); }

// The packing rule as a small state machine shared by the planner and the reader.
class Packer {
 public:
  explicit Packer(std::uint64_t chunk_size) : chunk_size_(chunk_size) {}

  enum class Step { kAdd, kCloseThenAdd };
  struct Refusal {
    bool too_large = false;        // file larger than the chunk size
    bool entry_too_large = false;  // one entry's manifest alone above the limit
  };

  // Decides what to do with |file|; none means it cannot be packed (see |refusal|).
  std::optional<Step> consider(const SourceFile& file, const BundleEntry& entry, Refusal& refusal) {
    if (file.size > chunk_size_) {
      refusal.too_large = true;
      return std::nullopt;
    }
    const std::size_t len = entry_json_length(entry);
    if (len + 2 > kMaxPackManifestBytes) {
      refusal.entry_too_large = true;
      return std::nullopt;
    }
    if (entries_ > 0) {
      const bool full = entries_ >= kMaxPackEntries;
      const bool manifest_over = manifest_len_ + 1 + len > kMaxPackManifestBytes;
      const bool data_over = used_ + file.size > chunk_size_;
      if (full || manifest_over || data_over) return Step::kCloseThenAdd;
    }
    return Step::kAdd;
  }

  void close() {
    entries_ = 0;
    used_ = 0;
    manifest_len_ = 2;
  }

  // Adds the entry; true when the pack is now exactly full and must be closed at once.
  bool add(const SourceFile& file, const BundleEntry& entry) {
    manifest_len_ += entry_json_length(entry) + (entries_ > 0 ? 1 : 0);
    ++entries_;
    used_ += file.size;
    return used_ == chunk_size_;
  }

  std::size_t entries() const { return entries_; }

 private:
  const std::uint64_t chunk_size_;
  std::size_t entries_ = 0;
  std::uint64_t used_ = 0;
  std::size_t manifest_len_ = 2;  // "[]"
};

}  // namespace

DirectPackPlan plan_direct_pack(const std::vector<SourceFile>& files, std::uint64_t chunk_size) {
  if (files.empty() || chunk_size == 0) return DirectPackPlan{false, 0};
  Packer packer(chunk_size);
  std::uint32_t count = 0;
  auto close_pack = [&] {
    packer.close();
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  };
  for (const SourceFile& f : files) {
    BundleEntry entry{f.bundle_path, f.size};
    Packer::Refusal refusal;
    auto step = packer.consider(f, entry, refusal);
    if (!step) return DirectPackPlan{false, 0};
    if (*step == Packer::Step::kCloseThenAdd) close_pack();
    if (packer.add(f, entry)) close_pack();
  }
  if (packer.entries() > 0) close_pack();
  return DirectPackPlan{true, count};
}

Result<bool> pack_manifest_fits(const std::vector<BundleEntry>& entries, const BundleEntry& next) {
  std::vector<BundleEntry> all = entries;
  all.push_back(next);
  return write_bundle_entries(all).size() <= kMaxPackManifestBytes;
}

Result<void> dispatch_pack(ChunkSender& chunks, std::uint32_t& counter, ChunkBuffer& data,
                           std::vector<BundleEntry>& entries) {
  if (data.empty() && entries.empty()) return ok();
  std::string manifest;
  manifest.reserve(128);
  codec::append(manifest, entries);
  if (manifest.size() > kMaxPackManifestBytes) {
    return Error(Errc::kInternal, fmt::format("DirectPack manifest too large ({} bytes, max {})",
                                              manifest.size(), kMaxPackManifestBytes));
  }
  ReadChunk pack{std::move(data), std::move(manifest), counter};
  data = ChunkBuffer();
  entries.clear();
  if (!chunks.send_blocking(std::move(pack))) {
    return Error(Errc::kCancelled, "DirectPack dispatch channel closed");
  }
  ++counter;
  return ok();
}

namespace {

// The buffer of the next pack: one of |buffers| when given (reused memory that a pack fills
// wholly before it is sent), else a new one. Errors (kCancelled): "DirectPack stopped while
// waiting for a buffer" (the pool was closed).
Result<ChunkBuffer> next_pack_buffer(const std::shared_ptr<ChunkBufferPool>& buffers,
                                     std::uint64_t chunk_size) {
  if (!buffers) return ChunkBuffer(static_cast<std::size_t>(chunk_size));
  std::optional<ChunkBuffer> taken = buffers->take();
  if (!taken) return Error(Errc::kCancelled, "DirectPack stopped while waiting for a buffer");
  return std::move(*taken);
}

// The reader's refusal of a file the packing rule cannot take.
Error pack_refusal(const SourceFile& f, const Packer::Refusal& refusal) {
  if (refusal.too_large) {
    return Error(Errc::kInvalidInput, fmt::format("File {} is larger than DirectPack chunk size",
                                                  f.source_path.string()));
  }
  return Error(Errc::kInvalidInput, fmt::format("DirectPack manifest entry for {} exceeds {} bytes",
                                                f.bundle_path, kMaxPackManifestBytes));
}

// Reads the |f.size| bytes of |f| into |data| at |at| (the bytes there already in its length),
// then proves the file ends there and was not modified meanwhile.
Result<void> read_packed_file(const SourceFile& f, ChunkBuffer& data, std::size_t at) {
  const std::string path = f.source_path.string();
  auto file = open_source_file(f);
  if (!file)
    return Error(file.error().code,
                 fmt::format("Failed to open {}: {}", path, file.error().message));
  auto before = file->status();
  std::size_t got = 0;
  while (got < f.size) {
    auto n = file->read(
        std::span<std::uint8_t>(data.data() + at + got, static_cast<std::size_t>(f.size) - got));
    if (!n) {
      return Error(Errc::kIo, fmt::format("[DirectPack] failed to read {} bytes from {}: {}",
                                          f.size, path, n.error().message));
    }
    if (*n == 0) {
      return Error(
          Errc::kIo,
          fmt::format("[DirectPack] failed to read {} bytes from {}: failed to fill whole buffer",
                      f.size, path));
    }
    got += *n;
  }
  std::uint8_t extra[1];
  auto more = file->read(extra);
  if (!more) {
    return Error(Errc::kIo, fmt::format("[DirectPack] failed to verify EOF for {}: {}", path,
                                        more.error().message));
  }
  if (*more != 0) {
    return Error(
        Errc::kCorrupt,
        fmt::format("[DirectPack] file changed during transfer: {} (expected {} bytes, read more)",
                    path, f.size));
  }
  auto after = file->status();
  if (!before || !after || detail::changed_while_read(*before, *after)) {
    return Error(
        Errc::kCorrupt,
        fmt::format("[DirectPack] file changed during transfer: {} (modified while it was read)",
                    path));
  }
  file->close();
  return ok();
}

Result<std::string> direct_pack_read(const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                     ChunkSender& chunks, std::uint32_t& counter,
                                     const std::shared_ptr<ChunkBufferPool>& buffers) {
  ContentHasher hasher;
  std::vector<BundleEntry> entries;
  Result<ChunkBuffer> first = next_pack_buffer(buffers, chunk_size);
  if (!first) return std::move(first).error();
  ChunkBuffer data = std::move(*first);
  Packer packer(chunk_size);
  auto close_pack = [&]() -> Result<void> {
    EP_TRY(dispatch_pack(chunks, counter, data, entries));
    Result<ChunkBuffer> next = next_pack_buffer(buffers, chunk_size);
    if (!next) return std::move(next).error();
    data = std::move(*next);
    packer.close();
    return ok();
  };
  for (const SourceFile& f : files) {
    BundleEntry entry{f.bundle_path, f.size};
    Packer::Refusal refusal;
    auto step = packer.consider(f, entry, refusal);
    if (!step) return pack_refusal(f, refusal);
    if (*step == Packer::Step::kCloseThenAdd) EP_TRY(close_pack());
    const bool full = packer.add(f, entry);
    entries.push_back(entry);
    const std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(f.size));
    EP_TRY(read_packed_file(f, data, at));
    hasher.update_by_size(
        std::span<const std::uint8_t>(data.data() + at, static_cast<std::size_t>(f.size)));
    if (full) EP_TRY(close_pack());
  }
  EP_TRY(dispatch_pack(chunks, counter, data, entries));
  return hasher.finish();
}

}  // namespace

Result<ReadChunk> read_pack_again(const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                  std::uint32_t index, ChunkBuffer reuse) {
  // The packing rule replayed over the list without reading: the files of pack |index|.
  Packer packer(chunk_size);
  std::uint32_t pack = 0;
  std::vector<BundleEntry> entries;
  std::vector<const SourceFile*> members;
  std::uint64_t length = 0;
  for (const SourceFile& f : files) {
    BundleEntry entry{f.bundle_path, f.size};
    Packer::Refusal refusal;
    auto step = packer.consider(f, entry, refusal);
    if (!step) return pack_refusal(f, refusal);
    if (*step == Packer::Step::kCloseThenAdd) {
      if (pack == index) break;
      packer.close();
      ++pack;
    }
    const bool full = packer.add(f, entry);
    if (pack == index) {
      entries.push_back(std::move(entry));
      members.push_back(&f);
      length += f.size;
    }
    if (full) {
      if (pack == index) break;
      packer.close();
      ++pack;
    }
  }
  if (entries.empty()) {
    return Error(Errc::kIo, fmt::format("[DirectPack] there is no pack {}", index));
  }
  ChunkBuffer data = reuse.capacity() >= length + kChunkSpareCapacity
                         ? std::move(reuse)
                         : ChunkBuffer(static_cast<std::size_t>(length));
  data.set_fill(nullptr);
  data.resize(0);
  for (const SourceFile* f : members) {
    const std::size_t at = data.size();
    data.resize(at + static_cast<std::size_t>(f->size));
    EP_TRY(read_packed_file(*f, data, at));
  }
  std::string manifest;
  codec::append(manifest, entries);
  return ReadChunk{std::move(data), std::move(manifest), index};
}

ThreadGroup start_direct_pack_reader(std::vector<SourceFile> files, std::uint32_t first_index,
                                     std::uint64_t chunk_size, ChunkSender chunks,
                                     ChecksumSender checksum,
                                     std::shared_ptr<ChunkBufferPool> buffers) {
  ThreadGroup threads;
  threads.on_stop(chunks.stopper());
  // A wait for a buffer that the send's other stages still hold ends when the read is stopped.
  if (buffers) threads.on_stop([buffers] { buffers->close(); });
  // Shared so that the error can still be sent here when the thread does not start.
  auto sum = std::make_shared<ChecksumSender>(std::move(checksum));
  auto job = [files = std::move(files), first_index, chunk_size, chunks = std::move(chunks), sum,
              buffers = std::move(buffers)](std::stop_token) mutable {
    std::uint32_t counter = first_index;
    Result<std::string> result = direct_pack_read(files, chunk_size, chunks, counter, buffers);
    if (!result) EP_LOG_ERROR(kBulkTarget, "[DirectPack] {}", result.error().message);
    sum->send(std::move(result));
    EP_LOG_INFO(kBulkTarget, "[DirectPack] Done: {} chunks (start={})", counter - first_index,
                first_index);
    chunks.close();
  };
  if (auto started = threads.start("direct pack reader", std::move(job)); !started) {
    sum->send(Error(Errc::kInternal, fmt::format("[DirectPack] {}", started.error().message)));
  }
  return threads;
}

}  // namespace tarnbeck::transfer
