#include "core/sharelink/checkpoint_records.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/codec/codec.h"
#include "core/sharelink/checkpoint_files.h"
#include "core/sharelink/zip_layout.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordsTemp = ".records.tmp-";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

UploadError identity_mismatch() {
  return permanent_error("Package checkpoint records identity mismatch");
}
UploadError semantic_mismatch() {
  return permanent_error("Package checkpoint records semantic mismatch");
}
UploadError geometry_mismatch() {
  return permanent_error("Package checkpoint records archive geometry mismatch");
}
UploadError geometry_overflow() {
  return permanent_error("Package checkpoint records archive geometry overflow");
}

bool add_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > kU64Max - b) return false;
  out = a + b;
  return true;
}

std::expected<std::string, UploadError> serialize_entries(
    const std::vector<PackageIndexEntryV1>& entries) {
  std::string json = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) json += ',';
    write_package_index_entry(entries[i], json);
    if (json.size() + 1 > kPackageIndexMaxBytes) {
      return std::unexpected(permanent_error("Package checkpoint records exceed 64 MiB"));
    }
  }
  json += ']';
  return json;
}

std::expected<void, UploadError> write_records_dir(const PackageCheckpoint& checkpoint,
                                                   const fs::path& temp, std::string_view json,
                                                   const PackageRecordsMetadata& metadata) {
  const fs::path dir = checkpoint.dir();
  if (auto w = write_checkpoint_file(temp / "entries.json", as_bytes(json)); !w) return w;
  const std::string meta = codec::write(metadata);
  if (auto w = write_checkpoint_file(temp / "metadata.json", as_bytes(meta)); !w) return w;
  if (auto d = open_checkpoint_dir(temp); !d) return d;
  if (!rename_checkpoint_path(temp, dir / "records", false)) {
    if (exists_following(dir / "records")) return {};
    return std::unexpected(retryable_error("Failed to publish package checkpoint records"));
  }
  return open_checkpoint_dir(dir);
}

}  // namespace

std::expected<void, UploadError> check_checkpoint_records(
    const PackageScan& scan, const std::vector<PackageIndexEntryV1>& entries) {
  if (entries.size() != scan.entries.size()) return std::unexpected(semantic_mismatch());
  auto large = zip_needs_large_form(scan.entries);
  if (!large) return std::unexpected(share_link_error(std::move(large).error()));
  const std::uint64_t descriptor = *large ? 24 : 16;
  auto size = package_zip_size(scan.entries, *large);
  if (!size) return std::unexpected(share_link_error(std::move(size).error()));
  const std::uint64_t archive = scan.archive_size;
  if (*size != archive) return std::unexpected(geometry_mismatch());

  std::uint64_t offset = 0;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackageEntry& source = scan.entries[i];
    const PackageIndexEntryV1& entry = entries[i];
    auto normal = normalize_package_path(source.path);
    if (!normal || *normal != source.path) return std::unexpected(semantic_mismatch());
    if (!seen.insert(source.path).second) return std::unexpected(semantic_mismatch());
    const std::uint64_t name_length = source.path.size() + (source.is_dir() ? 1 : 0);
    std::uint64_t data = 0;
    if (!add_checked(offset, kZipLocalHeaderBase + name_length, data)) {
      return std::unexpected(geometry_overflow());
    }
    std::uint64_t length = 0;
    if (source.is_dir()) {
      if (!entry.directory || entry.path != source.path) {
        return std::unexpected(semantic_mismatch());
      }
    } else {
      std::uint64_t end = 0;
      if (entry.directory || entry.path != source.path || entry.data_offset != data ||
          entry.size != source.size || !add_checked(data, entry.size, end) || end > archive) {
        return std::unexpected(semantic_mismatch());
      }
      length = entry.size;
    }
    if (!add_checked(data, length, offset) || !add_checked(offset, descriptor, offset)) {
      return std::unexpected(geometry_overflow());
    }
  }
  if (offset > archive) return std::unexpected(geometry_mismatch());
  return {};
}

std::optional<std::string> check_dispatch_summary(const PackageScan& scan,
                                                  const signaling::FolderPackageSummary& summary) {
  const std::uint64_t entries = scan.entries.size();
  if (summary.index_version == 1 && summary.total_entries == entries &&
      summary.archive_size == scan.archive_size) {
    return std::nullopt;
  }
  return fmt::format(
      "Package dispatch summary mismatch: dispatch indexVersion={}, totalEntries={}, "
      "archiveSize={}; scanned indexVersion=1, totalEntries={}, archiveSize={}",
      summary.index_version, summary.total_entries, summary.archive_size, entries,
      scan.archive_size);
}

std::expected<std::optional<std::vector<PackageIndexEntryV1>>, UploadError> load_checkpoint_records(
    const PackageCheckpoint& checkpoint, const PackageScan& scan) {
  using Loaded = std::optional<std::vector<PackageIndexEntryV1>>;
  const fs::path dir = checkpoint.dir();
  if (auto swept = sweep_checkpoint_temp_files(dir, kRecordsTemp); !swept) {
    return std::unexpected(swept.error());
  }
  const fs::path records = dir / "records";
  if (!exists_following(records)) return Loaded();
  auto meta_bytes = read_optional_checkpoint_file(
      records / "metadata.json", kCheckpointMetadataLimit,
      permanent_error("Package checkpoint records metadata exceeds 64 KiB"),
      retryable_error("Failed to read package checkpoint records metadata"));
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  if (!*meta_bytes) {
    return std::unexpected(retryable_error("Failed to read package checkpoint records metadata"));
  }
  Result<PackageRecordsMetadata> metadata =
      codec::read<PackageRecordsMetadata>(as_text(**meta_bytes));
  if (!metadata) {
    return std::unexpected(permanent_error("Package checkpoint records metadata is corrupt"));
  }
  const PackageCheckpointGeometry geometry = checkpoint.metadata().geometry;
  if (metadata->schema_version != 1 || metadata->package_id != checkpoint.package_id() ||
      metadata->geometry != geometry || metadata->entry_count != scan.entries.size() ||
      metadata->entry_count != geometry.total_entries ||
      geometry.archive_size != scan.archive_size) {
    return std::unexpected(identity_mismatch());
  }
  if (metadata->stored_size > kPackageIndexMaxBytes) {
    return std::unexpected(permanent_error("Package checkpoint records exceed 64 MiB"));
  }
  auto json = read_checkpoint_file(records / "entries.json", kPackageIndexMaxBytes,
                                   permanent_error("Package checkpoint records exceed 64 MiB"),
                                   retryable_error("Failed to read package checkpoint records"));
  if (!json) return std::unexpected(json.error());
  if (json->size() != metadata->stored_size ||
      blake3_hex(blake3(as_text(*json))) != metadata->blake3) {
    return std::unexpected(permanent_error("Package checkpoint records digest mismatch"));
  }
  auto entries = parse_package_index_entries(as_text(*json));
  if (!entries) return std::unexpected(permanent_error("Package checkpoint records is corrupt"));
  if (entries->size() != geometry.total_entries) return std::unexpected(identity_mismatch());
  if (auto checked = check_checkpoint_records(scan, *entries); !checked) {
    return std::unexpected(checked.error());
  }
  return Loaded(std::move(*entries));
}

std::expected<void, UploadError> publish_checkpoint_records(
    const PackageCheckpoint& checkpoint, const PackageScan& scan,
    const std::vector<PackageIndexEntryV1>& entries) {
  if (auto checked = check_checkpoint_records(scan, entries); !checked) return checked;
  const PackageCheckpointGeometry geometry = checkpoint.metadata().geometry;
  if (geometry.archive_size != scan.archive_size || geometry.total_entries != scan.entries.size()) {
    return std::unexpected(geometry_mismatch());
  }
  auto existing = load_checkpoint_records(checkpoint, scan);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (**existing == entries) return {};
    return std::unexpected(identity_mismatch());
  }
  auto json = serialize_entries(entries);
  if (!json) return std::unexpected(json.error());
  const PackageRecordsMetadata metadata{1,
                                        checkpoint.package_id(),
                                        geometry,
                                        entries.size(),
                                        json->size(),
                                        blake3_hex(blake3(*json))};
  const fs::path dir = checkpoint.dir();
  if (auto swept = sweep_checkpoint_temp_files(dir, kRecordsTemp); !swept) return swept;
  const fs::path temp = dir / (std::string(kRecordsTemp) + platform::random_uuid_v4());
  if (auto made = create_checkpoint_dir(temp); !made) return made;
  auto written = write_records_dir(checkpoint, temp, *json, metadata);
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (!written) return written;
  auto loaded = load_checkpoint_records(checkpoint, scan);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    return std::unexpected(retryable_error("Published package checkpoint records are missing"));
  }
  if (**loaded != entries) return std::unexpected(identity_mismatch());
  const fs::path legacy = dir / "records.json";
  if (exists_following(legacy)) {
    if (!fs::remove(legacy, ec) || ec) {
      return std::unexpected(retryable_error("Failed to remove legacy package checkpoint records"));
    }
    return open_checkpoint_dir(dir);
  }
  return {};
}

}  // namespace tarnbeck::sharelink
