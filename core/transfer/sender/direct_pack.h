// OVERVIEW: direct packing: a bundle of small files sent as chunks ("packs") that each hold whole
// files plus a manifest naming them, so the receiver can unpack every pack on its own.
//
// Packing rule (the planner and the reader apply it identically, in list order): a file larger
// than the chunk size cannot be packed; the current pack is closed before a file when it already
// holds 1,024 entries, when its manifest with the new entry would exceed 1 MiB, or when the file
// would not fit into the chunk size; a pack that is exactly full is closed at once. Files of size
// 0 add an entry and no data. A pack's data is its files' contents back to back; its manifest the
// compact JSON array of its BundleEntry records. The checksum of a packed send equals that of the
// same files read as one plain stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/thread_group.h"
#include "core/base/result.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/common/chunk_buffer_pool.h"
#include "core/transfer/common/source_file.h"
#include "core/transfer/sender/read_channels.h"

namespace tarnbeck::transfer {

inline constexpr std::size_t kMaxPackEntries = 1024;
inline constexpr std::size_t kMaxPackManifestBytes = 1048576;

struct DirectPackPlan {
  bool eligible = false;
  std::uint32_t pack_count = 0;  // meaningful only when eligible; saturates at 4,294,967,295
  bool operator==(const DirectPackPlan&) const = default;
};

// Whether |files| can be packed with |chunk_size| and into how many packs. Pure; reads no file.
// An empty list or a chunk size of 0 is not eligible.
DirectPackPlan plan_direct_pack(const std::vector<SourceFile>& files, std::uint64_t chunk_size);

// Whether the manifest of |entries| plus |next| stays within kMaxPackManifestBytes.
// Errors: kInternal "Failed to serialize DirectPack manifest: {cause}".
Result<bool> pack_manifest_fits(const std::vector<BundleEntry>& entries, const BundleEntry& next);

// Hands the pack {|data|, manifest of |entries|, |counter|} to |chunks| (blocking send) and
// increments |counter|; |data| is left empty and |entries| cleared. Nothing happens when both are
// empty. Errors (kInternal, kCancelled): "Failed to serialize DirectPack manifest: {cause}",
// "DirectPack manifest too large ({n} bytes, max 1048576)", "DirectPack dispatch channel closed".
Result<void> dispatch_pack(ChunkSender& chunks, std::uint32_t& counter, ChunkBuffer& data,
                           std::vector<BundleEntry>& entries);

// Reads pack |index| of |files| packed with |chunk_size| again (a data channel connection sends
// a lost stream's packs once more): the files the reader put in it, their bytes as they are now,
// and the same entry list; into |reuse| when it has room for the pack, else into a new buffer.
// Errors: the reader's texts for those files, (kIo) "[DirectPack] there is no pack {index}".
Result<ReadChunk> read_pack_again(const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                  std::uint32_t index, ChunkBuffer reuse);

// Starts DirectPackReader on its own thread (see disk_reader.h for the channel contract). Errors
// sent as the checksum result: "Failed to open {path}: {error}", "[DirectPack] failed to read {n}
// bytes from {path}: {error}", "[DirectPack] failed to verify EOF for {path}: {error}",
// "[DirectPack] file changed during transfer: {path} (expected {n} bytes, read more)",
// "[DirectPack] file changed during transfer: {path} (modified while it was read)",
// "File {path} is larger than DirectPack chunk size", "DirectPack manifest entry for {bundle path}
// exceeds 1048576 bytes", "DirectPack stopped while waiting for a buffer", and the
// dispatch_pack errors. Each pack is read into a buffer of |buffers| when given (so the memory
// of sent packs is reused and the packs on the way stay within the pool), else into a new one.
// The returned group owns the thread.
[[nodiscard]] ThreadGroup start_direct_pack_reader(
    std::vector<SourceFile> files, std::uint32_t first_index, std::uint64_t chunk_size,
    ChunkSender chunks, ChecksumSender checksum,
    std::shared_ptr<ChunkBufferPool> buffers = nullptr);

}  // namespace tarnbeck::transfer
