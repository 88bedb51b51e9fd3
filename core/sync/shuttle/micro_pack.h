// OVERVIEW: micro-packs, the objects in which the shuttle stores many small chunks at once. A
// pack is the chunks' stored bytes, each sealed on its own with the pair key (nonce, ciphertext,
// tag: 28 bytes more than the stored bytes), back to back in hand-over order, with no header
// or index; its id is the BLAKE3 hex of the whole object, its slices map each chunk id to the
// (offset, length) of its sealed entry. A built pack is written to an upload spool file so its
// memory is freed before the upload.
//
// Spool layout under the configuration directory: "sync-pack-spool/" (0700, permanent), one
// "run-XXXXXX" directory per sender run (removed with the run; leftovers of killed runs removed
// by a later run once a day old), one ".tmpXXXXXX" file (0600, created exclusively) per pack,
// removed when its SpooledMicroPack goes.
//
// Building seals on worker threads and spooling writes files: call these on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

struct MicroPackEntry {
  std::string chunk_id;
  Bytes stored;  // the chunk as stored: compressed or not
};

struct MicroPack {
  std::string pack_id;
  std::shared_ptr<const Bytes> bytes;
  std::uint64_t size = 0;
  std::map<std::string, CasPackSlice> slices;
  std::uint64_t stored_bytes = 0;
  std::uint64_t entry_count = 0;
};

// A pack whose object lies in a spool file; the file is removed when this goes.
class SpooledMicroPack {
 public:
  SpooledMicroPack(std::string pack_id, std::filesystem::path path, std::uint64_t size,
                   std::map<std::string, CasPackSlice> slices, std::uint64_t stored_bytes,
                   std::uint64_t entry_count);
  ~SpooledMicroPack();
  SpooledMicroPack(SpooledMicroPack&& other) noexcept;
  SpooledMicroPack& operator=(SpooledMicroPack&&) = delete;
  SpooledMicroPack(const SpooledMicroPack&) = delete;

  const std::string& pack_id() const { return pack_id_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  const std::map<std::string, CasPackSlice>& slices() const { return slices_; }
  std::uint64_t stored_bytes() const { return stored_bytes_; }
  std::uint64_t entry_count() const { return entry_count_; }
  CasPack to_cas_pack() const { return CasPack{size_, slices_}; }

 private:
  std::string pack_id_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::map<std::string, CasPackSlice> slices_;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t entry_count_ = 0;
};

// Seals every entry (in parallel) and lays them out in entry order. Errors: "cannot build an
// empty micro-pack", "encrypt packed chunk <id>: <error>", "micro-pack exceeds 33554432 bytes",
// "duplicate chunk <id> in micro-pack".
Result<MicroPack> build_micro_pack(std::vector<MicroPackEntry> entries, const crypto::Key32& key);

// Writes the object to a new spool file in |run_dir|. |spool_permit| is the pair share the
// caller reserved for it. Errors: "micro-pack spool permit <n> smaller than body <size>",
// "create micro-pack upload spool in <dir>" and "write micro-pack upload spool for <id>" over
// the I/O error (a half-written file is removed).
Result<SpooledMicroPack> write_upload_spool(MicroPack pack, const std::filesystem::path& run_dir,
                                            std::uint64_t spool_permit);

// build_micro_pack then write_upload_spool, sampling each step's time.
Result<SpooledMicroPack> build_and_spool_micro_pack(std::vector<MicroPackEntry> entries,
                                                    const std::filesystem::path& run_dir,
                                                    std::uint64_t spool_permit,
                                                    const crypto::Key32& key,
                                                    LatencySamples& build_samples,
                                                    LatencySamples& spool_samples);

// One run's spool directory; removed with its contents when this goes.
class SpoolRunDir {
 public:
  explicit SpoolRunDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~SpoolRunDir();
  SpoolRunDir(SpoolRunDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SpoolRunDir& operator=(SpoolRunDir&&) = delete;
  SpoolRunDir(const SpoolRunDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr std::chrono::seconds kStaleSpoolAge{86'400};

// Creates "<config_dir>/sync-pack-spool" (0700), removes "run-" directories (not links, not
// other kinds) last modified at least a day before |now|, then makes this run's directory.
// Clean-up failures log one warning "[Shuttle] stale micro-pack spool cleanup failed: <error>"
// and end the scan; a complete scan that removed some logs "[Shuttle] removed <n> stale
// micro-pack upload spool(s)". Errors: "create micro-pack spool root <root>", "create micro-pack
// upload spool under <root>", each over the I/O error.
Result<SpoolRunDir> prepare_spool_run_dir(const std::filesystem::path& config_dir,
                                          std::chrono::system_clock::time_point now);

}  // namespace tarnbeck::shuttle
