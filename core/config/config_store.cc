#include "core/config/config_store.h"

#include <fmt/format.h>

#include <array>

#include "core/config/locations.h"
#include "core/config/log.h"
#include "core/config/machine_facts.h"
#include "core/config/records_toml.h"
#include "core/config/toml_editor.h"
#include "platform/machine_facts.h"

namespace tarnbeck::config {
namespace fs = std::filesystem;

StoreOptions StoreOptions::from_process() {
  return StoreOptions{ConfigDefaults::from_process(), [] { return is_machine_mode(); }};
}

fs::path config_lock_path(const fs::path& p) {
  fs::path out = p;
  return out.replace_extension("toml.lock");
}

fs::path config_temp_path(const fs::path& p) {
  fs::path out = p;
  return out.replace_extension("toml.tmp");
}

Result<void> ensure_private_directory(const fs::path& dir) {
  if (dir.empty()) return ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  return platform::ensure_directory(dir, 0700);
}

Result<void> restrict_config_acl(const fs::path& path) {
  EP_TRY(platform::set_mode(path, 0600));
  if (platform::effective_uid() == 0) {
    EP_ASSIGN_OR_RETURN(uid_t owner, platform::owner_of(path));
    if (owner != 0) EP_TRY(platform::change_owner(path, 0, 0));
  }
  return ok();
}

std::string new_machine_id() { return platform::random_uuid_v4(); }

std::string ensure_machine_id(EndpointConfig& config) {
  if (!config.machine_id) config.machine_id = new_machine_id();
  return *config.machine_id;
}

namespace {

// The in-place edit of an existing document.
Result<std::string> edit_existing(std::string text, const EndpointConfig& c) {
  EP_ASSIGN_OR_RETURN(TomlEditor editor, TomlEditor::open(text));
  for (const auto& e : records::plain_entries(c)) {
    editor.set_root(e, e.key == "endpoint_token" ? "token" : "");
  }
  std::optional<std::vector<TomlEditor::Entry>> shares;
  if (c.shares) shares = records::shares_entries(*c.shares);
  editor.set_table("shares", {"auto_authorize", "auto_discover_shares"}, shares);

  // The share list is replaced as a whole when it differs from what the file holds.
  bool same_shares = false;
  if (auto table = tomlx::parse(text)) {
    tomlx::Reader r(text);
    if (const toml::node* n = table->get("authorized_shares")) {
      auto old = records::read_authorized_shares(r, *n);
      same_shares = old && *old == c.authorized_shares;
    } else {
      same_shares = c.authorized_shares.empty();
    }
  }
  if (!same_shares) {
    std::vector<std::string> bodies;
    for (const auto& s : c.authorized_shares) bodies.push_back(records::render_authorized_share(s));
    editor.replace_array_of_tables("authorized_shares", bodies);
  }

  std::optional<std::vector<TomlEditor::Entry>> transfer;
  if (c.transfer) transfer = records::transfer_entries(*c.transfer);
  editor.set_table(
      "transfer",
      {"num_connections", "send_window", "recv_window", "chunk_size", "io_readers", "congestion"},
      transfer);
  return editor.finish();
}

}  // namespace

Result<EndpointConfig> ConfigStore::read_config_file() const {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(path_, ec);
  // Only a file that is not there is "not found"; a path the process may not even look at is
  // an error of its own, so that nobody takes an unreadable configuration for a missing one.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return config_not_found(path_);
  }
  if (ec) return config_io_error(ec.message());
  auto text = platform::read_file(path_);
  if (!text) return config_io_error(text.error());
  if (!is_valid_utf8(*text)) return config_io_error("stream did not contain valid UTF-8");
  auto parsed = parse_endpoint_config(*text, options_.defaults);
  if (!parsed) return toml_parse_error(parsed.error().message);
  return parsed;
}

Result<void> ConfigStore::write_config_file(const EndpointConfig& config) const {
  if (auto dir = path_.parent_path(); !dir.empty()) {
    if (auto r = ensure_private_directory(dir); !r) return config_io_error(r.error());
  }
  std::string text;
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(path_, ec)) && !ec;
  if (exists) {
    auto old = platform::read_file(path_);
    if (!old) return config_io_error(old.error());
    auto edited = edit_existing(std::move(*old), config);
    if (!edited) {
      if (edited.error().code == Errc::kCorrupt) {
        return toml_parse_error(edited.error().message)
            .wrap("refusing to overwrite " + path_.string() + ", which is not valid TOML");
      }
      return toml_serialize_error(edited.error().message);
    }
    text = std::move(*edited);
  } else {
    text = std::string(kConfigHeader) + render_endpoint_config(config);
  }
  // Writers hold the lock, so one fixed temporary name serves them all, and one that a crashed
  // save left behind (a copy of the token) is replaced by the next save instead of staying.
  if (auto w = platform::write_file_atomically_via(path_, config_temp_path(path_), text, 0600);
      !w) {
    return config_io_error(w.error());
  }
  if (options_.machine_mode && options_.machine_mode()) {
    if (auto r = restrict_config_acl(path_); !r) {
      detail::logger(detail::kStoreTarget)
          ->warn("[config] DACL lock on {} failed: {}", path_.string(), r.error().to_string());
    }
  }
  return ok();
}

Result<ConfigLock> ConfigStore::lock_config_file(platform::FileLock::Kind kind) const {
  fs::path lock = config_lock_path(path_);
  if (auto dir = lock.parent_path(); !dir.empty()) {
    if (auto r = ensure_private_directory(dir); !r) return config_io_error(r.error());
  }
  auto held = platform::FileLock::acquire(lock, kind);
  if (!held) return config_io_error(held.error());
  return held;
}

Result<EndpointConfig> ConfigStore::load_config() const {
  EP_ASSIGN_OR_RETURN(ConfigLock lock, lock_config_file(platform::FileLock::Kind::kShared));
  return read_config_file();
}

Result<void> ConfigStore::save_config(const EndpointConfig& config) const {
  EP_ASSIGN_OR_RETURN(ConfigLock lock, lock_config_file());
  return write_config_file(config);
}

Result<EndpointConfig> ConfigStore::load_config_or_default() const {
  auto c = load_config();
  if (!c && config_error_kind(c.error()) == ConfigErrorKind::kNotFound) return default_config();
  return c;
}

Result<EndpointConfig> ConfigStore::read_or_default() const {
  auto c = read_config_file();
  if (!c && config_error_kind(c.error()) == ConfigErrorKind::kNotFound) return default_config();
  return c;
}

Result<std::string> ConfigStore::ensure_config_file() const {
  return update_config([](EndpointConfig& c) { return ensure_machine_id(c); });
}

Result<void> ConfigStore::clear_endpoint_identity() const {
  return update_config([](EndpointConfig& c) {
    c.endpoint_id.reset();
    c.endpoint_name.reset();
    c.endpoint_type.reset();
    c.endpoint_token.reset();
  });
}

Result<void> ConfigStore::set_endpoint_identity(std::optional<std::string> endpoint_id,
                                                std::optional<std::string> endpoint_name,
                                                std::optional<std::string> endpoint_type,
                                                std::optional<std::string> endpoint_token) const {
  return update_config([&](EndpointConfig& c) {
    c.endpoint_id = std::move(endpoint_id);
    c.endpoint_name = std::move(endpoint_name);
    c.endpoint_type = std::move(endpoint_type);
    c.endpoint_token = std::move(endpoint_token);
  });
}

bool ConfigStore::config_exists() const {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(path_, ec);
  return !ec;
}

Result<EndpointConfig> read_config_file(const fs::path& p) {
  return ConfigStore(p).read_config_file();
}
Result<void> write_config_file(const fs::path& p, const EndpointConfig& c) {
  return ConfigStore(p).write_config_file(c);
}
Result<ConfigLock> lock_config_file(const fs::path& p) { return ConfigStore(p).lock_config_file(); }
Result<EndpointConfig> load_config(const fs::path& p) { return ConfigStore(p).load_config(); }
Result<void> save_config(const fs::path& p, const EndpointConfig& c) {
  return ConfigStore(p).save_config(c);
}
Result<EndpointConfig> load_config_or_default(const fs::path& p) {
  return ConfigStore(p).load_config_or_default();
}
Result<std::string> ensure_config_file(const fs::path& p) {
  return ConfigStore(p).ensure_config_file();
}
Result<void> clear_endpoint_identity(const fs::path& p) {
  return ConfigStore(p).clear_endpoint_identity();
}
Result<void> set_endpoint_identity(const fs::path& p, std::optional<std::string> id,
                                   std::optional<std::string> name, std::optional<std::string> type,
                                   std::optional<std::string> token) {
  return ConfigStore(p).set_endpoint_identity(std::move(id), std::move(name), std::move(type),
                                              std::move(token));
}
bool config_exists(const fs::path& p) { return ConfigStore(p).config_exists(); }

}  // namespace tarnbeck::config
