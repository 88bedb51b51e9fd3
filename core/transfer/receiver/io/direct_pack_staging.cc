#include "core/transfer/receiver/io/direct_pack_staging.h"

#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/base/blake3_hasher.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/share_path.h"
#include "platform/confined_dir.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadPiece = 1024 * 1024;
constexpr char kNoParent[] = "DirectPack destination has no parent directory";

Error fail(std::string text) { return Error(Errc::kIo, std::move(text)); }

// The parent directory of |final_path|, or none when it has no parent ("/" or a bare name).
std::optional<fs::path> parent_of(const fs::path& final_path) {
  if (!final_path.has_relative_path()) return std::nullopt;  // a root
  fs::path parent = final_path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

Result<std::vector<BundleEntry>> decode_manifest(const std::string& text, std::size_t chunk) {
  Result<std::vector<BundleEntry>> entries = read_bundle_entries(text);
  if (!entries) {
    return Error(Errc::kCorrupt, fmt::format("Invalid DirectPack manifest for chunk {}: {}", chunk,
                                             entries.error().message));
  }
  return entries;
}

// Presence and length of a staged file. Errors: "... missing: <e>", "... size mismatch: ...".
Result<void> check_staged(const fs::path& staged, std::uint64_t size) {
  std::error_code ec;
  fs::file_status st = fs::status(staged, ec);
  if (ec)
    return fail(
        fmt::format("DirectPack staged output {} missing: {}", staged.string(), ec.message()));
  std::uint64_t actual = fs::is_regular_file(st) ? fs::file_size(staged, ec) : 0;
  if (ec)
    return fail(
        fmt::format("DirectPack staged output {} missing: {}", staged.string(), ec.message()));
  if (!fs::is_regular_file(st) || actual != size) {
    return fail(fmt::format("DirectPack staged output {} size mismatch: expected {}, got {}",
                            staged.string(), size, actual));
  }
  return ok();
}

// Folder handles below one base folder, each opened (or made) once: the entries of a transfer
// come grouped by folder, so most entries reuse the handle of the one before.
class FolderHandles {
 public:
  FolderHandles(const platform::ConfinedDir& base, bool make) : base_(base), make_(make) {}

  Result<const platform::ConfinedDir*> get(const fs::path& relative) {
    const std::string key = relative.string();
    auto found = dirs_.find(key);
    if (found == dirs_.end()) {
      Result<platform::ConfinedDir> dir =
          make_ ? base_.open_or_make_dir(relative) : base_.open_dir(relative);
      if (!dir) return std::move(dir).error();
      found = dirs_.emplace(key, std::move(*dir)).first;
    }
    return &found->second;
  }

 private:
  const platform::ConfinedDir& base_;
  const bool make_;
  std::unordered_map<std::string, platform::ConfinedDir> dirs_;
};

// check_staged for the entry |name| of the open folder |dir|, without following a link.
Result<void> check_staged_in(const platform::ConfinedDir& dir, std::string_view name,
                             const fs::path& staged, std::uint64_t size) {
  Result<platform::EntryInfo> st = dir.entry_status(name);
  if (!st) {
    return fail(fmt::format("DirectPack staged output {} missing: {}", staged.string(),
                            st.error().message));
  }
  const bool regular = st->type == platform::EntryType::kRegular;
  const std::uint64_t actual = regular ? st->size : 0;
  if (!regular || actual != size) {
    return fail(fmt::format("DirectPack staged output {} size mismatch: expected {}, got {}",
                            staged.string(), size, actual));
  }
  return ok();
}

// Removes |path| (a tree when it is a directory); "not found" counts as done.
std::error_code remove_any(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

}  // namespace

Result<fs::path> direct_pack_staging_dir(const fs::path& final_path, std::string_view transfer_id) {
  std::optional<fs::path> parent = parent_of(final_path);
  if (!parent) return fail(kNoParent);
  return *parent / (".tarnbeck-direct-pack-" + transfer_file_id(transfer_id));
}

Result<std::vector<std::string>> load_direct_pack_manifests(const ReceiveFile& state) {
  std::lock_guard lock(state.direct_pack_manifests.mu);
  const auto& slots = state.direct_pack_manifests.value;
  if (!slots) return fail("DirectPack manifests missing");
  std::vector<std::string> out;
  out.reserve(slots->size());
  for (std::size_t i = 0; i < slots->size(); ++i) {
    if (!(*slots)[i]) return fail(fmt::format("DirectPack manifest missing for chunk {}", i));
    out.push_back(*(*slots)[i]);
  }
  return out;
}

Result<std::string> verify_direct_pack_output(const ReceiveFile& state,
                                              std::string_view expected_checksum) {
  if (expected_checksum.empty()) return fail("DirectPack complete missing expected checksum");
  EP_ASSIGN_OR_RETURN(std::vector<std::string> manifests, load_direct_pack_manifests(state));
  // The staged files are read through the staging folder's handle and the handles of its
  // folders, so each file costs no walk of its whole path.
  Result<platform::ConfinedDir> staged_root = platform::ConfinedDir::open(state.temp_path);
  std::optional<FolderHandles> folders;
  if (staged_root) folders.emplace(*staged_root, false);
  Blake3Hasher hasher;
  Bytes buffer(kReadPiece);
  for (std::size_t chunk = 0; chunk < manifests.size(); ++chunk) {
    EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries, decode_manifest(manifests[chunk], chunk));
    for (const BundleEntry& entry : entries) {
      EP_TRY(validate_bundle_entry_path(entry.path));
      fs::path staged = state.temp_path / entry.path;
      const fs::path rel = fs::path(entry.path).lexically_normal();
      const std::string name = rel.filename().string();
      if (!folders) {
        return fail(fmt::format("DirectPack staged output {} missing: {}", staged.string(),
                                staged_root.error().message));
      }
      Result<const platform::ConfinedDir*> dir = folders->get(rel.parent_path());
      if (!dir) {
        return fail(fmt::format("DirectPack staged output {} missing: {}", staged.string(),
                                dir.error().message));
      }
      EP_TRY(check_staged_in(**dir, name, staged, entry.size));
      Result<platform::PositionedFile> file =
          platform::PositionedFile::open_in(**dir, name, platform::PositionedFile::Mode::kReadOnly);
      if (!file) {
        return fail(fmt::format("DirectPack open {}: {}", staged.string(), file.error().message));
      }
      std::uint64_t remaining = entry.size;
      std::uint64_t offset = 0;
      while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadPiece));
        Result<std::size_t> n = file->read_at(offset, std::span<std::uint8_t>(buffer.data(), want));
        if (!n) {
          return fail(fmt::format("DirectPack read {}: {}", staged.string(), n.error().message));
        }
        if (*n == 0) {
          return fail(fmt::format("DirectPack output {} truncated with {} bytes remaining",
                                  staged.string(), remaining));
        }
        hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
        remaining -= *n;
        offset += *n;
      }
    }
  }
  std::string digest = blake3_hex(hasher.finalize());
  if (digest != expected_checksum) {
    return fail(fmt::format("DirectPack checksum mismatch: expected {}, got {}", expected_checksum,
                            digest));
  }
  return digest;
}

namespace {

// The commit through handles: the destination folder reached from the share root and the staging
// folder inside it, with every folder on the way opened or made without following a link.
Result<void> commit_confined(const ReceiveFile& state, const fs::path& root,
                             const std::vector<std::string>& manifests) {
  const fs::path& staging = state.temp_path;
  Result<platform::ConfinedDir> dest = open_share_folder(state.folder, false);
  if (!dest) {
    return fail(fmt::format("DirectPack create {}: {}", root.string(), dest.error().message));
  }
  Result<platform::ConfinedDir> staged_root = dest->open_dir(staging.filename());
  if (!staged_root) {
    return fail(fmt::format("DirectPack staged output {} missing: {}", staging.string(),
                            staged_root.error().message));
  }
  // Folders are opened once each, and each destination folder is checked once: the check
  // depends on the folder only.
  FolderHandles from_folders(*staged_root, false);
  FolderHandles to_folders(*dest, true);
  std::unordered_set<std::string> checked_folders;
  for (std::size_t chunk = 0; chunk < manifests.size(); ++chunk) {
    EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries, decode_manifest(manifests[chunk], chunk));
    for (const BundleEntry& entry : entries) {
      EP_TRY(validate_bundle_entry_path(entry.path));
      const fs::path rel = fs::path(entry.path).lexically_normal();
      const std::string name = rel.filename().string();
      fs::path src = staging / entry.path;
      fs::path dst = root / entry.path;
      Result<const platform::ConfinedDir*> from = from_folders.get(rel.parent_path());
      if (!from) {
        return fail(fmt::format("DirectPack staged output {} missing: {}", src.string(),
                                from.error().message));
      }
      EP_TRY(check_staged_in(**from, name, src, entry.size));
      std::string folder_key = dst.parent_path().string();
      if (!checked_folders.contains(folder_key)) {
        if (Result<void> inside = check_beneath(root, dst); !inside) {
          return fail(
              fmt::format("DirectPack destination {}: {}", dst.string(), inside.error().message));
        }
        checked_folders.insert(std::move(folder_key));
      }
      Result<const platform::ConfinedDir*> to = to_folders.get(rel.parent_path());
      if (!to) {
        return fail(fmt::format("DirectPack create {}: {}", dst.parent_path().string(),
                                to.error().message));
      }
      if (Result<void> moved = (*from)->rename(name, **to, name, false); !moved) {
        // A folder in the file's place is never replaced (the rename fails on it).
        if (auto there = (*to)->entry_status(name);
            there && there->type == platform::EntryType::kDirectory) {
          return fail(fmt::format("DirectPack destination {} is a directory", dst.string()));
        }
        return fail(fmt::format("DirectPack move {} to {}: {}", src.string(), dst.string(),
                                moved.error().message));
      }
    }
  }
  return ok();
}

}  // namespace

Result<void> commit_direct_pack(const ReceiveFile& state) {
  fs::path staging = state.temp_path;
  std::optional<fs::path> root = parent_of(state.final_path);
  if (!root) return fail(kNoParent);
  EP_ASSIGN_OR_RETURN(std::vector<std::string> manifests, load_direct_pack_manifests(state));
  if (!state.folder.empty() && *root == state.folder.absolute() && staging.parent_path() == *root) {
    return commit_confined(state, *root, manifests);
  }
  for (std::size_t chunk = 0; chunk < manifests.size(); ++chunk) {
    EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries, decode_manifest(manifests[chunk], chunk));
    for (const BundleEntry& entry : entries) {
      EP_TRY(validate_bundle_entry_path(entry.path));
      fs::path src = staging / entry.path;
      fs::path dst = *root / entry.path;
      EP_TRY(check_staged(src, entry.size));
      // A link inside the destination may not carry a file out of it.
      if (Result<void> inside = check_beneath(*root, dst); !inside) {
        return fail(
            fmt::format("DirectPack destination {}: {}", dst.string(), inside.error().message));
      }
      std::error_code ec;
      fs::path dst_parent = dst.parent_path();
      fs::create_directories(dst_parent, ec);
      if (ec)
        return fail(fmt::format("DirectPack create {}: {}", dst_parent.string(), ec.message()));
      if (fs::is_directory(fs::symlink_status(dst, ec))) {
        return fail(fmt::format("DirectPack destination {} is a directory", dst.string()));
      }
      fs::rename(src, dst, ec);
      if (!ec) continue;
      std::error_code first = ec;
      std::error_code meta;
      (void)fs::symlink_status(dst, meta);
      if (first == std::errc::file_exists && !meta) {
        std::error_code removed;
        fs::remove(dst, removed);
        if (removed) {
          return fail(
              fmt::format("DirectPack replace {}: remove existing after rename failed ({}): {}",
                          dst.string(), first.message(), removed.message()));
        }
        fs::rename(src, dst, ec);
        if (!ec) continue;
        return fail(
            fmt::format("DirectPack move {} to {}: {}", src.string(), dst.string(), ec.message()));
      }
      return fail(
          fmt::format("DirectPack move {} to {}: {}", src.string(), dst.string(), first.message()));
    }
  }
  return ok();
}

std::error_code remove_beside_destination(const ReceiveFile& state, const fs::path& path) {
  if (state.folder.empty() || path.parent_path() != state.folder.absolute()) {
    return remove_any(path);
  }
  Result<platform::ConfinedDir> dir = open_share_folder(state.folder, false);
  std::error_code ec;
  if (dir) {
    Result<void> removed = dir->remove_tree(path.filename().string());
    if (removed) return {};
    ec = removed.error().cause;
  } else {
    ec = dir.error().cause;
  }
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec ? ec : std::make_error_code(std::errc::io_error);
}

void clean_direct_pack_staging(const ReceiveFile& state) {
  if (!state.temp_path.empty()) {
    if (std::error_code ec = remove_beside_destination(state, state.temp_path)) {
      EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to clean DirectPack staging {}: {}",
                  state.temp_path.string(), ec.message());
    }
  }
  if (!state.progress_path.empty()) (void)remove_beside_destination(state, state.progress_path);
}

void cleanup_failed_verification(const ReceiveFile& state, std::string_view reason) {
  if (reason.find("Final checksum mismatch") == std::string_view::npos &&
      reason.find("Checksum calculation failed") == std::string_view::npos) {
    return;
  }
  if (!state.temp_path.empty()) {
    if (std::error_code ec = remove_beside_destination(state, state.temp_path)) {
      EP_LOG_WARN(detail::kReceiverTarget,
                  "[Receiver] Failed to remove partial temp {} after {}: {}",
                  state.temp_path.string(), reason, ec.message());
    }
  }
  if (!state.progress_path.empty()) {
    std::error_code ec = remove_beside_destination(state, state.progress_path);
    if (ec) {
      EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to remove progress {} after {}: {}",
                  state.progress_path.string(), reason, ec.message());
    }
  }
}

void set_file_mtime(const fs::path& path, std::optional<std::int64_t> mtime) {
  if (!mtime) return;
  Result<platform::PositionedFile> file =
      platform::PositionedFile::open(path, platform::PositionedFile::Mode::kReadWrite);
  if (!file) {
    EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to open {} to set mtime: {}",
                path.string(), file.error().message);
    return;
  }
  Result<void> set = file->set_modification_time(*mtime);
  if (!set) {
    EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to set mtime on {}: {}", path.string(),
                set.error().message);
  }
}

}  // namespace tarnbeck::transfer
