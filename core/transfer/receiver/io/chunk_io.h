// OVERVIEW: writing received chunks in place with positioned writes, recording them, the byte
// and chunk figures derived from that record, the frontier hash of the contiguous received
// prefix, the final checksum, and the periodic progress record.
//
// Every function that touches the temporary file blocks: run it as a job on the blocking pool,
// never on an asynchronous worker. Jobs of one transfer may run in parallel.
//
// A chunk's bytes are fixed once it is recorded: apply_chunk_job claims a chunk before writing it,
// so a second copy arriving while the first is written, or after it was recorded (and maybe
// already hashed into the frontier), writes nothing. A chunk longer than its range is refused,
// so it cannot spill into a neighbour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_progress.h"
#include "core/crypto/sealing.h"
#include "core/transfer/receiver/io/receive_file.h"

namespace tarnbeck::transfer {

// Largest decompressed chunk: 128 MiB.
inline constexpr std::uint64_t kChunkDecompressLimit = 134'217'728;

// The chunk job: opens |payload| with the transfer key when there is one ("Decryption failed:
// <cause>"), zstd-decompresses it when |compressed| ("Decompression failed: <cause>"), refuses
// bytes longer than the chunk's range ("Chunk <i> is <n> bytes, more than its <e> byte range"),
// claims the chunk, writes it (write_chunk_at), records it (mark_chunk_received) and, when it
// was new, advances the frontier hash without waiting. Returns true when this call recorded
// the chunk; false when it was already recorded or another job holds it (nothing written).
// A failed write releases the claim, so the chunk can be sent again.
// REQUIRES: |index| < state.total_chunks (callers answer "Invalid chunk index" before).
Result<bool> apply_chunk_job(ReceiveFile& state, std::uint32_t index, Bytes payload,
                             bool compressed);

// The frontier hash's state at the start of chunk |index| (in its run |generation|), fed the
// chunk's first |at| plaintext bytes.
struct PrehashedChunk {
  std::uint32_t index = 0;
  std::uint64_t generation = 0;
  std::uint64_t at = 0;
  Blake3Hasher hasher;
};

// One chunk received in pieces, in order (a data-channel frame read as it arrives): the chunk is
// claimed before its first byte is written, each piece is opened (when the transfer has a key)
// and written at its place as it comes, and the chunk is recorded only once the whole payload
// is in and its seal's tag matches. Until then nothing counts it: a writer that is dropped
// unfinished (a cut stream, a failed piece, a tag that does not match) releases the claim, so a
// later copy writes the chunk again. Blocking like apply_chunk_job; one thread at a time.
class StreamedChunkWriter {
 public:
  // Claims chunk |index| of |state| for a payload of |payload_len| bytes as sent (sealed when
  // the transfer has a key). None when the chunk is recorded or another job holds it: that
  // copy is dropped. Errors, nothing claimed: "Invalid chunk index"; "Decryption failed:
  // Invalid data: Encrypted data too short (missing nonce or tag)"; "Chunk <i> is <n> bytes,
  // more than its <e> byte range".
  static Result<std::optional<StreamedChunkWriter>> claim(std::shared_ptr<ReceiveFile> state,
                                                          std::uint32_t index,
                                                          std::uint64_t payload_len);
  StreamedChunkWriter(StreamedChunkWriter&& other) noexcept;
  StreamedChunkWriter& operator=(StreamedChunkWriter&&) = delete;
  ~StreamedChunkWriter();

  // The next |piece| of the payload; its bytes are opened in place. Errors: "Decryption
  // failed: Decryption failed", write_chunk_at's, (kInvalidInput) "Chunk <i> is longer than
  // announced"; after one the writer takes nothing more.
  Result<void> write(std::span<std::uint8_t> piece);
  // After the whole payload: checks the tag, records the chunk and advances the frontier hash
  // (when the chunk's pieces were hashed on from the frontier as they came, from that state,
  // else without waiting, reading the chunk back). True when this call recorded it. Errors:
  // "Decryption failed: Decryption failed" (an altered byte), (kInvalidInput) "Chunk <i> is shorter
  // than announced"; the claim is released.
  Result<bool> finish();

  // Plaintext bytes of the chunk hashed on from the frontier so far (0 while the frontier has
  // not reached the chunk's start).
  std::uint64_t prehashed() const { return prehash_ ? prehash_->at : 0; }

 private:
  StreamedChunkWriter(std::shared_ptr<ReceiveFile> state, std::uint32_t index,
                      std::uint64_t payload_len);
  Error fail(Error e);
  // Feeds the plaintext |bytes| written at |offset| inside the chunk to the chunk's own hash
  // (range_) where there is one. Else to its prehash:
  // once the frontier hash stands at the chunk's start, its state is copied and fed the bytes
  // written before (read back once) and then every piece as it is written. Unauthenticated
  // bytes never reach the frontier itself: the copy replaces it only once the chunk is recorded
  // (finish), and is dropped when the tag fails.
  void prehash(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Writes the plaintext |bytes| at |offset| inside the chunk and feeds them to the prehash;
  // a failed write fails the writer.
  Result<void> write_and_prehash(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  std::shared_ptr<ReceiveFile> state_;
  std::uint32_t index_ = 0;
  std::uint64_t payload_len_ = 0;
  std::uint64_t taken_ = 0;  // payload bytes handed to write
  bool claimed_ = false;     // the claim is this writer's until it records or releases it
  bool failed_ = false;
  std::optional<crypto::SealingCipher> cipher_;
  std::optional<crypto::SealingStream> opening_;
  std::array<std::uint8_t, crypto::kNonceSize> nonce_{};
  std::array<std::uint8_t, crypto::kTagSize> tag_{};
  std::optional<PrehashedChunk> prehash_;
  bool prehash_off_ = false;  // given up for this chunk (a read failed): read back at the end
  // The chunk's own hash, from its pieces, where chunks start at whole BLAKE3 chunks: taken
  // into the frontier when it comes to the chunk, whenever that is.
  std::optional<Blake3RangeHasher> range_;
};

// Writes |bytes| at index * chunk_size + |offset| (a position inside the chunk) with positioned
// writes until all are written. Errors (kIo): "File handle not available" (no open temporary
// file); "seek_write failed at offset <o>" through tag_storage_error; "seek_write wrote 0 bytes
// at offset <o>". Empty |bytes| succeed at once.
Result<void> write_chunk_at(const ReceiveFile& state, std::uint32_t index,
                            std::span<const std::uint8_t> bytes, std::uint64_t offset = 0);

// Records chunk |index| (|bytes| long) as received. Stamps activity; returns false when the
// chunk was recorded before (nothing else changes); else sets its flag, drops its in-flight
// entry and adds |bytes| to bytes_done under the partial_bytes mutex, sets first_data_at when
// unset, adds one to received_count and returns true. A chunk claimed by a job is recorded by
// this call as well (the claimer is the caller), and the requests waiting for it are woken.
bool mark_chunk_received(ReceiveFile& state, std::uint32_t index, std::uint64_t bytes);

// Gives back the claim on chunk |index| unrecorded (its flag becomes kChunkMissing) and wakes
// the requests waiting for it. REQUIRES: the caller holds the claim.
void release_claim(ReceiveFile& state, std::uint32_t index);

// bytes_done plus in-flight bytes (saturating), at most file_size.
std::uint64_t received_bytes(ReceiveFile& state);

// Lowest index not recorded, or total_chunks when all are (also when there are no flags).
std::uint32_t first_missing_chunk(const ReceiveFile& state);

// The bytes of a recorded chunk still in memory, as written at index * chunk_size.
struct FrontierBytes {
  std::uint32_t index = 0;
  std::span<const std::uint8_t> bytes;
};

// Feeds recorded chunks from the frontier onwards into the frontier hash, in pieces of up to
// 4 MiB read back from the temporary file; the chunk of |in_memory| (its whole range) is hashed
// from those bytes instead, and the chunk of |prehashed| (when it covers the chunk's whole range
// and was started from this run of the frontier at that chunk's start) takes its state. Does
// nothing for DirectPack, without a temporary file, or for an empty file. With |wait| false
// returns at once when another thread is hashing. A read failure is logged, drops the hasher,
// and the next call starts again from byte 0.
void advance_frontier_hash(ReceiveFile& state, bool wait,
                           std::optional<FrontierBytes> in_memory = std::nullopt,
                           const PrehashedChunk* prehashed = nullptr);

// The 64 lower-case hex characters of the BLAKE3 digest of the temporary file: finishes the
// frontier hash when it covers the whole file, else reads the open temporary file (temp_path
// when none is open) from the start in 1 MiB reads (stamping activity every GiB and at the
// end). Errors: kIo with the system text.
Result<std::string> compute_final_checksum(ReceiveFile& state);

// The progress record of the periodic progress task ("transferring"), or none when no data
// arrived yet, |verification_started| is true, all chunks are in, or nothing moved since the
// last record that already showed a speed of 0.
std::optional<cloud::KvBody> receive_progress_update(ReceiveFile& state, bool verification_started);

// Milliseconds since the first data arrived; none for a resumed transfer or before any data.
std::optional<std::uint64_t> receive_elapsed_ms(const ReceiveFile& state);

}  // namespace tarnbeck::transfer
