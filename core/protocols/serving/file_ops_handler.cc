#include "core/protocols/serving/file_ops_handler.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/hex.h"
#include "core/base/log.h"
#include "platform/dir_walker.h"

namespace tarnbeck::protocols {
namespace fs = std::filesystem;
using platform::ConfinedDir;
using platform::ConfinedFile;
using platform::EntryInfo;
using platform::EntryType;

namespace {

constexpr std::size_t kCopyBufferSize = 65536;
// The set-user-ID and set-group-ID bits of a file mode.
constexpr std::uint32_t kSetIdBits = 06000;
constexpr std::string_view kLogTarget = "tarnbeck::protocols";

// A removal after a copy that could not be carried out is logged; the answer stays the copy's.
void log_failed_cleanup(const Result<void>& removed, std::string_view what, std::string_view name) {
  if (!removed) {
    EP_LOG_WARN(kLogTarget, "[FileOps] Could not remove the {} '{}': {}", what, name,
                removed.error().to_string());
  }
}

FileOpsResponse success() {
  FileOpsResponse r;
  r.success = true;
  return r;
}

FileOpsResponse refused(const Error& e) { return file_ops_error_response(e.message); }
FileOpsResponse refused(std::string text) { return file_ops_error_response(std::move(text)); }

// Names that always denote something that exists (the folder itself or its parent).
bool names_existing_entry(std::string_view name) {
  return name.empty() || name == "." || name == "..";
}

// True when |name| exists in |dir| (the entry itself; a dangling link counts).
bool entry_exists(const ConfinedDir& dir, std::string_view name) {
  if (names_existing_entry(name)) return true;
  return static_cast<bool>(dir.entry_status(name));
}

// The permission bits a copied file takes: the source's, less the set-user-ID and set-group-ID
// bits. The copy belongs to whoever makes it (the agent, or the share's account), not to the
// source's owner, so those bits would make it run as someone who never gave them (as root, when
// the agent makes it).
std::uint32_t copied_file_mode(std::uint32_t mode) { return mode & ~kSetIdBits; }

Result<void> copy_bytes(ConfinedFile& from, ConfinedFile& to) {
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  for (;;) {
    EP_ASSIGN_OR_RETURN(std::size_t n, from.read(buf));
    if (n == 0) return ok();
    EP_TRY(to.write_all(std::span<const std::uint8_t>(buf.data(), n)));
  }
}

// The single-file copy of "copy" and of the fallback of "move": a new destination file (fresh
// times, default permissions), removed again when opening or reading the source fails.
FileOpsResponse copy_single_file(const ConfinedDir& src_dir, std::string_view src_name,
                                 const ConfinedDir& dst_dir, std::string_view dst_name,
                                 std::string_view verb) {
  const std::string failed = std::string(verb) + " failed: ";
  if (names_existing_entry(dst_name)) return refused("Destination already exists");
  auto dst = dst_dir.create_file(dst_name);
  if (!dst) {
    if (platform::is_already_exists(dst.error())) return refused("Destination already exists");
    return refused(failed + dst.error().message);
  }
  auto src = src_dir.open_file(src_name);
  if (!src) {
    log_failed_cleanup(dst_dir.remove_file(dst_name), "partial copy", dst_name);
    return refused(failed + src.error().message);
  }
  auto copied = copy_bytes(*src, *dst);
  if (!copied) {
    log_failed_cleanup(dst_dir.remove_file(dst_name), "partial copy", dst_name);
    return refused(failed + copied.error().message);
  }
  return success();
}

// The source directory of a copy: the entry itself, or the root when the entry is the root.
Result<ConfinedDir> open_entry_dir(const ConfinedEntry& entry) {
  if (entry.is_root()) return entry.dir.open_dir("");
  return entry.dir.open_dir(entry.name);
}

FileOpsResponse do_rename(const FileOpsRename& req, const ShareMap& shares) {
  auto resolved = resolve_request_path(shares, req.share_id, req.path);
  if (!resolved) return refused(resolved.error());
  auto canonical = canonical_within(*resolved, resolved->joined, "Path not found");
  if (!canonical) return refused(canonical.error());
  if (req.new_name.find('/') != std::string::npos || req.new_name.find('\\') != std::string::npos) {
    return refused("New name cannot contain path separators");
  }
  auto entry = open_confined_entry(*resolved, *canonical);
  if (!entry) return refused("Rename failed: " + entry.error().message);
  if (entry->is_root()) return refused("Cannot rename root");
  if (entry_exists(entry->dir, req.new_name)) return refused("Destination already exists");
  auto renamed = entry->dir.rename(entry->name, entry->dir, req.new_name, /*no_replace=*/true);
  if (!renamed) {
    if (platform::is_already_exists(renamed.error())) return refused("Destination already exists");
    return refused("Rename failed: " + renamed.error().message);
  }
  return success();
}

FileOpsResponse do_mkdir(const FileOpsMkdir& req, const ShareMap& shares) {
  auto resolved = resolve_request_path(shares, req.share_id, req.path);
  if (!resolved) return refused(resolved.error());
  auto parent = parent_path_of(resolved->joined);
  if (!parent) return refused("Invalid path");
  auto canonical_parent = canonical_within(*resolved, *parent, "Parent directory not found");
  if (!canonical_parent) return refused(canonical_parent.error());
  std::string name = path_components(resolved->joined).back();
  auto dir = open_confined_dir(*resolved, *canonical_parent);
  if (!dir) return refused("Failed to create directory: " + dir.error().message);
  auto made = dir->make_dir(name);
  if (!made) {
    if (platform::is_already_exists(made.error())) return refused("Path already exists");
    return refused("Failed to create directory: " + made.error().message);
  }
  return success();
}

// The checked ends of a copy or move.
struct CopyEnds {
  fs::path source_path;  // canonical
  ConfinedEntry source;
  ConfinedDir dest_parent;
  std::string dest_name;
};

// Steps shared by "copy" and "move": both ends resolved and bounded, a folder never into
// itself. Answers a refusal, or the opened ends.
std::variant<FileOpsResponse, CopyEnds> resolve_copy_ends(
    const ShareMap& shares, const std::string& share_id,
    const std::optional<std::string>& dest_share_id, const std::string& source_path,
    const std::string& dest_path, std::string_view verb) {
  auto src = resolve_request_path(shares, share_id, source_path);
  if (!src) return refused(src.error());
  auto dst = resolve_request_path(shares, dest_share_id.value_or(share_id), dest_path);
  if (!dst) return refused(dst.error());
  auto canonical_src = canonical_within(*src, src->joined, "Source not found");
  if (!canonical_src) return refused(canonical_src.error());
  auto dst_parent = parent_path_of(dst->joined);
  if (!dst_parent) return refused("Invalid destination");
  auto canonical_dst_parent = canonical_within(*dst, *dst_parent, "Destination parent not found");
  if (!canonical_dst_parent) return refused(canonical_dst_parent.error());
  // A folder copied into itself would gain a new level at every level it visits.
  if (is_within_share(*canonical_dst_parent, *canonical_src)) {
    return refused("Cannot " + std::string(verb) + " a folder into itself");
  }
  const std::string failed = (verb == "copy" ? "Copy" : "Move") + std::string(" failed: ");
  auto source = open_confined_entry(*src, *canonical_src);
  if (!source) return refused(failed + source.error().message);
  auto parent_dir = open_confined_dir(*dst, *canonical_dst_parent);
  if (!parent_dir) return refused(failed + parent_dir.error().message);
  return CopyEnds{std::move(*canonical_src), std::move(*source), std::move(*parent_dir),
                  path_components(dst->joined).back()};
}

FileOpsResponse copy_folder(const CopyEnds& ends, std::string_view failed,
                            platform::UnreadableEntry unreadable) {
  auto dir = open_entry_dir(ends.source);
  if (!dir) return refused(std::string(failed) + dir.error().message);
  if (names_existing_entry(ends.dest_name)) return refused("Destination already exists");
  auto copied = copy_dir_recursive(*dir, ends.dest_parent, ends.dest_name, unreadable);
  if (!copied) {
    if (platform::is_already_exists(copied.error())) return refused("Destination already exists");
    return refused(std::string(failed) + copied.error().message);
  }
  return success();
}

FileOpsResponse do_copy(const FileOpsCopy& req, const ShareMap& shares) {
  auto ends_or = resolve_copy_ends(shares, req.share_id, req.dest_share_id, req.source_path,
                                   req.dest_path, "copy");
  if (auto* answer = std::get_if<FileOpsResponse>(&ends_or)) return std::move(*answer);
  CopyEnds& ends = std::get<CopyEnds>(ends_or);
  auto info = confined_status(ends.source);
  if (!info) return refused("Failed to read source: " + info.error().message);
  if (info->type == EntryType::kDirectory) {
    return copy_folder(ends, "Copy failed: ", platform::UnreadableEntry::kLeaveOut);
  }
  if (info->type != EntryType::kRegular) return refused("Source is not a file or directory");
  return copy_single_file(ends.source.dir, ends.source.name, ends.dest_parent, ends.dest_name,
                          "Copy");
}

FileOpsResponse do_move(const FileOpsMove& req, const ShareMap& shares) {
  auto ends_or = resolve_copy_ends(shares, req.share_id, req.dest_share_id, req.source_path,
                                   req.dest_path, "move");
  if (auto* answer = std::get_if<FileOpsResponse>(&ends_or)) return std::move(*answer);
  CopyEnds& ends = std::get<CopyEnds>(ends_or);
  if (entry_exists(ends.dest_parent, ends.dest_name)) return refused("Destination already exists");
  // Moving the share folder itself would take the whole share away from under its
  // registration; that is what "delete" and "rename" refuse for the root too.
  if (ends.source.is_root()) return refused("Cannot move share root");
  Result<void> renamed = ends.source.dir.rename(ends.source.name, ends.dest_parent, ends.dest_name,
                                                /*no_replace=*/true);
  if (renamed) return success();
  // A move the share's account may not make is refused, not made a copy that leaves the source.
  if (renamed.error().code == Errc::kPermission) {
    return refused("Move failed: " + renamed.error().message);
  }
  // Any other rename failure (another volume, most often) falls back to copy and remove.
  auto info = confined_status(ends.source);
  if (!info) return refused("Move failed: " + info.error().message);
  if (info->type == EntryType::kDirectory) {
    // The source goes once it is copied, so nothing of it may be left out of the copy: an entry
    // the share's account could not read fails the move, and the source stays whole.
    FileOpsResponse copied = copy_folder(ends, "Move failed: ", platform::UnreadableEntry::kFail);
    if (!copied.success) return copied;
    log_failed_cleanup(ends.source.dir.remove_tree(ends.source.name), "moved folder's source",
                       ends.source.name);
    return copied;
  }
  if (info->type != EntryType::kRegular) return refused("Source is not a file or directory");
  FileOpsResponse copied =
      copy_single_file(ends.source.dir, ends.source.name, ends.dest_parent, ends.dest_name, "Move");
  if (copied.success) {
    log_failed_cleanup(ends.source.dir.remove_file(ends.source.name), "moved file's source",
                       ends.source.name);
  }
  return copied;
}

FileOpsResponse do_delete(const FileOpsDelete& req, const ShareMap& shares) {
  auto resolved = resolve_request_path(shares, req.share_id, req.path);
  if (!resolved) return refused(resolved.error());
  auto canonical = canonical_within(*resolved, resolved->joined, "Path not found");
  if (!canonical) return refused(canonical.error());
  if (path_components(*canonical) == path_components(resolved->root)) {
    return refused("Cannot delete share root");
  }
  auto entry = open_confined_entry(*resolved, *canonical);
  if (!entry) return refused("Failed to read path: " + entry.error().message);
  auto info = confined_status(*entry);
  if (!info) return refused("Failed to read path: " + info.error().message);
  if (info->type == EntryType::kDirectory) {
    auto removed = entry->dir.remove_tree(entry->name);
    if (!removed) return refused("Delete failed: " + removed.error().message);
    return success();
  }
  if (info->type != EntryType::kRegular) return refused("Path is not a file or directory");
  auto removed = entry->dir.remove_file(entry->name);
  if (!removed) return refused("Delete failed: " + removed.error().message);
  return success();
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

FileOpsResponse do_checksum(const FileOpsChecksum& req, const ShareMap& shares) {
  auto resolved = resolve_request_path(shares, req.share_id, req.path);
  if (!resolved) return refused(resolved.error());
  auto canonical = canonical_within(*resolved, resolved->joined, "Path not found");
  if (!canonical) return refused(canonical.error());
  auto entry = open_confined_entry(*resolved, *canonical);
  if (!entry) return refused("Cannot open file: " + entry.error().message);
  auto info = confined_status(*entry);
  if (!info || info->type != EntryType::kRegular) return refused("Path is not a file");
  auto file = entry->dir.open_file(entry->name);
  if (!file) return refused("Cannot open file: " + file.error().message);

  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return refused("Read error: SHA-256 is not available");
  }
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  for (;;) {
    auto n = file->read(buf);
    if (!n) return refused("Read error: " + n.error().message);
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  FileOpsResponse answer = success();
  answer.checksum = hex_encode(ByteSpan(digest.data(), digest.size()));
  return answer;
}

}  // namespace

namespace {

// The entries of |source| a folder copy takes: as listed for the share's account, or every one,
// an entry the account could not read failing the copy.
Result<std::vector<platform::DirEntry>> entries_to_copy(const ConfinedDir& source,
                                                        platform::UnreadableEntry unreadable) {
  if (unreadable == platform::UnreadableEntry::kLeaveOut) return source.list();
  EP_ASSIGN_OR_RETURN(std::vector<std::string> names, source.list_all_names());
  std::vector<platform::DirEntry> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    EP_ASSIGN_OR_RETURN(EntryInfo info, source.entry_status(name));
    if (info.type != EntryType::kSymlink && !source.reader_may_read(name)) {
      return Error(Errc::kPermission, std::string(platform::kNotReadableByReader),
                   std::make_error_code(std::errc::permission_denied));
    }
    out.push_back(platform::DirEntry{std::move(name), info});
  }
  return out;
}

}  // namespace

Result<void> copy_dir_recursive(const ConfinedDir& source, const ConfinedDir& dest_parent,
                                std::string_view dest_name, platform::UnreadableEntry unreadable) {
  EP_TRY(dest_parent.make_dir(dest_name));
  EP_ASSIGN_OR_RETURN(ConfinedDir dest, dest_parent.open_dir(std::string(dest_name)));
  EP_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, entries_to_copy(source, unreadable));
  for (const platform::DirEntry& entry : entries) {
    switch (entry.info.type) {
      case EntryType::kDirectory: {
        EP_ASSIGN_OR_RETURN(ConfinedDir child, source.open_dir(entry.name));
        EP_TRY(copy_dir_recursive(child, dest, entry.name, unreadable));
        break;
      }
      case EntryType::kSymlink:
        // Never followed: its target may lie outside the share.
        break;
      case EntryType::kRegular:
      case EntryType::kOther: {
        EP_ASSIGN_OR_RETURN(ConfinedFile from, source.open_file(entry.name));
        EP_ASSIGN_OR_RETURN(EntryInfo info, from.status());
        const std::uint32_t mode = copied_file_mode(info.mode);
        EP_ASSIGN_OR_RETURN(ConfinedFile to, dest.create_file(entry.name, mode));
        EP_TRY(copy_bytes(from, to));
        // Exactly the bits kept: the creation mask may have taken some of them.
        EP_TRY(to.set_mode(mode));
        EP_TRY(to.set_mtime(info.mtime_sec, info.mtime_nsec));
        break;
      }
    }
  }
  return ok();
}

FileOpsResponse handle_file_ops_request(const FileOpsRequest& request, const ShareMap& shares) {
  return std::visit(
      [&](const auto& op) -> FileOpsResponse {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, FileOpsRename>) return do_rename(op, shares);
        if constexpr (std::is_same_v<T, FileOpsMkdir>) return do_mkdir(op, shares);
        if constexpr (std::is_same_v<T, FileOpsCopy>) return do_copy(op, shares);
        if constexpr (std::is_same_v<T, FileOpsMove>) return do_move(op, shares);
        if constexpr (std::is_same_v<T, FileOpsDelete>) return do_delete(op, shares);
        if constexpr (std::is_same_v<T, FileOpsChecksum>) return do_checksum(op, shares);
      },
      static_cast<const FileOpsRequest::variant&>(request));
}

}  // namespace tarnbeck::protocols
