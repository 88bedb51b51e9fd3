#include "apps/endpoint/cli/config/cli_config.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/utf8.h"
#include "core/config/config_store.h"
#include "core/config/toml_editor.h"
#include "core/config/toml_support.h"
#include "core/config/toml_text.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr char kParseFailed[] = "Failed to parse config.toml";

const std::vector<std::string_view> kSessionKeys = {"user_token", "user_email", "default_org_id",
                                                    "epk_grant_token"};

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The file's text without a byte-order mark; none when the file does not exist. A failure is
// the bare reason when |bare|, else "Failed to read <path>" above it.
Result<std::optional<std::string>> read_text_cli_config(const fs::path& path, bool bare = false) {
  if (!file_exists(path)) return std::optional<std::string>();
  auto text = platform::read_file(path);
  Error failure;
  if (!text) {
    failure = std::move(text).error();
  } else if (!is_valid_utf8(*text)) {
    failure = Error(Errc::kCorrupt, "stream did not contain valid UTF-8");
  } else {
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return std::optional<std::string>(std::move(*text));
  }
  if (bare) return failure;
  return std::move(failure).wrap(fmt::format("Failed to read {}", path.string()));
}

Result<CliConfig> config_from_text(std::string_view text) {
  auto table = config::tomlx::parse(text);
  if (!table) return std::move(table).error().wrap(kParseFailed);
  config::tomlx::Reader reader(text);
  CliConfig config;
  for (std::string_view key : cli_config_keys()) {
    const toml::node* node = table->get(key);
    if (node == nullptr) continue;
    auto value = reader.string(*node);
    if (!value) {
      Error e = std::move(value).error();
      e.code = Errc::kCorrupt;
      return std::move(e).wrap(kParseFailed);
    }
    *cli_config_member(config, key) = std::move(*value);
  }
  return config;
}

// Edits |path| under the configuration lock: |entries| (rendered values, none removes) are
// applied in place. Writes nothing when |only_if_present| and none of the keys is present, or
// when the file is not TOML and |skip_unparsable|.
struct FileEdit {
  std::vector<config::TomlEditor::Entry> entries;
  std::vector<std::string> aliases;  // per entry; "" for none
  bool only_if_present = false;
  bool skip_unparsable = false;
};

bool holds_any(const toml::table& table, const FileEdit& edit) {
  for (const auto& entry : edit.entries) {
    if (table.contains(entry.key)) return true;
  }
  return false;
}

// Whether an edit that only changes present keys has anything to do in |path|; found before
// the lock is taken, so a file without the keys is left alone even where its folder cannot be
// written (a borrowed machine file).
Result<bool> has_work(const fs::path& path, const FileEdit& edit) {
  EP_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text_cli_config(path, true));
  if (!text) return false;
  auto table = config::tomlx::parse(*text);
  if (!table) {
    if (edit.skip_unparsable) return false;
    return std::move(table).error().wrap(kParseFailed);
  }
  return holds_any(*table, edit);
}

Result<void> edit_file(const config::LocationContext& ctx, const fs::path& path,
                       const FileEdit& edit) {
  config::ConfigStore store(path);
  if (edit.only_if_present) {
    EP_ASSIGN_OR_RETURN(bool work, has_work(path, edit));
    if (!work) return ok();
  }
  EP_ASSIGN_OR_RETURN(config::ConfigLock lock, store.lock_config_file());
  // A removal reports an unreadable file by its reason alone.
  EP_ASSIGN_OR_RETURN(std::optional<std::string> old,
                      read_text_cli_config(path, edit.only_if_present));
  std::string text;
  if (!old) {
    if (edit.only_if_present) return ok();
    text = config::kConfigHeader;
    for (const auto& entry : edit.entries) {
      if (entry.value) text += config::toml_key(entry.key) + " = " + *entry.value + "\n";
    }
  } else {
    auto table = config::tomlx::parse(*old);
    if (!table) {
      if (edit.skip_unparsable) return ok();
      return std::move(table).error().wrap(kParseFailed);
    }
    if (edit.only_if_present && !holds_any(*table, edit)) return ok();
    EP_ASSIGN_OR_RETURN(config::TomlEditor editor, config::TomlEditor::open(*old));
    for (std::size_t i = 0; i < edit.entries.size(); ++i) {
      editor.set_root(edit.entries[i], i < edit.aliases.size() ? edit.aliases[i] : "");
    }
    EP_ASSIGN_OR_RETURN(text, editor.finish());
  }
  if (auto dir = path.parent_path(); !dir.empty()) {
    EP_TRY(config::ensure_private_directory(dir));
  }
  EP_TRY(platform::write_file_atomically(path, text, 0600));
  if (config::is_machine_mode(ctx)) {
    // The file was created owner-only; this keeps it root's when root saves it.
    if (auto kept = config::restrict_config_acl(path); !kept) {
      fmt::print(stderr, "Warning: failed to restrict {}: {}\n", path.string(),
                 kept.error().to_string());
    }
  }
  return ok();
}

}  // namespace

const std::vector<std::string_view>& cli_config_keys() {
  static const std::vector<std::string_view> keys = {
      "api_url",    "endpoint_token", "local_operator_sid", "user_id",
      "user_token", "user_email",     "endpoint_id",        "endpoint_name",
      "machine_id", "default_org_id", "epk_grant_token"};
  return keys;
}

std::optional<std::string>* cli_config_member(CliConfig& c, std::string_view key) {
  if (key == "api_url") return &c.api_url;
  if (key == "endpoint_token") return &c.endpoint_token;
  if (key == "local_operator_sid") return &c.local_operator_sid;
  if (key == "user_id") return &c.user_id;
  if (key == "user_token") return &c.user_token;
  if (key == "user_email") return &c.user_email;
  if (key == "endpoint_id") return &c.endpoint_id;
  if (key == "endpoint_name") return &c.endpoint_name;
  if (key == "machine_id") return &c.machine_id;
  if (key == "default_org_id") return &c.default_org_id;
  if (key == "epk_grant_token") return &c.epk_grant_token;
  return nullptr;
}

const std::optional<std::string>* cli_config_member(const CliConfig& c, std::string_view key) {
  return cli_config_member(const_cast<CliConfig&>(c), key);
}

fs::path user_config_path(const config::LocationContext& ctx) {
  if (auto v = config::env_text(ctx.env, "TARNBECK_CONFIG_DIR")) {
    return fs::path(*v) / ".config" / config::kProductDirName / "config.toml";
  }
  if (config::is_machine_mode(ctx)) return config::machine_config_dir(ctx) / "config.toml";
  auto root = config::user_config_root(ctx);
  return (root ? *root : fs::path(".")) / config::kProductDirName / "config.toml";
}

bool is_borrowing(const config::LocationContext& ctx) {
  return config::config_path(ctx).lexically_normal() != user_config_path(ctx).lexically_normal();
}

Result<CliConfig> parse_config_file(const fs::path& path) {
  EP_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text_cli_config(path));
  if (!text) return CliConfig{};
  return config_from_text(*text);
}

Result<CliConfig> load_cli_config(const config::LocationContext& ctx) {
  EP_ASSIGN_OR_RETURN(CliConfig config, parse_config_file(config::config_path(ctx)));
  if (!is_borrowing(ctx)) return config;
  auto own = parse_config_file(user_config_path(ctx));
  CliConfig user = own ? std::move(*own) : CliConfig{};
  config.user_token = user.user_token;
  config.user_email = user.user_email;
  config.epk_grant_token = user.epk_grant_token;
  if (user.default_org_id) config.default_org_id = user.default_org_id;
  return config;
}

namespace {

Result<void> save_keys(const config::LocationContext& ctx, const CliConfig& config,
                       const std::optional<std::string>& owner) {
  const bool borrowing = is_borrowing(ctx);
  FileEdit edit;
  // The agent admits only this user to its sign-ins; it is written in the same edit as the
  // pairing it belongs to.
  if (owner && !borrowing) {
    edit.entries.push_back({"owner_user_id", config::toml_quote(*owner)});
    edit.aliases.emplace_back();
  }
  for (std::string_view key : cli_config_keys()) {
    if (key == "local_operator_sid") continue;
    if (borrowing && std::ranges::find(kSessionKeys, key) == kSessionKeys.end()) continue;
    const auto* value = cli_config_member(config, key);
    if (!*value) continue;
    // The file is UTF-8 text for every program that reads it; bytes that are not would make
    // the whole of it unreadable.
    if (!is_valid_utf8(**value)) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Refusing to save {}: its value is not UTF-8 text", key));
    }
    edit.entries.push_back({std::string(key), config::toml_quote(**value)});
    // The agent still reads the old spelling "token" as its endpoint token: writing the new
    // key renames it, and a file holding only the old one keeps it.
    edit.aliases.push_back(key == "endpoint_token" ? "token" : "");
  }
  if (borrowing && edit.entries.empty()) return ok();
  const fs::path path = borrowing ? user_config_path(ctx) : config::config_path(ctx);
  return edit_file(ctx, path, edit);
}

}  // namespace

Result<void> save_cli_config(const config::LocationContext& ctx, const CliConfig& config) {
  return save_keys(ctx, config, std::nullopt);
}

Result<void> save_pairing(const config::LocationContext& ctx, const CliConfig& config,
                          const std::string& owner) {
  return save_keys(ctx, config, owner);
}

Result<void> remove_config_keys(const config::LocationContext& ctx,
                                const std::vector<std::string>& keys) {
  FileEdit edit;
  for (const auto& key : keys) edit.entries.push_back({key, std::nullopt});
  edit.only_if_present = true;
  edit.skip_unparsable = true;
  EP_TRY(edit_file(ctx, config::config_path(ctx), edit));
  if (is_borrowing(ctx)) EP_TRY(edit_file(ctx, user_config_path(ctx), edit));
  return ok();
}

std::string render_masked_config(const CliConfig& config) {
  std::string out;
  for (std::string_view key : cli_config_keys()) {
    const auto* value = cli_config_member(config, key);
    if (!*value) continue;
    const bool secret = key == "endpoint_token" || key == "user_token" || key == "epk_grant_token";
    out += fmt::format("{} = {}\n", key, config::toml_quote(secret ? "(hidden)" : **value));
  }
  return out;
}

std::string outer_message(const Error& error) {
  return error.context.empty() ? error.message : error.context.back();
}

}  // namespace tarnbeck::cli
