// OVERVIEW: the local share store "shares.toml": the shares authorised on this machine. Only
// locally authorised shares can receive files, even if the cloud is compromised.
//
// Every operation reads the file anew and keeps nothing in memory. A changing operation holds the
// exclusive lock of "shares.toml.lock" from before its read until after its write, so
// concurrent changes from tasks or processes never lose one another; the file is replaced
// atomically (the temporary sibling "shares.toml.tmp" created 0600, fsync, rename, directory
// fsync; one a crashed save left is removed first) and written whole with its fixed header. A file
// that cannot be read or parsed is never overwritten: the operation returns the error and writes
// nothing. is_share_authorized fails closed.
//
// Errors (config_error.h): NotFound (read_share_store only), Io, TomlParse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::config {

struct SyncConfig {
  bool auto_authorize = false;
  bool operator==(const SyncConfig&) const = default;
};

struct LocalShareStore {
  std::uint32_t version = 1;
  SyncConfig sync;
  std::vector<AuthorizedShare> shares;
  bool operator==(const LocalShareStore&) const = default;
};

inline constexpr char kShareStoreHeader[] =
    "# TarnBeck Local Share Authorization\n"
    "# This file controls which Shares are authorized on this machine.\n"
    "# Manually added shares (with empty id) will sync to cloud on daemon start.\n"
    "#\n"
    "# Security: Only locally authorized shares can receive files.\n"
    "# Even if cloud is compromised, unauthorized shares cannot be used.\n"
    "\n";

// The TOML text of the store without the header.
std::string render_share_store(const LocalShareStore& store);
// Errors: kCorrupt with the reader's text.
Result<LocalShareStore> parse_share_store(std::string_view text);

Result<LocalShareStore> read_share_store(const std::filesystem::path& path);
// Takes the store's lock itself; do not call while holding it.
Result<void> save_local_share_store(const std::filesystem::path& path,
                                    const LocalShareStore& store);
bool share_store_exists(const std::filesystem::path& path);

Result<AuthorizedShare> authorize_local_share(const std::filesystem::path& path, std::string name,
                                              std::string local_path);
Result<AuthorizedShare> authorize_cloud_share(const std::filesystem::path& path, std::string id,
                                              std::string name, std::string local_path);
Result<std::optional<AuthorizedShare>> find_authorized_share(const std::filesystem::path& path,
                                                             std::string_view id);
bool is_share_authorized(const std::filesystem::path& path, std::string_view id);
Result<bool> revoke_authorized_share(const std::filesystem::path& path, std::string_view id);
Result<bool> record_share_cloud_id(const std::filesystem::path& path, std::string_view local_path,
                                   std::string id);

// A share as a new entry known to the cloud: the given fields, authorized_at and last_synced_at
// both the current UTC time.
AuthorizedShare new_authorized_share(std::string id, std::string name, std::string local_path);

}  // namespace tarnbeck::config
