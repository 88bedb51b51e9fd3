/*
 * Creates or reopens the directory of one package upload and records its progress there. Opening
 * runs in a fixed order: create the directory if absent, sweep leftovers, read the metadata and
 * compare it with the caller's geometry, then replay the part log into a map. The handle made from
 * this takes part digests, the archive identity and the exposure flag, writing each to disk before
 * changing the copy in memory, so a failed write leaves memory as it was. Among the errors built
 * here, failed file work is retryable, while contents or arguments that do not fit are permanent.
 */
#include "core/sharelink/checkpoint_store.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "core/base/blake3_derive.h"
#include "core/codec/codec.h"
#include "core/sharelink/checkpoint_exposure.h"
#include "core/sharelink/checkpoint_files.h"
#include "platform/durable_entry.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

// Names what the fingerprint is for; changing it orphans every keyed checkpoint on disk.
constexpr const char kFingerprintContext[] = "tarnbeck-share-link-archive-key-fp-v1";
// sizeof counts the terminating zero, hence the minus 1. An edit that alters the length stops the
// build.
static_assert(sizeof(kFingerprintContext) - 1 == 37);

// The array holds a fifth byte, the terminating zero. Copies and comparisons use exactly 4 bytes,
// so it never reaches a record.
constexpr char kPartMagic[] = "TBPD";

// The span borrows the characters, so the string must outlive the call it is passed to. Callers
// keep the JSON or record in a named local for that.
std::span<const std::uint8_t> as_bytes_checkpoint_store(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The error is dropped because callers are already settling another outcome. Whatever remains
// carries the creation prefix, which the sweep at opening looks for.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Follows symbolic links, so a dangling link counts as absent, and so does a path whose state
// cannot be determined.
bool exists_following_checkpoint_store(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Independent of the machine's byte order: 00 00 01 02 reads as 258. Each byte is widened to 32
// unsigned bits before the shift, as a top byte of 0x80 or more would not fit a signed int.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Fills a temporary directory completely and only then renames it, so no opener sees a checkpoint
// without its metadata or part log. Success means that some checkpoint stands at dir, not
// necessarily this one: at each failing step an existing dir counts as a concurrent opener's win.
// The caller must therefore read the metadata back from disk.
std::expected<void, UploadError> create_checkpoint(const fs::path& root, const fs::path& dir,
                                                   const PackageCheckpointGeometry& geometry) {
  // Placed in root, next to the target, so that the rename stays within one directory. The prefix
  // comes from the target's name, and the opener derives its sweep from the same one.
  const fs::path temp =
      root / (checkpoint_temp_prefix(dir.filename().string()) + platform::random_uuid_v4());
  if (auto made = create_checkpoint_dir(temp); !made) {
    // A concurrent opener's sweep may have taken our fresh temporary directory; its checkpoint
    // is then the one to open.
    remove_tree_quietly(temp);
    if (exists_following_checkpoint_store(dir)) return {};
    return made;
  }
  auto build = [&]() -> std::expected<void, UploadError> {
    PackageCheckpointMetadata metadata;
    // Chosen anew for each attempt at creation; if another opener wins, this id vanishes with the
    // temporary directory.
    metadata.package_id = platform::random_uuid_v4();
    metadata.geometry = geometry;
    const std::string json = write_checkpoint_metadata(metadata);
    if (auto written =
            write_checkpoint_file(temp / "metadata.json", as_bytes_checkpoint_store(json));
        !written) {
      return written;
    }
    // The log is created empty because recover_part_log treats a missing file as a failed read,
    // not as zero parts.
    if (auto failed = platform::write_new_file_synced(temp / "parts.log", {})) {
      if (failed->stage == platform::DurableStage::kSync) {
        return std::unexpected(retryable_error("Failed to sync package checkpoint part log"));
      }
      return std::unexpected(retryable_error("Failed to create package checkpoint file"));
    }
    return open_checkpoint_dir(temp);
  };
  if (auto built = build(); !built) {
    remove_tree_quietly(temp);
    // A concurrent opener that found the directory in place sweeps creation leftovers, ours
    // included; its directory is then the one to open.
    if (exists_following_checkpoint_store(dir)) return {};
    return built;
  }
  if (auto renamed = rename_checkpoint_path(temp, dir, false); !renamed) {
    // Another opener may have been faster: its directory wins and ours is discarded.
    remove_tree_quietly(temp);
    if (exists_following_checkpoint_store(dir)) return {};
    return renamed;
  }
  return open_checkpoint_dir(root);
}

}  // namespace

std::expected<PackageCheckpointGeometry, UploadError> package_geometry(
    std::string staging_id, std::uint64_t part_size, std::uint64_t archive_size,
    std::uint64_t total_entries, const std::optional<crypto::Key32>& key) {
  if (part_size == 0) {
    return std::unexpected(permanent_error("Invalid package checkpoint part size"));
  }
  // Rounds up without adding to archive_size first, which could overflow. With parts of 1024, 4000
  // bytes give 3 + 1 = 4 parts, 4096 give exactly 4, and an empty archive gives 0.
  const std::uint64_t count = archive_size / part_size + (archive_size % part_size != 0 ? 1 : 0);
  // Must precede the cast below, which would silently drop the high bits. Part numbers also have
  // just four bytes in a log record.
  if (count > 0xFFFFFFFFull) {
    return std::unexpected(permanent_error("Package checkpoint part count overflow"));
  }
  PackageCheckpointGeometry g;
  g.staging_id = std::move(staging_id);
  g.part_size = part_size;
  g.archive_size = archive_size;
  g.expected_part_count = static_cast<std::uint32_t>(count);
  g.total_entries = total_entries;
  g.encrypted = key.has_value();
  // Set exactly when encrypted is true. As part of the geometry it makes reopening with a
  // different key, or without one, fail the comparison in open_package_checkpoint.
  if (key) g.archive_key_fingerprint = blake3_hex(blake3_derive_key(kFingerprintContext, *key));
  return g;
}

std::string write_checkpoint_metadata(const PackageCheckpointMetadata& metadata) {
  return codec::write(metadata);
}

// Checks only that the text decodes into the record. Whether the schema version and geometry are
// the wanted ones is left to the caller.
std::expected<PackageCheckpointMetadata, UploadError> parse_checkpoint_metadata(
    std::string_view text, std::string_view label) {
  Result<PackageCheckpointMetadata> read = codec::read<PackageCheckpointMetadata>(text);
  if (!read) {
    return std::unexpected(permanent_error(fmt::format("Package checkpoint {} is corrupt", label)));
  }
  return std::move(*read);
}

// Offsets: magic at 0, part at 4, digest at 8, check at 40, together 72 bytes. Part 258 is stored
// as 00 00 01 02, which read_be32 turns back. The layout must stay in step with recover_part_log.
std::string part_log_record(std::uint32_t part, const Blake3Digest& digest) {
  std::string record(kPartRecordSize, '\0');
  std::memcpy(record.data(), kPartMagic, 4);
  record[4] = static_cast<char>(part >> 24);
  record[5] = static_cast<char>(part >> 16);
  record[6] = static_cast<char>(part >> 8);
  record[7] = static_cast<char>(part);
  std::memcpy(record.data() + 8, digest.data(), digest.size());
  // Taken only after the first 40 bytes are final, since it covers the magic, the part number and
  // the digest.
  const Blake3Digest check = blake3(std::string_view(record).substr(0, 40));
  std::memcpy(record.data() + 40, check.data(), check.size());
  return record;
}

// Repeating records are tolerated when they agree, and only an incomplete end is repaired. A whole
// record that fails a check refuses the entire log, because dropping it would hide that a part was
// once recorded.
std::expected<std::map<std::uint32_t, Blake3Digest>, UploadError> recover_part_log(
    const fs::path& log, std::uint32_t part_count) {
  // Room for one record per part plus the longest possible torn tail of 71 bytes. For 4 parts that
  // is 4 * 72 + 71 = 359, so a fifth whole record (360 bytes) is refused. The 64-bit operand keeps
  // the product from wrapping for large counts.
  const std::uint64_t limit = kPartRecordSize * std::uint64_t{part_count} + kPartRecordSize - 1;
  platform::BoundedRead read = platform::read_bounded(log, limit);
  switch (read.status) {
    case platform::BoundedRead::Status::kOk:
      break;
    case platform::BoundedRead::Status::kTooLarge:
      return std::unexpected(
          permanent_error("Package checkpoint part log exceeds upload geometry"));
    case platform::BoundedRead::Status::kMissing:
    case platform::BoundedRead::Status::kFailed:
      return std::unexpected(retryable_error("Failed to read package checkpoint part log"));
  }
  std::map<std::uint32_t, Blake3Digest> parts;
  // Rounds down: 150 bytes hold 2 whole records, and the last 6 bytes are left for the tail
  // handling below.
  const std::size_t whole = read.bytes.size() / kPartRecordSize;
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint8_t* rec = read.bytes.data() + i * kPartRecordSize;
    const Blake3Digest check = blake3(std::string_view(reinterpret_cast<const char*>(rec), 40));
    if (std::memcmp(rec, kPartMagic, 4) != 0 || std::memcmp(rec + 40, check.data(), 32) != 0) {
      return std::unexpected(permanent_error("Package checkpoint parts.log corruption"));
    }
    const std::uint32_t part = read_be32(rec + 4);
    // Parts are numbered from 1. With a part count of 0, every record is refused.
    if (part == 0 || part > part_count) {
      return std::unexpected(permanent_error("Package checkpoint part number is invalid"));
    }
    Blake3Digest digest{};
    std::memcpy(digest.data(), rec + 8, digest.size());
    // emplace keeps an entry that is already there and returns it, so a repeated part is compared
    // with its first digest: equal passes, different fails.
    const auto [at, added] = parts.emplace(part, digest);
    if (!added && at->second != digest) {
      return std::unexpected(permanent_error("Package checkpoint duplicate part digest mismatch"));
    }
  }
  // Done after the loop, so a log that fails a check is left unmodified. Without the cut, the next
  // append would follow the partial bytes and shift every later record off its 72-byte boundary. A
  // log of 150 bytes is cut to 144.
  if (read.bytes.size() % kPartRecordSize != 0) {
    // A torn last write: only the whole records count, and they were all checked above.
    if (auto failed = platform::truncate_synced(log, whole * kPartRecordSize)) {
      if (failed->stage == platform::DurableStage::kSync) {
        return std::unexpected(
            retryable_error("Failed to sync recovered package checkpoint part log"));
      }
      return std::unexpected(retryable_error("Failed to recover package checkpoint part log"));
    }
  }
  return parts;
}

// package_id_ is copied out before metadata is moved from; this relies on the members' declaration
// order, which decides the order of initialisation. The separate constant copy lets package_id()
// return a reference without taking the lock.
PackageCheckpoint::PackageCheckpoint(fs::path dir, PackageCheckpointMetadata metadata,
                                     std::map<std::uint32_t, Blake3Digest> parts)
    : dir_(std::move(dir)),
      package_id_(metadata.package_id),
      metadata_(std::move(metadata)),
      parts_(std::move(parts)) {}

std::expected<std::shared_ptr<PackageCheckpoint>, UploadError>
PackageCheckpoint::open_package_checkpoint(const fs::path& root,
                                           const PackageCheckpointGeometry& geometry) {
  std::error_code ec;
  // Asked before create_directories, since afterwards the root exists either way. Only a root
  // created here is narrowed to owner access; an existing one keeps its permissions.
  const bool root_existed = fs::exists(root, ec);
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(retryable_error("Failed to create package checkpoint root"));
  if (!root_existed) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(retryable_error("Failed to create package checkpoint root"));
  }
  const fs::path dir = package_checkpoint_dir(root, geometry.staging_id);
  const std::string creation_prefix = checkpoint_temp_prefix(dir.filename().string());
  if (!exists_following_checkpoint_store(dir)) {
    if (auto created = create_checkpoint(root, dir, geometry); !created) {
      return std::unexpected(created.error());
    }
  }
  // Runs once dir is in place. An opener whose half-built directory is removed by this sweep then
  // finds dir and uses it, whereas sweeping earlier could leave it with neither.
  if (auto swept = sweep_checkpoint_temp_files(root, creation_prefix); !swept) {
    return std::unexpected(swept.error());
  }
  for (std::string_view name : {"metadata.json", "sidecar_put_started", "records", "sidecar"}) {
    if (auto swept = sweep_checkpoint_temp_files(dir, checkpoint_temp_prefix(name)); !swept) {
      return std::unexpected(swept.error());
    }
  }
  auto bytes = read_checkpoint_file(dir / "metadata.json", kCheckpointMetadataLimit,
                                    permanent_error("Package checkpoint metadata exceeds 64 KiB"),
                                    retryable_error("Failed to read package checkpoint metadata"));
  if (!bytes) return std::unexpected(bytes.error());
  auto metadata = parse_checkpoint_metadata(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "metadata");
  if (!metadata) return std::unexpected(metadata.error());
  // Geometry equality covers the staging id, layout, sizes, counts and key fingerprint, so a
  // checkpoint is not continued with a changed archive or key. It comes before the log is read
  // because the part count bounds that read.
  if (metadata->schema_version != 1 || metadata->geometry != geometry) {
    return std::unexpected(permanent_error("Package checkpoint identity mismatch"));
  }
  auto parts = recover_part_log(dir / "parts.log", metadata->geometry.expected_part_count);
  if (!parts) return std::unexpected(parts.error());
  return std::make_shared<PackageCheckpoint>(dir, std::move(*metadata), std::move(*parts));
}

// Returns a copy made under the lock: the caller can use it freely, but it does not follow later
// changes.
PackageCheckpointMetadata PackageCheckpoint::metadata() const {
  std::lock_guard lock(metadata_mu_);
  return metadata_;
}

std::map<std::uint32_t, Blake3Digest> PackageCheckpoint::part_digests() const {
  std::lock_guard lock(parts_mu_);
  return parts_;
}

std::expected<void, UploadError> PackageCheckpoint::append_part_digest(std::uint32_t part,
                                                                       std::string_view bytes) {
  // The count is copied out in its own scope so that the metadata lock is released before the part
  // lock is taken.
  std::uint32_t count = 0;
  {
    std::lock_guard lock(metadata_mu_);
    count = metadata_.geometry.expected_part_count;
  }
  if (part == 0 || part > count) {
    return std::unexpected(permanent_error("Package checkpoint part number is invalid"));
  }
  // Hashing a part can take long, so it happens before the lock and does not hold up other
  // appends.
  const Blake3Digest digest = blake3(bytes);
  // Held across the lookup, the append and the insert. Otherwise two tasks with the same part
  // could both miss it in the map and both write a record.
  std::lock_guard lock(parts_mu_);
  if (const auto it = parts_.find(part); it != parts_.end()) {
    if (it->second == digest) return {};
    return std::unexpected(
        permanent_error(fmt::format("Package checkpoint part {} digest mismatch", part)));
  }
  const std::string record = part_log_record(part, digest);
  if (auto failed =
          platform::append_synced(dir_ / "parts.log", as_bytes_checkpoint_store(record))) {
    if (failed->stage == platform::DurableStage::kSync) {
      return std::unexpected(retryable_error("Failed to sync package checkpoint part digest"));
    }
    return std::unexpected(retryable_error("Failed to append package checkpoint part digest"));
  }
  // Reached only after the record was written and synced, so part_digests never reports a part
  // whose append failed.
  parts_.emplace(part, digest);
  return {};
}

// The caller must already hold metadata_mu_; locking it again here would not work with a plain
// std::mutex. The lock also keeps two publishes of metadata.json from overwriting each other's
// changes.
std::expected<void, UploadError> PackageCheckpoint::publish_metadata_locked(
    const PackageCheckpointMetadata& next) {
  const std::string json = write_checkpoint_metadata(next);
  if (auto published =
          publish_checkpoint_file(dir_ / "metadata.json", as_bytes_checkpoint_store(json));
      !published) {
    return published;
  }
  // Memory follows the file: if publishing fails, metadata_ keeps its former value and the call
  // can be repeated.
  metadata_ = next;
  return {};
}

std::expected<void, UploadError> PackageCheckpoint::bind_archive_identity(
    const cloud::ShareLinkArchiveIdentity& identity) {
  std::lock_guard lock(metadata_mu_);
  if (metadata_.archive_identity) {
    if (*metadata_.archive_identity == identity) return {};
    return std::unexpected(permanent_error("Package archive identity mismatch"));
  }
  // Changes go into a copy, so other fields are carried along and a failed publish leaves no
  // half-applied state.
  PackageCheckpointMetadata next = metadata_;
  next.archive_identity = identity;
  return publish_metadata_locked(next);
}

// Can be repeated at any point. If a run stops after the metadata flag but before the marker, the
// next call skips the flag and still writes the marker.
std::expected<void, UploadError> PackageCheckpoint::mark_sidecar_put_started() {
  {
    std::lock_guard lock(metadata_mu_);
    if (!metadata_.sidecar_put_started) {
      PackageCheckpointMetadata next = metadata_;
      next.sidecar_put_started = true;
      if (auto published = publish_metadata_locked(next); !published) return published;
    }
  }
  const fs::path marker = dir_ / "sidecar_put_started";
  // The limit is the exact marker length, so a longer file is already reported as corrupt by the
  // read.
  auto existing = read_optional_checkpoint_file(
      marker, kSidecarMarker.size(), permanent_error("Package sidecar exposure marker is corrupt"),
      retryable_error("Failed to read package sidecar exposure marker"));
  if (!existing) return std::unexpected(existing.error());
  // Absent is the normal first call. An existing marker is compared rather than rewritten, and a
  // shorter or different one is refused below.
  if (!*existing) return publish_checkpoint_file(marker, as_bytes_checkpoint_store(kSidecarMarker));
  if (std::string_view(reinterpret_cast<const char*>((*existing)->data()), (*existing)->size()) !=
      kSidecarMarker) {
    return std::unexpected(permanent_error("Package sidecar exposure marker is corrupt"));
  }
  return {};
}

}  // namespace tarnbeck::sharelink
