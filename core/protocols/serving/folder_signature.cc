/*
 * Walks a folder tree depth first, turns each entry that is not a link into one line of text, and
 * hashes the sorted lines behind a header of totals. One Walk object is shared by the whole
 * recursion and gathers lines, totals and the first exceeded cap. An exceeded cap stops every
 * level and is returned as the error, whereas a folder that cannot be listed or opened just adds
 * nothing from below it.
 */
#include "core/protocols/serving/folder_signature.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/base/blake3_hasher.h"
#include "core/base/utf8.h"
#include "platform/confined_dir.h"

namespace tarnbeck::protocols {
namespace {

using platform::ConfinedDir;
using platform::EntryType;

// Nanoseconds since the epoch as signed decimal text.
std::string mtime_text(std::int64_t sec, std::uint32_t nsec) {
  // 64 bits would overflow for times past the year 2262. The nanoseconds always count forward, so
  // -1 s with 500000000 ns gives -500000000.
  __int128 ns = static_cast<__int128>(sec) * 1000000000 + nsec;
  bool negative = ns < 0;
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-ns) : ns;
  std::string digits;
  // Runs at least once, so zero gives "0". Digits arrive last first, which is why the sign is
  // appended at the end and the whole is reversed.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Initialized by position in compute_folder_signature, so the field order matters; |limits| must
// outlive the walk.
struct Walk {
  const FolderSignatureLimits& limits;
  std::vector<std::string> lines;
  std::uint64_t line_bytes = 0;
  FolderSignature sig;
  std::optional<Error> failure;

  void visit(const ConfinedDir& dir, const std::string& prefix) {
    auto entries = dir.list();
    if (!entries) return;
    for (const platform::DirEntry& e : *entries) {
      // Also catches a failure set by the recursive call for the previous entry, which unwinds all
      // levels.
      if (failure) return;
      if (e.info.type == EntryType::kSymlink) continue;
      // Checked before adding: with a cap of 2 the third entry fails. Directories count, skipped
      // links do not.
      if (lines.size() >= limits.max_entries) {
        failure = Error(Errc::kUnavailable, "folder signature skipped: file count exceeds cap (" +
                                                std::to_string(limits.max_entries) + ")");
        return;
      }
      std::string rel = prefix.empty() ? utf8_lossy(e.name) : prefix + "/" + utf8_lossy(e.name);
      bool is_dir = e.info.type == EntryType::kDirectory;
      std::uint64_t size = is_dir ? 0 : e.info.size;
      std::string line = std::string(is_dir ? "dir" : "file") + ":" + rel + ":" +
                         std::to_string(size) + ":" +
                         mtime_text(e.info.mtime_sec, e.info.mtime_nsec);
      std::uint64_t total = 0;
      // Saturates, because a wrapped sum would be small and pass under the cap.
      if (__builtin_add_overflow(line_bytes, line.size(), &total)) total = UINT64_MAX;
      line_bytes = total;
      if (line_bytes > limits.max_line_bytes) {
        failure =
            Error(Errc::kUnavailable, "folder signature skipped: metadata input exceeds cap (" +
                                          std::to_string(limits.max_line_bytes) + " bytes)");
        return;
      }
      lines.push_back(std::move(line));
      if (!is_dir) {
        ++sig.file_count;
        sig.total_size += size;
        std::uint64_t secs =
            e.info.mtime_sec > 0 ? static_cast<std::uint64_t>(e.info.mtime_sec) : 0;
        sig.max_mtime = std::max(sig.max_mtime, secs);
      } else {
        // Opens by the raw name, since the lossy text in |rel| may not match the name on disk. If
        // opening fails, the directory's own line stays.
        auto child = dir.open_dir(e.name);
        if (child) visit(*child, rel);
      }
    }
  }
};

}  // namespace

Result<FolderSignature> compute_folder_signature(
    const std::filesystem::path& root, const FolderSignatureLimits& limits,
    std::shared_ptr<const platform::AccountAccess> reader) {
  Walk walk{limits, {}, 0, {}, std::nullopt};
  // The root itself may be reached through a link; nothing below it is.
  auto canonical = platform::canonical_path(root);
  if (canonical) {
    auto dir = ConfinedDir::open(*canonical);
    if (dir) {
      // Must precede the walk, so that the first listing is already limited to what the account
      // could read.
      dir->read_as(std::move(reader));
      walk.visit(*dir, "");
    }
  }
  if (walk.failure) return std::move(*walk.failure);
  // Makes the digest independent of the order in which folders are listed.
  std::sort(walk.lines.begin(), walk.lines.end());
  std::string text = "count:" + std::to_string(walk.sig.file_count) +
                     ",size:" + std::to_string(walk.sig.total_size) +
                     ",mtime:" + std::to_string(walk.sig.max_mtime) + ",files:";
  for (std::size_t i = 0; i < walk.lines.size(); ++i) {
    if (i != 0) text += '|';
    text += walk.lines[i];
  }
  walk.sig.signature = blake3_hex(blake3(text));
  return std::move(walk.sig);
}

}  // namespace tarnbeck::protocols
