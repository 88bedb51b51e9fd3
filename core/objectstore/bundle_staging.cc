/*
 * Stages a bundle's files in a folder inside the destination, fills them by bundle offset, checks
 * their joined hash and renames them into place. prepare_staged_bundle comes first and returns the
 * StagedBundle that the later steps share; write_bundle_chunk then stores chunks in whatever order
 * they come, verify_staged_bundle_checksum reads the files back, and finalize_staged_bundle moves
 * them and removes the folder. The bundle carries paths and offsets but no open handles, so a step
 * that touches the files opens the destination and walks down to the staging folder again.
 * Failures come back as text, and those of creating and writing staged files are tagged by
 * tag_storage_error.
 */
#include "core/objectstore/bundle_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

namespace fs = std::filesystem;
using transfer::tag_storage_error;

fs::path bundle_staging_dir(const fs::path& destination, std::string_view transfer_id) {
  return destination / transfer::bundle_staging_name(transfer_id);
}

// Splits at both separators on every platform and drops empty and "." parts, so "/a//./b" becomes
// root/a/b and a leading slash cannot replace the root. A ".." part is kept, which is why the path
// has to be validated beforehand.
fs::path join_entry_path(const fs::path& root, std::string_view entry) {
  fs::path out = root;
  std::size_t at = 0;
  // With "a/b", at goes 0, 2, 4 and the loop ends past the size of 3. After a trailing separator
  // at equals the size, and the empty last part adds nothing.
  while (at <= entry.size()) {
    std::size_t next = entry.find_first_of("/\\", at);
    if (next == std::string_view::npos) next = entry.size();
    std::string_view part = entry.substr(at, next - at);
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    at = next + 1;
  }
  return out;
}

Result<platform::ConfinedDir> open_receive_root(const fs::path& root) {
  EP_ASSIGN_OR_RETURN(fs::path real, platform::canonical_path(root));
  return platform::ConfinedDir::open(real);
}

namespace {

using platform::ConfinedDir;
using platform::PositionedFile;

// An entry's path below a root, as plain names.
fs::path entry_relative(std::string_view entry) { return join_entry_path(fs::path(), entry); }

// The staging directory, reached from the destination without following a link at its name.
Result<ConfinedDir> open_staging(const StagedBundle& bundle) {
  EP_ASSIGN_OR_RETURN(ConfinedDir destination, open_receive_root(bundle.destination_root));
  // Just the last name is used, so the staging folder has to lie directly below the destination,
  // as bundle_staging_dir places it.
  return destination.open_dir(bundle.staging_root.filename());
}

// Opens the staged file of |entry| below the staging handle; no link is followed on the way.
Result<PositionedFile> open_staged_entry(const ConfinedDir& staging, std::string_view entry,
                                         PositionedFile::Mode mode) {
  const fs::path rel = entry_relative(entry);
  // For "docs/b.txt" the handle is opened on "docs" and the file then by its bare name.
  EP_ASSIGN_OR_RETURN(ConfinedDir dir, staging.open_dir(rel.parent_path()));
  return PositionedFile::open_in(dir, rel.filename().string(), mode);
}

Expected<void, std::string> write_all_at(const PositionedFile& file, const fs::path& shown,
                                         std::uint64_t offset, std::span<const std::uint8_t> data) {
  // A write may take fewer bytes than offered, so the loop goes on with the rest at the advanced
  // offset.
  while (!data.empty()) {
    auto n = file.write_at(offset, data);
    if (!n) {
      return std::unexpected(
          tag_storage_error("Failed to write staged file " + shown.string(), n.error()));
    }
    // Without this check a write that makes no progress would repeat forever.
    if (*n == 0) {
      return std::unexpected("Failed to write staged file " + shown.string() +
                             ": failed to write whole buffer");
    }
    offset += *n;
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace

Expected<StagedBundle, std::string> prepare_staged_bundle(
    const fs::path& destination, std::string_view transfer_id,
    std::vector<transfer::BundleEntry> entries) {
  // All paths are checked before anything is created, so one bad entry leaves no folder behind.
  for (const auto& e : entries) {
    if (auto ok = transfer::validate_bundle_entry_path(e.path); !ok) {
      return std::unexpected(ok.error().message);
    }
  }
  StagedBundle bundle;
  bundle.staging_root = bundle_staging_dir(destination, transfer_id);
  bundle.destination_root = destination;
  auto staging_failed = [&](const fs::path& dir, const std::string& why) {
    return std::unexpected(fmt::format("Failed to create staging dir {}: {}", dir.string(), why));
  };
  std::error_code ec;
  // The destination has to exist before a handle on it can be opened.
  fs::create_directories(destination, ec);
  if (ec) return staging_failed(bundle.staging_root, ec.message());
  // The staging directory and everything in it are made below the destination's handle, so a
  // link planted there (at the staging name or inside it) is refused instead of followed.
  auto dest = open_receive_root(destination);
  if (!dest) return staging_failed(bundle.staging_root, dest.error().message);
  const std::string staging_name = bundle.staging_root.filename().string();
  // A staging folder that is already there is accepted, so a repeated call for the same transfer
  // goes on with the files in it.
  if (auto made = dest->make_dir(staging_name, 0700);
      !made && !platform::is_already_exists(made.error())) {
    return staging_failed(bundle.staging_root, made.error().message);
  }
  auto staging = dest->open_dir(staging_name);
  if (!staging) return staging_failed(bundle.staging_root, staging.error().message);
  // Entry i covers the bundle bytes from offsets[i] up to offsets[i + 1]. Sizes 3, 0 and 5 give 0,
  // 3, 3, 8; without entries the list is just 0.
  bundle.offsets.reserve(entries.size() + 1);
  bundle.offsets.push_back(0);
  for (const auto& e : entries) {
    const std::uint64_t last = bundle.offsets.back();
    // The sum stops at UINT64_MAX instead of wrapping, which keeps the offsets in rising order for
    // the binary search in write_bundle_chunk.
    bundle.offsets.push_back(e.size > UINT64_MAX - last ? UINT64_MAX : last + e.size);
  }
  for (const auto& e : entries) {
    const fs::path rel = entry_relative(e.path);
    const fs::path p = bundle.staging_root / rel;
    auto dir = staging->open_or_make_dir(rel.parent_path());
    if (!dir) return staging_failed(p.parent_path(), dir.error().message);
    // Every entry is created here, not when its first chunk arrives: a destination that cannot
    // hold the folder fails before any byte is fetched.
    auto file =
        PositionedFile::open_in(*dir, rel.filename().string(), PositionedFile::Mode::kCreateOrOpen);
    if (!file) {
      return std::unexpected(
          tag_storage_error("Failed to create staged file " + p.string(), file.error()));
    }
    auto size = file->size();
    // A file that already has its size is left alone, keeping the bytes written to it earlier. One
    // of another size, or whose size cannot be read, is set to e.size.
    if (!size || *size != e.size) {
      if (auto cut = file->truncate(e.size); !cut) {
        return std::unexpected(
            tag_storage_error("Failed to size staged file " + p.string(), cut.error()));
      }
    }
  }
  // Moved last, because the loops above still read the entries.
  bundle.entries = std::move(entries);
  return bundle;
}

Expected<void, std::string> write_staged_at(const fs::path& path, std::uint64_t offset,
                                            std::span<const std::uint8_t> data, bool create) {
  using Mode = platform::PositionedFile::Mode;
  auto file = platform::PositionedFile::open(path, create ? Mode::kCreateOrOpen : Mode::kReadWrite);
  if (!file) {
    return std::unexpected(
        tag_storage_error("Failed to open staged file " + path.string(), file.error()));
  }
  return write_staged_at(*file, path, offset, data);
}

Expected<void, std::string> write_staged_at(const PositionedFile& file, const fs::path& path,
                                            std::uint64_t offset,
                                            std::span<const std::uint8_t> data) {
  return write_all_at(file, path, offset, data);
}

Expected<void, std::string> write_bundle_chunk(const StagedBundle& bundle, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) {
  const std::uint64_t size = bundle.offsets.back();
  // Subtracting avoids the overflow that offset + data.size() could have, and the first test keeps
  // the subtraction from wrapping. With a size of 10, 3 bytes at offset 8 are refused because 3 >
  // 2.
  if (offset > size || data.size() > size - offset) {
    return std::unexpected(fmt::format(
        "Chunk at bundle offset {} ({} bytes) overruns bundle size {}", offset, data.size(), size));
  }
  // Past this line offset is below size, so the bundle has at least one entry and the search below
  // finds a start at or before the offset.
  if (data.empty()) return {};
  auto staging = open_staging(bundle);
  if (!staging) {
    return std::unexpected(tag_storage_error(
        "Failed to open staged file " + bundle.staging_root.string(), staging.error()));
  }
  // The last entry whose start is <= offset: empty entries before it are skipped.
  auto it = std::upper_bound(bundle.offsets.begin(), bundle.offsets.end() - 1, offset);
  // upper_bound gives the first start beyond the offset, and the entry before it holds the byte.
  // With offsets 0, 3, 3, 8 and offset 3 it stops at index 3, so e is 2.
  std::size_t e = static_cast<std::size_t>(it - bundle.offsets.begin()) - 1;
  std::uint64_t q = offset;
  while (!data.empty() && e < bundle.entries.size()) {
    const std::uint64_t entry_end = bundle.offsets[e + 1];
    // An empty entry in the middle of a chunk takes no bytes and its file is not opened.
    if (entry_end <= q) {
      ++e;
      continue;
    }
    // A chunk may span several files. With offsets 0, 3, 3, 8, four bytes at offset 2 put one byte
    // at position 2 of entry 0, pass over entry 1 and put three at position 0 of entry 2.
    const std::uint64_t take = std::min<std::uint64_t>(entry_end - q, data.size());
    const fs::path shown = join_entry_path(bundle.staging_root, bundle.entries[e].path);
    auto file =
        open_staged_entry(*staging, bundle.entries[e].path, PositionedFile::Mode::kReadWrite);
    if (!file) {
      return std::unexpected(
          tag_storage_error("Failed to open staged file " + shown.string(), file.error()));
    }
    auto wrote = write_all_at(*file, shown, q - bundle.offsets[e], data.first(take));
    // Entries written before the failing one keep their new bytes, so the chunk may be partly
    // stored after an error.
    if (!wrote) return wrote;
    data = data.subspan(take);
    q += take;
    ++e;
  }
  return {};
}

Expected<void, std::string> verify_staged_bundle_checksum(
    const StagedBundle& bundle, const std::optional<std::string>& expected) {
  // A missing and an empty checksum both count as nothing to compare, and the files are not read.
  if (!expected || expected->empty()) return {};
  auto staging = open_staging(bundle);
  if (!staging) {
    return std::unexpected(fmt::format("Failed to reopen staged file {}: {}",
                                       bundle.staging_root.string(), staging.error().message));
  }
  // One hasher runs through all files without a reset, so the digest is that of the contents
  // joined in entry order, however the chunks were cut.
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(1048576);
  for (const auto& e : bundle.entries) {
    if (e.size == 0) continue;
    const fs::path p = join_entry_path(bundle.staging_root, e.path);
    auto file = open_staged_entry(*staging, e.path, PositionedFile::Mode::kReadOnly);
    if (!file) {
      return std::unexpected(
          fmt::format("Failed to reopen staged file {}: {}", p.string(), file.error().message));
    }
    // Reads to the end of the file instead of stopping at e.size, so the digest covers what is on
    // disk.
    for (std::uint64_t at = 0;;) {
      auto n = file->read_at(at, buffer);
      if (!n) {
        return std::unexpected(
            fmt::format("Failed to read staged file {}: {}", p.string(), n.error().message));
      }
      if (*n == 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
      at += *n;
    }
  }
  const std::string got = blake3_hex(hasher.finalize());
  if (got != *expected) {
    return std::unexpected(
        fmt::format("Shuttle integrity check failed: expected {}, got {}", *expected, got));
  }
  return {};
}

namespace {

std::string finalize_dir_failed(const fs::path& dir, const Error& error) {
  return fmt::format("Failed to create dir {}: {}", dir.string(), error.message);
}

// Whether |rel| can be placed below |destination| without removing anything: every folder on
// the way is a folder (or missing, to be made) and no folder stands at the file's own name.
Expected<void, std::string> check_placeable(const ConfinedDir& destination, const fs::path& root,
                                            const fs::path& rel) {
  auto dir = destination.open_dir(rel.parent_path());
  if (!dir) {
    // A missing folder cannot hold a conflict; finalize_staged_bundle makes it later. A link or
    // file in its place gives another error and is reported.
    if (dir.error().cause == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(finalize_dir_failed((root / rel).parent_path(), dir.error()));
  }
  auto there = dir->entry_status(rel.filename().string());
  // Just a folder is a conflict. A file passes, since the rename replaces it, and so does a name
  // whose status cannot be read, such as one that does not exist.
  if (there && there->type == platform::EntryType::kDirectory) {
    return std::unexpected(transfer::dest_name_conflict_message(root / rel));
  }
  return {};
}

}  // namespace

Expected<void, std::string> check_bundle_placeable(
    const fs::path& destination_root, const std::vector<transfer::BundleEntry>& entries) {
  std::error_code ec;
  // symlink_status does not follow a link, so a destination that is a dangling link counts as
  // present and goes on to the open below.
  if (!fs::exists(fs::symlink_status(destination_root, ec))) return {};
  auto destination = open_receive_root(destination_root);
  if (!destination)
    return std::unexpected(finalize_dir_failed(destination_root, destination.error()));
  for (const auto& e : entries) {
    if (auto ok = check_placeable(*destination, destination_root, entry_relative(e.path)); !ok) {
      return ok;
    }
  }
  return {};
}

// Does not compare checksums itself: verify_staged_bundle_checksum has to be called before it,
// while the files are still staged.
Expected<std::size_t, std::string> finalize_staged_bundle(const StagedBundle& bundle) {
  auto destination = open_receive_root(bundle.destination_root);
  if (!destination) {
    return std::unexpected(finalize_dir_failed(bundle.destination_root, destination.error()));
  }
  auto staging = destination->open_dir(bundle.staging_root.filename());
  if (!staging) {
    return std::unexpected(fmt::format("Failed to rename staged file {}: {}",
                                       bundle.staging_root.string(), staging.error().message));
  }
  // Every place is checked before the first file moves, so a conflict leaves the destination
  // exactly as it was.
  if (auto ok = check_bundle_placeable(bundle.destination_root, bundle.entries); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  std::size_t moved = 0;
  // An error inside this loop ends it at once: entries moved so far stay in place and the staging
  // folder is kept with the rest.
  for (const auto& e : bundle.entries) {
    const fs::path rel = entry_relative(e.path);
    const fs::path s = bundle.staging_root / rel;
    const fs::path d = bundle.destination_root / rel;
    const std::string name = rel.filename().string();
    auto dir = destination->open_or_make_dir(rel.parent_path());
    if (!dir) return std::unexpected(finalize_dir_failed(d.parent_path(), dir.error()));
    // Looked at again because the destination may have changed since the check above.
    auto there = dir->entry_status(name);
    if (there && there->type == platform::EntryType::kDirectory) {
      return std::unexpected(transfer::dest_name_conflict_message(d));
    }
    auto from = staging->open_dir(rel.parent_path());
    // rename() replaces an existing file in one step, so the old file is never missing.
    Result<void> renamed =
        from ? from->rename(name, *dir, name, false) : Result<void>(std::move(from).error());
    if (!renamed) {
      return std::unexpected(fmt::format("Failed to rename staged file {} to {}: {}", s.string(),
                                         d.string(), renamed.error().message));
    }
    ++moved;
  }
  // Only folders of our own and the sidecar are left in the staging directory.
  (void)destination->remove_tree(bundle.staging_root.filename().string());
  return moved;
}

// Has three outcomes: an empty optional for a manifest without an encryption block, the block
// itself when it offers a way to the key, and an error otherwise.
Expected<std::optional<transfer::EncryptionMeta>, std::string> parse_single_file_manifest(
    std::string_view manifest) {
  auto parsed = transfer::deserialize_bundle_manifest(manifest);
  if (!parsed) {
    return std::unexpected("Failed to parse single-file manifest: " + parsed.error().message);
  }
  if (!parsed->encryption) return std::optional<transfer::EncryptionMeta>();
  const auto& enc = *parsed->encryption;
  // A recipient list that is present but empty counts as no recipients.
  const bool has_recipients = enc.recipients && !enc.recipients->empty();
  // Either one is enough. A block with neither is an error, not a plain transfer, so the caller
  // does not take encrypted content for plain data.
  if (!enc.ephemeral_pub && !has_recipients) {
    return std::unexpected(
        std::string("Single-file manifest has an encryption block with neither recipients nor an "
                    "ephemeral key"));
  }
  return std::optional<transfer::EncryptionMeta>(enc);
}

}  // namespace tarnbeck::objectstore
