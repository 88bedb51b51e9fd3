#include "core/objectstore/bundle_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/positioned_file.h"

namespace tarnbeck::objectstore {

namespace fs = std::filesystem;
using transfer::tag_storage_error;

fs::path bundle_staging_dir(const fs::path& destination, std::string_view transfer_id) {
  std::string id = transfer::sanitize_id64(transfer_id);
  if (id.empty()) id = "transfer";
  return destination / (".tb-" + id + ".tmp");
}

fs::path join_entry_path(const fs::path& root, std::string_view entry) {
  fs::path out = root;
  std::size_t at = 0;
  while (at <= entry.size()) {
    std::size_t next = entry.find_first_of("/\\", at);
    if (next == std::string_view::npos) next = entry.size();
    std::string_view part = entry.substr(at, next - at);
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    at = next + 1;
  }
  return out;
}

Expected<StagedBundle, std::string> prepare_staged_bundle(
    const fs::path& destination, std::string_view transfer_id,
    std::vector<transfer::BundleEntry> entries) {
  for (const auto& e : entries) {
    if (auto ok = transfer::validate_bundle_entry_path(e.path); !ok) {
      return std::unexpected(ok.error().message);
    }
  }
  StagedBundle bundle;
  bundle.staging_root = bundle_staging_dir(destination, transfer_id);
  bundle.destination_root = destination;
  std::error_code ec;
  fs::create_directories(bundle.staging_root, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create staging dir {}: {}",
                                       bundle.staging_root.string(), ec.message()));
  }
  bundle.offsets.reserve(entries.size() + 1);
  bundle.offsets.push_back(0);
  for (const auto& e : entries) {
    const std::uint64_t last = bundle.offsets.back();
    bundle.offsets.push_back(e.size > UINT64_MAX - last ? UINT64_MAX : last + e.size);
  }
  for (const auto& e : entries) {
    const fs::path p = join_entry_path(bundle.staging_root, e.path);
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to create staging dir {}: {}",
                                         p.parent_path().string(), ec.message()));
    }
    // Every entry is created here, not when its first chunk arrives: a destination that cannot
    // hold the folder fails before any byte is fetched.
    auto file = platform::PositionedFile::open(p, platform::PositionedFile::Mode::kCreateOrOpen);
    if (!file) {
      return std::unexpected(
          tag_storage_error("Failed to create staged file " + p.string(), file.error()));
    }
    auto size = file->size();
    if (!size || *size != e.size) {
      if (auto cut = file->truncate(e.size); !cut) {
        return std::unexpected(
            tag_storage_error("Failed to size staged file " + p.string(), cut.error()));
      }
    }
  }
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
  while (!data.empty()) {
    auto n = file->write_at(offset, data);
    if (!n) {
      return std::unexpected(
          tag_storage_error("Failed to write staged file " + path.string(), n.error()));
    }
    if (*n == 0) {
      return std::unexpected("Failed to write staged file " + path.string() +
                             ": failed to write whole buffer");
    }
    offset += *n;
    data = data.subspan(*n);
  }
  return {};
}

Expected<void, std::string> write_bundle_chunk(const StagedBundle& bundle, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) {
  const std::uint64_t size = bundle.offsets.back();
  if (offset > size || data.size() > size - offset) {
    return std::unexpected(fmt::format(
        "Chunk at bundle offset {} ({} bytes) overruns bundle size {}", offset, data.size(), size));
  }
  if (data.empty()) return {};
  // The last entry whose start is <= offset: empty entries before it are skipped.
  auto it = std::upper_bound(bundle.offsets.begin(), bundle.offsets.end() - 1, offset);
  std::size_t e = static_cast<std::size_t>(it - bundle.offsets.begin()) - 1;
  std::uint64_t q = offset;
  while (!data.empty() && e < bundle.entries.size()) {
    const std::uint64_t entry_end = bundle.offsets[e + 1];
    if (entry_end <= q) {
      ++e;
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(entry_end - q, data.size());
    auto wrote = write_staged_at(join_entry_path(bundle.staging_root, bundle.entries[e].path),
                                 q - bundle.offsets[e], data.first(take), true);
    if (!wrote) return wrote;
    data = data.subspan(take);
    q += take;
    ++e;
  }
  return {};
}

Expected<void, std::string> verify_staged_bundle_checksum(
    const StagedBundle& bundle, const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return {};
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(1048576);
  for (const auto& e : bundle.entries) {
    if (e.size == 0) continue;
    const fs::path p = join_entry_path(bundle.staging_root, e.path);
    auto file = platform::PositionedFile::open(p, platform::PositionedFile::Mode::kReadOnly);
    if (!file) {
      return std::unexpected(
          fmt::format("Failed to reopen staged file {}: {}", p.string(), file.error().message));
    }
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

// A free name beside |path| for moving it aside.
fs::path aside_path(const fs::path& path) {
  for (int n = 0;; ++n) {
    fs::path candidate =
        path.parent_path() / fmt::format(".{}.tb-replaced-{}", path.filename().string(), n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace

Expected<std::size_t, std::string> finalize_staged_bundle(const StagedBundle& bundle) {
  std::size_t moved = 0;
  for (const auto& e : bundle.entries) {
    const fs::path s = join_entry_path(bundle.staging_root, e.path);
    const fs::path d = join_entry_path(bundle.destination_root, e.path);
    std::error_code ec;
    fs::create_directories(d.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to create dir {}: {}", d.parent_path().string(), ec.message()));
    }
    std::optional<fs::path> aside;
    if (fs::is_directory(fs::symlink_status(d, ec))) {
      aside = aside_path(d);
      fs::rename(d, *aside, ec);
      if (ec) {
        return std::unexpected(
            fmt::format("Failed to move aside directory {}: {}", d.string(), ec.message()));
      }
    }
    // rename() replaces an existing file in one step, so the old file is never missing.
    fs::rename(s, d, ec);
    if (ec) {
      std::error_code back;
      if (aside) fs::rename(*aside, d, back);
      return std::unexpected(fmt::format("Failed to rename staged file {} to {}: {}", s.string(),
                                         d.string(), ec.message()));
    }
    if (aside) fs::remove_all(*aside, ec);
    ++moved;
  }
  std::error_code ec;
  fs::remove_all(bundle.staging_root, ec);
  return moved;
}

bool is_bundle_manifest_text(std::string_view manifest) {
  return manifest.find("\"format\"") != std::string_view::npos &&
         manifest.find("\"bundle\"") != std::string_view::npos;
}

Expected<std::optional<transfer::EncryptionMeta>, std::string> parse_single_file_manifest(
    std::string_view manifest) {
  auto parsed = transfer::deserialize_bundle_manifest(manifest);
  if (!parsed) {
    return std::unexpected("Failed to parse single-file manifest: " + parsed.error().message);
  }
  if (!parsed->encryption) return std::optional<transfer::EncryptionMeta>();
  const auto& enc = *parsed->encryption;
  const bool has_recipients = enc.recipients && !enc.recipients->empty();
  if (!enc.ephemeral_pub && !has_recipients) {
    return std::unexpected(
        std::string("Single-file manifest has an encryption block with neither recipients nor an "
                    "ephemeral key"));
  }
  return std::optional<transfer::EncryptionMeta>(enc);
}

}  // namespace tarnbeck::objectstore
