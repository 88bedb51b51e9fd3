#include "core/sharelink/checkpoint_files.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/utf8.h"
#include "platform/durable_entry.h"
#include "platform/machine_facts.h"

namespace tarnbeck::sharelink {
namespace fs = std::filesystem;

std::string checkpoint_temp_prefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

CheckpointResult write_checkpoint_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto failed = platform::write_new_file_synced(path, bytes);
  if (!failed) return {};
  switch (failed->stage) {
    case platform::DurableStage::kCreate:
      return std::unexpected(retryable_error("Failed to create package checkpoint file"));
    case platform::DurableStage::kWrite:
      return std::unexpected(retryable_error("Failed to write package checkpoint file"));
    case platform::DurableStage::kSync:
      break;
  }
  return std::unexpected(retryable_error("Failed to sync package checkpoint file"));
}

CheckpointResult rename_checkpoint_path(const fs::path& from, const fs::path& to, bool replace) {
  if (from.native().find('\0') != std::string::npos ||
      to.native().find('\0') != std::string::npos) {
    return std::unexpected(permanent_error("Package checkpoint path contains an invalid NUL"));
  }
  auto moved = platform::rename_durably(from, to, replace);
  if (!moved) {
    return std::unexpected(retryable_error(
        fmt::format("Failed to atomically publish package checkpoint path (os error {})",
                    moved.error().cause.value())));
  }
  return {};
}

CheckpointResult open_checkpoint_dir(const fs::path& path) {
  const auto kind = platform::entry_kind(path);
  if (!kind || *kind == platform::EntryKind::kMissing) {
    return std::unexpected(retryable_error("Failed to inspect package checkpoint directory"));
  }
  if (*kind != platform::EntryKind::kDirectory) {
    return std::unexpected(permanent_error("Package checkpoint directory path is not a directory"));
  }
  return {};
}

CheckpointResult create_checkpoint_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec) || ec) {
    return std::unexpected(retryable_error("Failed to create package checkpoint directory"));
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(retryable_error("Failed to create package checkpoint directory"));
  return {};
}

CheckpointResult publish_checkpoint_file(const fs::path& target,
                                         std::span<const std::uint8_t> bytes) {
  if (!target.has_parent_path()) {
    return std::unexpected(permanent_error("Package checkpoint path has no parent"));
  }
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected(permanent_error("Package checkpoint filename is invalid"));
  }
  const fs::path temp =
      target.parent_path() / (checkpoint_temp_prefix(name) + platform::random_uuid_v4());
  std::error_code ec;
  if (auto written = write_checkpoint_file(temp, bytes); !written) {
    fs::remove(temp, ec);
    return written;
  }
  if (!rename_checkpoint_path(temp, target, true)) {
    fs::remove(temp, ec);
    return std::unexpected(retryable_error("Failed to atomically publish package checkpoint file"));
  }
  return open_checkpoint_dir(target.parent_path());
}

std::expected<std::optional<Bytes>, UploadError> read_optional_checkpoint_file(
    const fs::path& path, std::uint64_t limit, const UploadError& too_large,
    const UploadError& read_failed) {
  platform::BoundedRead read = platform::read_bounded(path, limit);
  switch (read.status) {
    case platform::BoundedRead::Status::kOk:
      return std::optional<Bytes>(std::move(read.bytes));
    case platform::BoundedRead::Status::kMissing:
      return std::optional<Bytes>();
    case platform::BoundedRead::Status::kTooLarge:
      return std::unexpected(too_large);
    case platform::BoundedRead::Status::kFailed:
      break;
  }
  return std::unexpected(read_failed);
}

std::expected<Bytes, UploadError> read_checkpoint_file(const fs::path& path, std::uint64_t limit,
                                                       const UploadError& too_large,
                                                       const UploadError& read_failed) {
  auto read = read_optional_checkpoint_file(path, limit, too_large, read_failed);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read_failed);
  return std::move(**read);
}

std::expected<nlohmann::json, UploadError> parse_checkpoint_json(
    std::span<const std::uint8_t> bytes, std::string_view label) {
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(permanent_error(fmt::format("Package checkpoint {} is corrupt", label)));
  }
  return doc;
}

CheckpointResult sweep_checkpoint_temp_files(const fs::path& dir, std::string_view prefix) {
  const UploadError scan_failed = retryable_error("Failed to scan package checkpoint temp files");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(scan_failed);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(scan_failed);
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(prefix)) continue;
    const auto kind = platform::entry_kind(entry);
    if (!kind) return std::unexpected(scan_failed);
    std::error_code rm;
    if (*kind == platform::EntryKind::kDirectory) {
      fs::remove_all(entry, rm);  // does not follow links inside
    } else {
      fs::remove(entry, rm);  // a link itself, never its target
    }
    // Gone already, or still being filled by a concurrent opener (which then finds the winner's
    // checkpoint in place): neither stops this sweep.
    if (rm && rm != std::errc::no_such_file_or_directory && rm != std::errc::directory_not_empty) {
      return std::unexpected(retryable_error("Failed to remove package checkpoint temp file"));
    }
  }
  if (ec) return std::unexpected(scan_failed);
  return {};
}

}  // namespace tarnbeck::sharelink
