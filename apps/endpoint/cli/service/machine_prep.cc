#include "apps/endpoint/cli/service/machine_prep.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "apps/endpoint/cli/config/startup_config.h"
#include "core/config/config_store.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"
#include "core/config/toml_editor.h"
#include "core/config/toml_support.h"
#include "core/config/toml_text.h"
#include "platform/files.h"
#include "platform/owned_directory.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

// Seeded in this order; api_url is kept when the machine has one.
constexpr std::string_view kSeededKeys[] = {"api_url",     "endpoint_token", "user_id",
                                            "endpoint_id", "endpoint_name",  "machine_id"};

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<std::string> load_config_document(const fs::path& path) {
  if (!exists_no_follow(path)) return std::string();
  auto text = platform::read_file(path);
  if (!text) return std::move(text).error().wrap(fmt::format("read {}", path.string()));
  if (auto table = config::tomlx::parse(*text); !table) {
    return std::move(table).error().wrap(fmt::format("parse {}", path.string()));
  }
  return std::move(*text);
}

Result<void> save_config_document(const fs::path& path, std::string_view text) {
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = config::ensure_private_directory(dir); !made) {
      return std::move(made).error().wrap(fmt::format("create {}", dir.string()));
    }
  }
  if (auto written = platform::write_file_atomically(path, text, 0600); !written) {
    return std::move(written).error().wrap(fmt::format("write {}", path.string()));
  }
  return config::restrict_config_acl(path);
}

std::optional<std::string> usable_string(std::string_view text, std::string_view key) {
  auto table = config::tomlx::parse(text);
  if (!table) return std::nullopt;
  const toml::node* node = table->get(key);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  const std::string_view value = config::trim_white_space(node->as_string()->get());
  if (value.empty()) return std::nullopt;
  if (key == "api_url" && value.find(kApiHostPlaceholder) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value);
}

Result<std::string> with_string_key(std::string_view text, std::string_view key,
                                    std::string_view value) {
  EP_ASSIGN_OR_RETURN(config::TomlEditor editor, config::TomlEditor::open(std::string(text)));
  editor.set_root({std::string(key), config::toml_quote(value)});
  return editor.finish();
}

Result<bool> seed_machine_login(const fs::path& source, const fs::path& machine) {
  EP_ASSIGN_OR_RETURN(std::string from, load_config_document(source));
  if (!usable_string(from, "endpoint_token")) return false;
  EP_ASSIGN_OR_RETURN(config::ConfigLock lock, config::lock_config_file(machine));
  EP_ASSIGN_OR_RETURN(std::string text, load_config_document(machine));
  if (usable_string(text, "endpoint_token")) return false;
  for (std::string_view key : kSeededKeys) {
    if (key == "api_url" && usable_string(text, key)) continue;
    const auto value = usable_string(from, key);
    if (!value) continue;
    EP_ASSIGN_OR_RETURN(text, with_string_key(text, key, *value));
  }
  // The owner the agent lets sign in comes with the pairing; a user's file written by an older
  // command line names it only as "user_id". The machine's own earlier owner (a stale pairing
  // that lost its token) is replaced, never kept beside another account's token.
  std::optional<std::string> owner = usable_string(from, "owner_user_id");
  if (!owner) owner = usable_string(from, "user_id");
  if (owner) {
    EP_ASSIGN_OR_RETURN(text, with_string_key(text, "owner_user_id", *owner));
  } else if (usable_string(text, "owner_user_id")) {
    EP_ASSIGN_OR_RETURN(config::TomlEditor editor, config::TomlEditor::open(text));
    editor.set_root({"owner_user_id", std::nullopt});
    EP_ASSIGN_OR_RETURN(text, editor.finish());
  }
  EP_TRY(save_config_document(machine, text));
  return true;
}

void apply_install_channel_api_url(const fs::path& machine, const std::string& given,
                                   const TextSink& err) {
  // The option as typed: blanks around it are not part of the URL, and a blank one names none.
  const std::string url(config::trim_white_space(given));
  if (url.empty()) return;
  auto warn = [&](const Error& e) {
    err(fmt::format("Warning: failed to apply install-channel api_url to {}: {}\n",
                    machine.string(), e.to_string()));
  };
  auto lock = config::lock_config_file(machine);
  if (!lock) return warn(lock.error());
  auto text = load_config_document(machine);
  if (!text) return warn(text.error());
  const auto current = usable_string(*text, "api_url");
  if (current && *current == url) return;
  if (current && *current != config::kBuiltinApiUrl && *current != kStagingApiUrl) {
    err(fmt::format("  Kept custom api_url {} \u2014 install channel {} not applied\n", *current,
                    url));
    return;
  }
  auto edited = with_string_key(*text, "api_url", url);
  if (!edited) return warn(edited.error());
  if (auto saved = save_config_document(machine, *edited); !saved) return warn(saved.error());
  if (current) {
    err(fmt::format("  API endpoint repointed to {} (install channel, was {})\n", url, *current));
  } else {
    err(fmt::format("  API endpoint set to {} (install channel)\n", url));
  }
}

Result<void> validate_operator_uid(std::string_view text) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  const bool digits_only = !text.empty() && text.size() <= 10 &&
                           text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only || ec != std::errc() || end != text.data() + text.size() ||
      uid == static_cast<std::uint32_t>(-1)) {
    return Error(Errc::kInvalidInput, "invalid operator uid");
  }
  return ok();
}

Result<std::string> resolve_installing_operator(const config::EnvLookup& env,
                                                std::uint32_t real_uid) {
  std::string uid;
  for (const char* name : {"TARNBECK_INSTALL_OPERATOR_SID", "SUDO_UID", "PKEXEC_UID"}) {
    if (auto value = config::env_text(env, name)) {
      const std::string_view trimmed = config::trim_white_space(*value);
      if (!trimmed.empty()) {
        uid = std::string(trimmed);
        break;
      }
    }
  }
  if (uid.empty()) uid = std::to_string(real_uid);
  EP_TRY(validate_operator_uid(uid));
  return uid;
}

Result<void> lock_machine_directory(const fs::path& dir, std::uint32_t owner) {
  EP_TRY(platform::make_directory_no_follow(dir, 0700));
  return platform::restrict_directory(dir, owner, 0700);
}

Result<void> prepare_shared_folder(const fs::path& folder, std::uint32_t owner, std::uint32_t group,
                                   const TextSink& err) {
  if (auto made = platform::make_directory_no_follow(folder, 0770); !made) {
    return std::move(made).error().wrap(fmt::format("create {}", folder.string()));
  }
  EP_TRY(platform::share_directory_with_group(folder, owner, group, 02770));
  err(fmt::format("  Share folder: {}\n", folder.string()));
  return ok();
}

}  // namespace tarnbeck::cli
