#include "core/sharelink/checkpoint_exposure.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/codec/codec.h"
#include "core/sharelink/checkpoint_store.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetadataCap = 65536;

enum class ReadKind { kAbsent, kFailed, kRead };
struct CappedRead {
  ReadKind kind = ReadKind::kFailed;
  std::string bytes;
};

// A missing file is absent; a larger file than |cap| (by its size or by what can be read) and
// any other failure is kFailed.
CappedRead read_capped(const fs::path& path, std::size_t cap) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) {
      return {ReadKind::kAbsent, {}};
    }
    return {};
  }
  if (!fs::is_regular_file(st)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec || size > cap) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(cap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > cap) return {};
  return {ReadKind::kRead, std::move(bytes)};
}

// "metadata.json" read as the store's own record (the strict reader: every key it always writes,
// no repeated key), of version 1 and for |staging_id|.
bool metadata_valid(const fs::path& dir, std::string_view staging_id, bool& put_started) {
  const CappedRead read = read_capped(dir / "metadata.json", kMetadataCap);
  if (read.kind != ReadKind::kRead) return false;
  Result<PackageCheckpointMetadata> doc = codec::read<PackageCheckpointMetadata>(read.bytes);
  if (!doc || doc->schema_version != 1 || doc->geometry.staging_id != staging_id) return false;
  put_started = doc->sidecar_put_started;
  return true;
}

}  // namespace

fs::path package_checkpoint_dir(const fs::path& root, std::string_view staging_id) {
  std::string name;
  for (char c : staging_id) {
    if (name.size() >= 80) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  if (name.empty()) name = "unknown";
  const std::string hash = blake3_hex(blake3(staging_id)).substr(0, 16);
  return root / (name + "-" + hash + ".package-v1");
}

CheckpointExposure read_checkpoint_exposure(const fs::path& root, std::string_view staging_id) {
  const fs::path dir = package_checkpoint_dir(root, staging_id);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec) {
    return ec == std::errc::no_such_file_or_directory ? CheckpointExposure::kNotExposed
                                                      : CheckpointExposure::kUncertain;
  }
  if (!fs::exists(st)) return CheckpointExposure::kNotExposed;
  if (!fs::is_directory(st)) return CheckpointExposure::kUncertain;

  bool put_started = false;
  const bool valid = metadata_valid(dir, staging_id, put_started);
  if (valid && put_started) return CheckpointExposure::kExposed;

  const CappedRead marker = read_capped(dir / "sidecar_put_started", kSidecarMarker.size());
  if (marker.kind == ReadKind::kFailed) return CheckpointExposure::kUncertain;
  if (marker.kind == ReadKind::kRead) {
    return marker.bytes == kSidecarMarker ? CheckpointExposure::kExposed
                                          : CheckpointExposure::kUncertain;
  }
  if (!valid) return CheckpointExposure::kUncertain;
  const fs::file_status sidecar = fs::symlink_status(dir / "sidecar", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return CheckpointExposure::kUncertain;
  return fs::exists(sidecar) ? CheckpointExposure::kUncertain : CheckpointExposure::kNotExposed;
}

}  // namespace tarnbeck::sharelink
