// OVERVIEW: the per-chunk steps of the sync shuttle's sealed chunks. A chunk is named by its
// chunk id (64 lower-case hex characters of the BLAKE3 digest of its uncompressed content), is
// stored zstd-compressed when the shuttle's policy chose so, and is always stored as a sealed
// blob with a random nonce under the pair's key. It travels as an object of its own or inside a
// micro-pack body at the slice its pack record gives.
//
// The checks always run in this order: range, authentication, decompression (at most 16 MiB of
// output), hash; a chunk whose tag verifies is still refused when its content does not match
// its id. Every error is an Error (kCorrupt; kInternal for a sealing failure) whose message is
// the text given below. All functions are plain functions of their inputs: any number of
// threads may open chunks of one pack at once. Run them off the asynchronous threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/parallel_for.h"
#include "core/base/result.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::crypto {

inline constexpr std::size_t kChunkDecompressLimit = 16'777'216;

// Decompresses zstd data producing at most |limit| bytes (never more than limit + 1 internally).
// Errors: "zstd decompression failed: <decoder error>", "decompressed payload exceeds the
// <limit> byte limit". An output of exactly |limit| bytes passes.
Result<Bytes> check_decompressed_size(std::span<const std::uint8_t> compressed, std::size_t limit);

// |bytes| unchanged when |compressed| is false, else their decompressed content.
// Errors: "decompress chunk <id>: <check_decompressed_size error>".
Result<Bytes> inflate_chunk(Bytes bytes, bool compressed, std::string_view chunk_id);

// Errors: "chunk hash mismatch: expected <id>, got <computed lower-case hex>".
Result<void> verify_chunk_hash(std::string_view chunk_id, std::span<const std::uint8_t> content);

struct SealedChunk {
  Bytes sealed;                  // the sealed blob (28 bytes longer than what was sealed)
  std::uint64_t sealed_len = 0;  // length of the bytes that were sealed
};
// Seals one chunk's stored bytes before it goes into a micro-pack.
// Errors: "encrypt packed chunk <id>: <sealing error>".
Result<SealedChunk> seal_packed_chunk(const Key32& pair_key, std::string_view chunk_id,
                                      std::span<const std::uint8_t> stored);

// The same for the shuttle's packed-chunk record: any record with `chunk_id` (text), `bytes`
// (the stored bytes, replaced by the sealed blob) and `sealed_len` members; the rest of the
// record travels along unchanged.
template <class Record>
Result<Record> seal_packed_chunk(const Key32& pair_key, Record record) {
  auto sealed = seal_packed_chunk(pair_key, record.chunk_id, record.bytes);
  if (!sealed) return std::move(sealed).error();
  record.bytes = std::move(sealed->sealed);
  record.sealed_len = sealed->sealed_len;
  return record;
}

struct OpenedChunk {
  std::string chunk_id;
  Bytes content;
};

// Where one chunk lies in a pack body.
struct PackSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Takes one chunk out of a fetched micro-pack: |slice| is the chunk's entry in the pack's slice
// map (nothing when absent). Errors, in check order: "micro-pack <pack> missing chunk <id>",
// "micro-pack range overflow", "micro-pack <pack> slice out of bounds for <id>",
// "decrypt packed chunk <id>: <sealing error>", then inflate_chunk's and verify_chunk_hash's.
Result<OpenedChunk> open_packed_chunk(std::string_view pack_id, std::optional<PackSlice> slice,
                                      std::span<const std::uint8_t> body, const Key32& pair_key,
                                      bool compressed, std::string_view chunk_id);

// The same over the pack record's members: |slices| maps chunk id to a record with `offset` and
// `length`; |compressed_ids| is any set of chunk ids with contains().
template <class SliceMap, class IdSet>
requires requires(const SliceMap& m, const IdSet& s, const std::string& k) {
  m.find(k)->second.offset;
  s.contains(k);
}
Result<OpenedChunk> open_packed_chunk(std::string_view pack_id, const SliceMap& slices,
                                      std::span<const std::uint8_t> body, const Key32& pair_key,
                                      const IdSet& compressed_ids, const std::string& chunk_id) {
  std::optional<PackSlice> slice;
  if (auto it = slices.find(chunk_id); it != slices.end()) {
    slice = PackSlice{it->second.offset, it->second.length};
  }
  return open_packed_chunk(pack_id, slice, body, pair_key, compressed_ids.contains(chunk_id),
                           chunk_id);
}

// Opens a chunk fetched as an object of its own; the fetched body is released before return.
// Errors: "decrypt chunk <id>: <sealing error>", then inflate_chunk's and verify_chunk_hash's.
Result<Bytes> decode_chunk_object(std::string_view chunk_id, Bytes body, const Key32& pair_key,
                                  bool compressed);
// The same for a body as the download gave it, opened from its own storage (no copy first).
Result<Bytes> decode_chunk_object(std::string_view chunk_id, std::string body,
                                  const Key32& pair_key, bool compressed);

// Runs |job(i)| (returning Result<T>) for i in [0, count) on up to |threads| worker threads.
// The first failure stops the batch: jobs not yet started are skipped, results already made
// are discarded, and the failure recorded first is returned. Blocks the calling thread.
template <class T, class Job>
Result<std::vector<T>> run_chunk_batch(std::size_t count, unsigned threads, Job job) {
  std::vector<std::optional<T>> results(count);
  std::atomic<bool> stop{false};
  std::optional<Error> first_error;
  std::atomic_flag error_taken = ATOMIC_FLAG_INIT;
  for_each_index_on_threads(count, threads, [&](std::size_t i) {
    if (stop.load(std::memory_order_acquire)) return;
    Result<T> r = job(i);
    if (!r) {
      if (!error_taken.test_and_set()) first_error = std::move(r).error();
      stop.store(true, std::memory_order_release);
      return;
    }
    results[i] = std::move(*r);
  });
  if (first_error) return std::move(*first_error);
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace tarnbeck::crypto
