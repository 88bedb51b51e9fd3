// OVERVIEW: the only way to read and write "config.toml".
//
// Every access goes to the disk (nothing is cached). Readers take the shared lock and writers
// the exclusive lock of the lock file beside the document ("config.toml.lock": the extension
// replaced by "toml.lock"); the lock is flock on an own open file description per operation, so
// two tasks of one process exclude each other as two processes do. update_config holds the
// exclusive lock from before the read until after the write, which makes a read-modify-write
// atomic against every other writer. Locks wait without a time-out.
//
// Saving: a new file gets the four-line comment header and the record written afresh; an
// existing file is edited in place (toml_editor.h), so a user's comments, key order and keys of
// other programs survive. The text goes to the temporary sibling "config.toml.tmp" (the
// extension replaced by "toml.tmp"; one a crashed save left is removed first), created 0600
// (owner only, from its first byte), is fsynced, renamed over the file, and the directory is
// fsynced; a failed save removes its temporary file and leaves the old file as it was. A directory
// the store creates gets 0700. An existing file that is not valid TOML is never overwritten: the
// save fails with "TOML parse error: ..." and the file stays byte for byte. In machine mode the
// saved file is also kept owned by root when the agent runs as root.
//
// Errors (config_error.h): NotFound, Io, TomlParse, TomlSerialize.
// Thread-safety: every function may be called from any thread; each blocks on disk and lock.
// REQUIRES: a caller holding lock_config_file must not call load_config, save_config or
// update_config for the same path (the second lock would wait forever).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/result.h"
#include "core/config/config_error.h"
#include "core/config/endpoint_config.h"
#include "platform/files.h"

namespace tarnbeck::config {

// The first lines of every new "config.toml".
inline constexpr char kConfigHeader[] =
    "# TarnBeck Endpoint Configuration\n"
    "# This file contains your endpoint credentials and settings.\n"
    "# Keep this file secure - it contains your authentication token.\n"
    "\n";

struct StoreOptions {
  ConfigDefaults defaults;
  // Asked at each save: machine mode keeps the saved file root's.
  std::function<bool()> machine_mode;

  static StoreOptions from_process();
};

// P with its extension replaced by "toml.lock" / "toml.tmp".
std::filesystem::path config_lock_path(const std::filesystem::path& config_path);
std::filesystem::path config_temp_path(const std::filesystem::path& config_path);

// A held lock on "config.toml.lock"; released on destruction or release().
using ConfigLock = platform::FileLock;

// The handle on one configuration file: its path and the store's options. Cheap to copy.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path path,
                       StoreOptions options = StoreOptions::from_process())
      : path_(std::move(path)), options_(std::move(options)) {}

  const std::filesystem::path& path() const { return path_; }
  const StoreOptions& options() const { return options_; }

  // Without locking (the caller holds the lock).
  Result<EndpointConfig> read_config_file() const;
  Result<void> write_config_file(const EndpointConfig& config) const;

  // Creates the directory when missing and waits for the lock.
  Result<ConfigLock> lock_config_file(
      platform::FileLock::Kind kind = platform::FileLock::Kind::kExclusive) const;

  Result<EndpointConfig> load_config() const;
  Result<void> save_config(const EndpointConfig& config) const;
  Result<EndpointConfig> load_config_or_default() const;

  // Loads (a missing file gives the defaults), applies |change|, saves; all under the
  // exclusive lock. Returns what |change| returns. A read error ends it with nothing written.
  template <class F>
  auto update_config(F&& change) const -> Result<std::invoke_result_t<F, EndpointConfig&>> {
    using R = std::invoke_result_t<F, EndpointConfig&>;
    EP_ASSIGN_OR_RETURN(ConfigLock lock, lock_config_file());
    EP_ASSIGN_OR_RETURN(EndpointConfig config, read_or_default());
    if constexpr (std::is_void_v<R>) {
      change(config);
      return write_config_file(config);
    } else {
      R result = change(config);
      EP_TRY(write_config_file(config));
      return result;
    }
  }

  // Makes sure a machine id exists and writes the file (even when it had one).
  Result<std::string> ensure_config_file() const;
  Result<void> clear_endpoint_identity() const;
  Result<void> set_endpoint_identity(std::optional<std::string> endpoint_id,
                                     std::optional<std::string> endpoint_name,
                                     std::optional<std::string> endpoint_type,
                                     std::optional<std::string> endpoint_token) const;
  bool config_exists() const;

  EndpointConfig default_config() const { return default_endpoint_config(options_.defaults); }

 private:
  Result<EndpointConfig> read_or_default() const;

  std::filesystem::path path_;
  StoreOptions options_;
};

// The same operations on a path with the process's options.
Result<EndpointConfig> read_config_file(const std::filesystem::path& path);
Result<void> write_config_file(const std::filesystem::path& path, const EndpointConfig& config);
Result<ConfigLock> lock_config_file(const std::filesystem::path& path);
inline Result<ConfigLock> lock_config_exclusive(const std::filesystem::path& path) {
  return lock_config_file(path);
}
Result<EndpointConfig> load_config(const std::filesystem::path& path);
Result<void> save_config(const std::filesystem::path& path, const EndpointConfig& config);
Result<EndpointConfig> load_config_or_default(const std::filesystem::path& path);
template <class F>
auto update_config(const std::filesystem::path& path, F&& change) {
  return ConfigStore(path).update_config(std::forward<F>(change));
}
Result<std::string> ensure_config_file(const std::filesystem::path& path);
Result<void> clear_endpoint_identity(const std::filesystem::path& path);
Result<void> set_endpoint_identity(const std::filesystem::path& path,
                                   std::optional<std::string> endpoint_id,
                                   std::optional<std::string> endpoint_name,
                                   std::optional<std::string> endpoint_type,
                                   std::optional<std::string> endpoint_token);
bool config_exists(const std::filesystem::path& path);

// Returns machine_id, creating a random version-4 UUID (lower-case, hyphenated) when absent.
// The caller saves.
std::string ensure_machine_id(EndpointConfig& config);
std::string new_machine_id();

// Keeps a saved secrets file owner-only (0600) and, when running as root, owned by root.
// Errors: kIo, kPermission.
Result<void> restrict_config_acl(const std::filesystem::path& path);

// Creates |dir| (and missing parents) when it does not exist, the last component 0700 (owner
// only), for directories that hold secrets. An existing directory is left as it is.
// Errors: kIo, kPermission.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

}  // namespace tarnbeck::config
