// OVERVIEW: the disk side of a shuttle receive: the run's chunk spool (a temporary directory in
// the destination root caching chunks used more than once and opened micro-packs), the
// temporary sibling each received file is built in, the fingerprint that names it, the
// re-hashing of a partly written temporary file before a resume, and the guarded removal of a
// temporary file a checkpoint left behind.
//
// Everything is created exclusively and never through a link (platform/confined_dir.h).
// Blocking file work; one object is used by one task at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/blake3_hasher.h"
#include "core/base/result.h"
#include "platform/confined_dir.h"

namespace tarnbeck::shuttle {

inline constexpr std::string_view kSpoolPrefix = ".tarnbeck-shuttle-chunks.";
inline constexpr std::string_view kTempMarker = ".tarnbeck-sync-";
inline constexpr std::string_view kTempSuffix = ".tarnbeck-tmp";

// Where a chunk's plaintext lies in the spool.
struct CachedSlice {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const CachedSlice&) const = default;
};

// The name of the micro-pack |pack_id|'s cache file in the chunk spool: "pack-" and the lower-case
// hex BLAKE3 of the pack id's text, then ".cache".
std::string pack_cache_name(std::string_view pack_id);

// The run's chunk spool: ".tarnbeck-shuttle-chunks.<6 letters or digits>.tarnbeck-tmp" in the
// destination root, removed with its content when this goes (a failure to remove is ignored).
class ChunkSpool {
 public:
  // Errors: "create shuttle chunk spool under <root>" over the system error.
  static Result<ChunkSpool> create_chunk_staging_dir(const std::filesystem::path& root);
  ChunkSpool(ChunkSpool&& other) noexcept;
  ChunkSpool& operator=(ChunkSpool&&) = delete;
  ChunkSpool(const ChunkSpool&) = delete;
  ~ChunkSpool();

  const std::filesystem::path& path() const { return path_; }
  // Writes |data| to the file |name| in the spool (created, or emptied when it exists) and
  // returns its slice. Errors: "create cached shuttle chunk <path>", "write cached shuttle
  // chunk <path>" over the system error.
  Result<CachedSlice> write(std::string_view name, std::span<const std::uint8_t> data) const;
  // The chunks of the micro-pack |pack_id| laid back to back in its cache file
  // (pack_cache_name), which a second call for the same pack truncates and writes again; one
  // slice per piece. Errors: "create micro-pack cache <path>", "write micro-pack cache <path>"
  // over the system error; "micro-pack plaintext spool offset overflow".
  Result<std::vector<CachedSlice>> spool_micro_pack(
      std::string_view pack_id, const std::vector<std::span<const std::uint8_t>>& pieces) const;

 private:
  ChunkSpool(platform::ConfinedDir root, platform::ConfinedDir dir, std::string name,
             std::filesystem::path path)
      : root_(std::move(root)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        path_(std::move(path)) {}
  // Writes |pieces| back to back into the new file |name| (with |rewrite|, an existing regular
  // file |name| is truncated and written again); |what| names the file in errors.
  Result<std::vector<CachedSlice>> write_pieces(
      std::string_view name, const std::vector<std::span<const std::uint8_t>>& pieces,
      std::string_view what, bool rewrite = false) const;
  platform::ConfinedDir root_;
  platform::ConfinedDir dir_;
  std::string name_;
  std::filesystem::path path_;
};

// Appends the slice's bytes to |out| and feeds them to |hasher|; returns the length. Errors:
// "open cached shuttle chunk <id> at <path>", "seek cached shuttle chunk <id> to <offset> in
// <path>", "read cached shuttle chunk <id> from <path>", "cached shuttle chunk <id> truncated at
// <copied> of <length> bytes in <path>", "copy cached shuttle chunk <id> into <tmp path>".
Result<std::uint64_t> copy_cached_slice(platform::ConfinedFile& out, const CachedSlice& slice,
                                        std::string_view chunk_id,
                                        const std::filesystem::path& tmp_path,
                                        Blake3Hasher& hasher);

// BLAKE3 hex of: |version| as 8 bytes little-endian, the path's bytes, |size| as 8 bytes
// little-endian, then every chunk id's text.
std::string file_fingerprint(std::uint64_t version, std::string_view path, std::uint64_t size,
                             const std::vector<std::string>& chunks);

// "." + |name| + ".tarnbeck-sync-" + the fingerprint's first 12 characters + ".tarnbeck-tmp".
// Errors: "invalid destination file name for <destination>" when |name| is empty, "." or "..",
// or not UTF-8.
Result<std::string> temp_name_for(std::string_view name, std::string_view fingerprint,
                                  const std::filesystem::path& destination);
// A name that holds ".tarnbeck-sync-" and ends with ".tarnbeck-tmp".
bool is_receive_temp_name(std::string_view name);

// Reads |file| from its start; it must be exactly |bytes_written| long. Errors: "checkpoint
// length mismatch for <path>", "checkpoint changed while hashing", read errors.
Result<Blake3Hasher> hash_checkpointed_prefix(platform::ConfinedFile& file,
                                              std::uint64_t bytes_written,
                                              const std::filesystem::path& path);

// Removes |tmp_path| only when |recorded_root| is |root| (component by component), the file
// lies beneath |root| and its name is a receive temporary name; never through a link. Never
// fails.
void remove_stale_temp_file(const std::filesystem::path& root, std::string_view recorded_root,
                            std::string_view tmp_path);

}  // namespace tarnbeck::shuttle
