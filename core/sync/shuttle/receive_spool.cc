/*
 * Stages received chunks on disk and builds files from them. A spool directory is made first,
 * chunks or whole micro-packs are written into it, and the slices that come back are later given
 * to the copy routine, which appends their bytes to an output file and feeds a running hash. The
 * other functions serve resuming: a fingerprint goes into a temporary file's name, a partly
 * written file is hashed again, and a leftover one is removed. Slices hold a path and no open
 * handle, so they can be read only while the spool object lives.
 */
#include "core/sync/shuttle/receive_spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/utf8.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::shuttle {
namespace fs = std::filesystem;
namespace {

// Upper bound of one read, 1 MiB, so the buffer stays small however long a slice or file is.
constexpr std::size_t kCopyBlock = 1'048'576;

std::string random_tag() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> raw{};
  crypto::fill_random(raw);
  std::string out;
  for (auto b : raw) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// Shifting fixes the byte order, so the hash does not depend on the host: 258 goes in as 2, 1 and
// six zero bytes.
void append_le64(Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// Compares whole components, so /data/ab is not within /data/a, which a plain text prefix test
// would accept. A path equal to the root fails too, since a component must be left over at the
// end. The test is purely lexical: it resolves neither links nor dot-dot parts.
bool lies_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

}  // namespace

Result<ChunkSpool> ChunkSpool::create_chunk_staging_dir(const fs::path& root) {
  auto fail = [&](Error e) {
    return std::move(e).wrap("create shuttle chunk spool under " + root.string());
  };
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return fail(std::move(root_dir).error());
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}{}{}", kSpoolPrefix, random_tag(), kTempSuffix);
    auto made = root_dir->make_dir(name, 0700);
    if (!made) {
      // A name clash draws a new tag. Attempts 0 to 7 may go round again, so a ninth clash in a
      // row is returned like any other error.
      if (platform::is_already_exists(made.error()) && attempt < 8) continue;
      return fail(std::move(made).error());
    }
    auto dir = root_dir->open_dir(name);
    if (!dir) return fail(std::move(dir).error());
    fs::path path = root / name;
    return ChunkSpool(std::move(*root_dir), std::move(*dir), std::move(name), std::move(path));
  }
}

ChunkSpool::ChunkSpool(ChunkSpool&& other) noexcept
    : root_(std::move(other.root_)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  // A moved-from string has an unspecified value, so it is emptied here: the destructor takes an
  // empty name to mean that there is nothing to remove, and the tree must go only with its new
  // owner.
  other.name_.clear();
}

ChunkSpool::~ChunkSpool() {
  if (!name_.empty() && root_.is_open()) (void)root_.remove_tree(name_);
}

Result<CachedSlice> ChunkSpool::write(std::string_view name,
                                      std::span<const std::uint8_t> data) const {
  EP_ASSIGN_OR_RETURN(auto slices, write_pieces(name, {data}, "cached shuttle chunk", true));
  // One piece went in, so there is one slice even for empty data.
  return slices.front();
}

std::string pack_cache_name(std::string_view pack_id) {
  // Hashing gives a name of fixed length without slashes, whatever characters the pack id holds.
  return fmt::format("pack-{}.cache", blake3_hex(blake3(pack_id)));
}

Result<std::vector<CachedSlice>> ChunkSpool::spool_micro_pack(
    std::string_view pack_id, const std::vector<std::span<const std::uint8_t>>& pieces) const {
  return write_pieces(pack_cache_name(pack_id), pieces, "micro-pack cache", true);
}

Result<std::vector<CachedSlice>> ChunkSpool::write_pieces(
    std::string_view name, const std::vector<std::span<const std::uint8_t>>& pieces,
    std::string_view what, bool rewrite) const {
  const fs::path path = path_ / std::string(name);
  auto file = dir_.create_file(name, 0600);
  if (!file && rewrite && platform::is_already_exists(file.error())) {
    // Spooled before in this run: written again from its start (never through a link).
    file = dir_.open_file_for_update(name);
    if (file) {
      // Without the cut, a shorter second write would leave the old tail behind. A failed cut
      // replaces the file with its error, so the single check below reports it.
      if (auto cut = file->truncate(0); !cut) file = std::move(cut).error();
    }
  }
  if (!file) return std::move(file).error().wrap(fmt::format("create {} {}", what, path.string()));
  std::vector<CachedSlice> out;
  std::uint64_t offset = 0;
  for (const auto& piece : pieces) {
    if (auto w = file->write_all(piece); !w) {
      return std::move(w).error().wrap(fmt::format("write {} {}", what, path.string()));
    }
    // Pieces of 5, 0 and 3 bytes get offsets 0, 5 and 5. An empty piece still gets a slice, so
    // slices and pieces match by index.
    out.push_back(CachedSlice{path, offset, piece.size()});
    // Tested by subtraction, because offset plus size could itself wrap.
    if (piece.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
      return Error(Errc::kInvalidInput, "micro-pack plaintext spool offset overflow");
    }
    offset += piece.size();
  }
  return out;
}

Result<std::uint64_t> copy_cached_slice(platform::ConfinedFile& out, const CachedSlice& slice,
                                        std::string_view chunk_id, const fs::path& tmp_path,
                                        Blake3Hasher& hasher) {
  const std::string shown = slice.path.string();
  auto open = [&]() -> Result<platform::ConfinedFile> {
    EP_ASSIGN_OR_RETURN(auto dir, platform::ConfinedDir::open(slice.path.parent_path()));
    return dir.open_file(slice.path.filename().string());
  };
  auto in = open();
  if (!in) {
    return std::move(in).error().wrap(
        fmt::format("open cached shuttle chunk {} at {}", chunk_id, shown));
  }
  if (auto s = in->seek(slice.offset); !s) {
    return std::move(s).error().wrap(
        fmt::format("seek cached shuttle chunk {} to {} in {}", chunk_id, slice.offset, shown));
  }
  // Placed after the open and the seek, so a missing cache file is an error even for an empty
  // slice.
  if (slice.length == 0) return std::uint64_t{0};
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(slice.length, kCopyBlock)));
  std::uint64_t copied = 0;
  while (copied < slice.length) {
    // Capping at what is left keeps the read out of the next chunk in a micro-pack. With full
    // reads, 2,500,000 bytes go as 1,048,576, 1,048,576 and 402,848.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), slice.length - copied));
    auto n = in->read(std::span(buf.data(), want));
    if (!n) {
      return std::move(n).error().wrap(
          fmt::format("read cached shuttle chunk {} from {}", chunk_id, shown));
    }
    // A read of zero bytes is the end of the file; without this exit the loop would never finish.
    if (*n == 0) {
      return Error(Errc::kCorrupt,
                   fmt::format("cached shuttle chunk {} truncated at {} of {} bytes in {}",
                               chunk_id, copied, slice.length, shown));
    }
    const std::span<const std::uint8_t> got(buf.data(), *n);
    if (auto w = out.write_all(got); !w) {
      return std::move(w).error().wrap(
          fmt::format("copy cached shuttle chunk {} into {}", chunk_id, tmp_path.string()));
    }
    // Hashed only once the write succeeded, so the hash never runs ahead of the output. After an
    // error both keep the blocks already taken.
    hasher.update(got);
    copied += *n;
  }
  return slice.length;
}

std::string file_fingerprint(std::uint64_t version, std::string_view path, std::uint64_t size,
                             const std::vector<std::string>& chunks) {
  // The order of these updates is part of the result: changing it gives the same file another
  // fingerprint, and so another temporary name.
  Blake3Hasher h;
  append_le64(h, version);
  h.update(path);
  append_le64(h, size);
  for (const auto& c : chunks) h.update(c);
  return blake3_hex(h.finalize());
}

Result<std::string> temp_name_for(std::string_view name, std::string_view fingerprint,
                                  const fs::path& destination) {
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name) ||
      name.find('/') != std::string_view::npos) {
    return Error(Errc::kInvalidInput, "invalid destination file name for " + destination.string());
  }
  // For a.txt and a fingerprint starting 0123456789abcdef this gives
  // .a.txt.tarnbeck-sync-0123456789ab.tarnbeck-tmp.
  return fmt::format(".{}{}{}{}", name, kTempMarker, fingerprint.substr(0, 12), kTempSuffix);
}

// The chunk spool's directory has the same ending but not the marker, so it does not match.
bool is_receive_temp_name(std::string_view name) {
  return name.find(kTempMarker) != std::string_view::npos && name.ends_with(kTempSuffix);
}

Result<Blake3Hasher> hash_checkpointed_prefix(platform::ConfinedFile& file,
                                              std::uint64_t bytes_written, const fs::path& path) {
  EP_ASSIGN_OR_RETURN(auto info, file.status());
  if (info.size != bytes_written) {
    return Error(Errc::kCorrupt, "checkpoint length mismatch for " + path.string());
  }
  EP_TRY(file.seek(0));
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buf(kCopyBlock);
  std::uint64_t total = 0;
  // Reads to the end of the file, not just to bytes_written, so growth since the size check shows
  // up in the total.
  for (;;) {
    EP_ASSIGN_OR_RETURN(std::size_t n, file.read(buf));
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), n));
    total += n;
  }
  if (total != bytes_written) return Error(Errc::kCorrupt, "checkpoint changed while hashing");
  // Handed back unfinalized, so the caller can go on feeding the bytes that follow the prefix.
  return hasher;
}

void remove_stale_temp_file(const fs::path& root, std::string_view recorded_root,
                            std::string_view tmp_path) {
  const fs::path recorded(recorded_root);
  if (!std::equal(recorded.begin(), recorded.end(), root.begin(), root.end())) return;
  const fs::path tmp(tmp_path);
  const std::string name = tmp.filename().string();
  if (!is_valid_utf8(name) || name.size() < 13 || !is_receive_temp_name(name)) return;
  // Needed beside the component test: /data/../x begins with the components of /data, yet
  // normalizes to /x. A path that is not already in normal form is skipped, not repaired.
  const fs::path normal = tmp.lexically_normal();
  if (normal != tmp || !lies_within(root, tmp)) return;
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return;
  // For /data/sub/f under /data this opens sub through the root's handle; the file is then removed
  // by its bare name there.
  auto parent = root_dir->open_dir(tmp.parent_path().lexically_relative(root));
  if (!parent) return;
  (void)parent->remove_file(name);
}

}  // namespace tarnbeck::shuttle
