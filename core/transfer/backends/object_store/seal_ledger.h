// OVERVIEW: SealLedger, the record of what one content key of an object-store send has sealed.
//
// A sealed chunk uses the counters chunk index x frames per chunk + frame number, so the
// counters a chunk takes depend on the chunk size and the frame size, and AES-GCM under one
// (key, counter) pair with two different plaintexts gives both away. The ledger therefore binds
// the key, before the first frame of a chunk is sealed, to one chunk size, one frame size and the
// plaintext digest of every chunk it seals; any later chunk that would take the same counters
// with other bytes, or the same key with another geometry, is refused.
//
// Where the key is journaled (the transfer's sealing-key journal, a JSON object holding
// "fileKeyHex"), the ledger is kept durably in that same file under the member "sealedChunks",
// which readers of the journal that do not know it ignore:
//
//   "sealedChunks": {
//     "chunkSize": 16777216,          (null until the first chunk is bound)
//     "frameSize": 1048576,           (null until the first chunk is bound)
//     "digests": { "0": "<64 hex>", "1": "<64 hex>" }
//   }
//
// Every other member of the file is kept as it is, in its order. A key that no journal holds can
// never be handed to another backend, so its ledger lives in memory only. A key read back from a
// journal that has no such member (written before the ledger existed, or since removed) may have
// sealed anything: nothing more is sealed under it.
//
// A chunk's digest is chunk_print_digest over the BLAKE3 digests of its frames, so the sealer can
// check every frame against the bound chunk before sealing it.
//
// Thread-safety: every member may be called concurrently; journal writes are serialised.
// claim() does blocking file work: call it on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/blake3_hasher.h"
#include "core/base/result.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::transfer {

// The journal that holds a sealed send's key.
struct SealKeyJournal {
  std::filesystem::path path;  // the transfer's sealing-key journal file
  // True when the key was made for this send and written to the journal just before; false when
  // it was read back from the journal of an earlier run.
  bool key_is_new = false;
};

// The digest a chunk is bound by: BLAKE3 over its frames' BLAKE3 digests in order, hex.
std::string chunk_print_digest(std::span<const Blake3Digest> frame_digests);

class SealLedger {
 public:
  SealLedger(const crypto::Key32& key, std::optional<SealKeyJournal> journal);
  ~SealLedger();
  SealLedger(const SealLedger&) = delete;
  SealLedger& operator=(const SealLedger&) = delete;

  // Binds chunk |index| of |chunk_size| and |frame_size| to |digest| unless it is bound already,
  // durably when the key is journaled (the journal is written before this returns). Binding the
  // same chunk to the same digest again is allowed.
  // Errors:
  //   kInvalidInput  the key may not seal these bytes: another chunk or frame size than the
  //                  chunks already bound, another digest for this chunk, or a journaled key
  //                  whose earlier use is not known
  //   kIo            the binding could not be recorded (nothing may be sealed then)
  Result<void> claim(std::uint32_t chunk_size, std::uint32_t frame_size, std::uint32_t index,
                     const std::string& digest);

 private:
  enum class Mode { kUnopened, kMemory, kJournal, kUnknownUse };

  void open_locked();
  Result<void> persist_locked();

  std::mutex mu_;
  crypto::Key32 key_;
  std::optional<SealKeyJournal> journal_;
  Mode mode_ = Mode::kUnopened;
  std::string unknown_use_reason_;
  std::optional<std::uint32_t> chunk_size_;
  std::optional<std::uint32_t> frame_size_;
  std::map<std::uint32_t, std::string> digests_;
};

}  // namespace tarnbeck::transfer
