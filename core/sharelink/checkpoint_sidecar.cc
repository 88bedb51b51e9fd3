#include "core/sharelink/checkpoint_sidecar.h"

#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/codec/codec.h"
#include "core/sharelink/checkpoint_exposure.h"
#include "core/sharelink/checkpoint_files.h"
#include "core/sharelink/package_index.h"
#include "platform/durable_entry.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

std::string_view as_text_checkpoint_sidecar(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::uint8_t> as_bytes_checkpoint_sidecar(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool exists_following_checkpoint_sidecar(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

UploadError identity_mismatch_checkpoint_sidecar() {
  return permanent_error(std::string(kSidecarIdentityText));
}

bool same_content(const PackageSidecar& sidecar, const cloud::ShareLinkArchiveIdentity& identity,
                  const Bytes& stored, const std::string& digest) {
  return sidecar.metadata.archive_identity == identity &&
         sidecar.metadata.stored_size == stored.size() && sidecar.metadata.blake3 == digest &&
         sidecar.body == stored;
}

std::expected<void, UploadError> write_sidecar_dir(const PackageCheckpoint& checkpoint,
                                                   const fs::path& temp, const Bytes& stored,
                                                   const PackageSidecarMetadata& metadata) {
  const fs::path dir = checkpoint.dir();
  if (auto w = write_checkpoint_file(temp / "body.bin", stored); !w) return w;
  const std::string json = codec::write(metadata);
  if (auto w = write_checkpoint_file(temp / "metadata.json", as_bytes_checkpoint_sidecar(json)); !w)
    return w;
  if (auto d = open_checkpoint_dir(temp); !d) return d;
  if (!rename_checkpoint_path(temp, dir / "sidecar", false)) {
    // Another publication was faster when a sidecar is in place now; the caller compares.
    if (exists_following_checkpoint_sidecar(dir / "sidecar")) return {};
    return std::unexpected(retryable_error("Failed to publish package sidecar checkpoint"));
  }
  return open_checkpoint_dir(dir);
}

}  // namespace

std::expected<std::optional<PackageSidecar>, UploadError> load_checkpoint_sidecar(
    const PackageCheckpoint& checkpoint) {
  const fs::path sidecar = checkpoint.dir() / "sidecar";
  if (!exists_following_checkpoint_sidecar(sidecar)) return std::optional<PackageSidecar>();
  auto meta_bytes = read_optional_checkpoint_file(
      sidecar / "metadata.json", kCheckpointMetadataLimit,
      permanent_error("Package checkpoint sidecar metadata exceeds 64 KiB"),
      retryable_error("Failed to read package sidecar metadata"));
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  if (!*meta_bytes) {
    return std::unexpected(retryable_error("Failed to read package sidecar metadata"));
  }
  Result<PackageSidecarMetadata> metadata =
      codec::read<PackageSidecarMetadata>(as_text_checkpoint_sidecar(**meta_bytes));
  if (!metadata) {
    return std::unexpected(permanent_error("Package checkpoint sidecar metadata is corrupt"));
  }
  platform::BoundedRead body = platform::read_bounded(sidecar / "body.bin", kPackageIndexMaxBytes);
  switch (body.status) {
    case platform::BoundedRead::Status::kOk:
      break;
    case platform::BoundedRead::Status::kTooLarge:
      return std::unexpected(permanent_error("Package checkpoint sidecar exceeds 64 MiB"));
    case platform::BoundedRead::Status::kMissing:
    case platform::BoundedRead::Status::kFailed:
      return std::unexpected(retryable_error("Failed to read package sidecar body"));
  }
  if (body.bytes.empty()) {
    return std::unexpected(permanent_error("Package checkpoint sidecar exceeds 64 MiB"));
  }
  if (body.bytes.size() != metadata->stored_size)
    return std::unexpected(identity_mismatch_checkpoint_sidecar());
  const std::string digest = blake3_hex(blake3(as_text_checkpoint_sidecar(body.bytes)));
  const auto bound = checkpoint.metadata().archive_identity;
  if (!bound) {
    return std::unexpected(permanent_error("Package sidecar has no bound archive identity"));
  }
  if (metadata->schema_version != 1 || metadata->package_id != checkpoint.package_id() ||
      metadata->archive_identity != *bound || metadata->blake3 != digest) {
    return std::unexpected(identity_mismatch_checkpoint_sidecar());
  }
  return std::optional<PackageSidecar>(PackageSidecar{std::move(*metadata), std::move(body.bytes)});
}

std::expected<PackageSidecar, UploadError> publish_checkpoint_sidecar(
    PackageCheckpoint& checkpoint, const cloud::ShareLinkArchiveIdentity& identity,
    const Bytes& stored) {
  if (stored.empty() || stored.size() > kPackageIndexMaxBytes) {
    return std::unexpected(permanent_error(std::string(kStoredIndexSizeText)));
  }
  if (auto bound = checkpoint.bind_archive_identity(identity); !bound) {
    return std::unexpected(bound.error());
  }
  const std::string digest = blake3_hex(blake3(as_text_checkpoint_sidecar(stored)));
  auto existing = load_checkpoint_sidecar(checkpoint);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (same_content(**existing, identity, stored, digest)) return std::move(**existing);
    return std::unexpected(identity_mismatch_checkpoint_sidecar());
  }
  if (auto unexposed = ensure_sidecar_unexposed(checkpoint); !unexposed) {
    return std::unexpected(unexposed.error());
  }
  const fs::path temp =
      checkpoint.dir() / (checkpoint_temp_prefix("sidecar") + platform::random_uuid_v4());
  if (auto made = create_checkpoint_dir(temp); !made) return std::unexpected(made.error());
  const PackageSidecarMetadata metadata{1, checkpoint.package_id(), identity, stored.size(),
                                        digest};
  auto written = write_sidecar_dir(checkpoint, temp, stored, metadata);
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (!written) return std::unexpected(written.error());
  auto loaded = load_checkpoint_sidecar(checkpoint);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    return std::unexpected(retryable_error("Published package sidecar checkpoint is missing"));
  }
  if (!same_content(**loaded, identity, stored, digest)) {
    return std::unexpected(identity_mismatch_checkpoint_sidecar());
  }
  return std::move(**loaded);
}

std::expected<void, UploadError> ensure_sidecar_unexposed(const PackageCheckpoint& checkpoint) {
  const UploadError exposed = permanent_error(std::string(kSidecarExposedText));
  const std::string staging_id = checkpoint.metadata().geometry.staging_id;
  if (!checkpoint.dir().has_parent_path()) return std::unexpected(exposed);
  if (read_checkpoint_exposure(checkpoint.dir().parent_path(), staging_id) !=
      CheckpointExposure::kNotExposed) {
    return std::unexpected(exposed);
  }
  return {};
}

}  // namespace tarnbeck::sharelink
