#include "apps/endpoint/agent/daemon/default_share.h"

#include <charconv>
#include <utility>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/utc_time.h"
#include "platform/machine_facts.h"
#include "platform/owned_directory.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kDefaultShareLog[] = "tarnbeck_agent::daemon";
constexpr char kDefaultShareName[] = "TarnBeck";

std::optional<std::uint32_t> uid_text(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value >= 4294967295ULL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct FolderOutcome {
  std::optional<std::string> create_error;
  std::optional<std::string> access_error;
};

// Gives the folder to the operator with mode 0700; the error text when that fails.
std::optional<std::string> grant_default_share_access(const fs::path& folder,
                                                      const fs::path& config_path,
                                                      const config::EnvLookup& env) {
  std::optional<std::string> sid;
  if (auto cfg = config::load_config_or_default(config_path)) sid = cfg->local_operator_sid;
  auto narrowed = platform::restrict_directory(folder, default_share_owner(sid, env), 0700);
  if (!narrowed) return narrowed.error().to_string();
  return std::nullopt;
}

// Creates the folder, then gives it to the operator.
FolderOutcome prepare_folder(const fs::path& folder, const fs::path& config_path,
                             const config::EnvLookup& env) {
  FolderOutcome out;
  if (auto made = platform::make_directory_no_follow(folder, 0700); !made) {
    out.create_error = made.error().to_string();
    return out;
  }
  out.access_error = grant_default_share_access(folder, config_path, env);
  return out;
}

// Gives every entry of "config.toml" with |id| the new path and sync time; an unreadable or
// unwritable file is left as it is.
void save_moved_share(const fs::path& config_path, const std::string& id, const std::string& path,
                      config::UtcTime now) {
  auto cfg = config::load_config_or_default(config_path);
  if (!cfg) return;
  bool changed = false;
  for (auto& share : cfg->authorized_shares) {
    if (share.id != id) continue;
    share.local_path = path;
    share.last_synced_at = now;
    changed = true;
  }
  if (changed) (void)config::save_config(config_path, *cfg);
}

void save_new_share(const fs::path& config_path, const config::AuthorizedShare& share) {
  auto cfg = config::load_config_or_default(config_path);
  if (!cfg) return;
  cfg->authorized_shares.push_back(share);
  (void)config::save_config(config_path, *cfg);
}

// The isDefault-only update; its outcome does not matter.
asio::awaitable<void> mark_default(const cloud::ApiClient& api, std::string share_id) {
  (void)co_await cloud::set_share_default(api, share_id, true);
}

}  // namespace

std::uint32_t default_share_owner(const std::optional<std::string>& operator_sid,
                                  const config::EnvLookup& env) {
  if (auto uid = uid_text(operator_sid)) return *uid;
  if (auto uid = uid_text(config::env_text(env, "SUDO_UID"))) return *uid;
  return platform::effective_uid();
}

const config::AuthorizedShare* find_default_share(
    const std::vector<config::AuthorizedShare>& shares) {
  for (const auto& share : shares) {
    if (!share.id.empty() && ascii_iequals(share.name, "tarnbeck")) return &share;
  }
  return nullptr;
}

asio::awaitable<std::vector<config::AuthorizedShare>> ensure_default_share(
    DefaultShareContext ctx, std::vector<config::AuthorizedShare> shares) {
  const std::string folder_text = ctx.folder.string();
  auto prepare = [folder = ctx.folder, config_path = ctx.config_path, env = ctx.env] {
    return prepare_folder(folder, config_path, env);
  };
  const FolderOutcome prepared = co_await ctx.pool->run(std::move(prepare));
  if (prepared.create_error) {
    EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] Failed to create {}: {}", folder_text,
                *prepared.create_error);
    co_return shares;
  }
  if (prepared.access_error) {
    EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] Failed to relax permissions for {}: {}",
                folder_text, *prepared.access_error);
  }

  if (const config::AuthorizedShare* found = find_default_share(shares)) {
    const std::string id = found->id;
    const std::string name = found->name;
    if (found->local_path == folder_text) {
      co_await mark_default(ctx.api, id);
      co_return shares;
    }
    EP_LOG_INFO(kDefaultShareLog, "[DefaultShare] Migrating default share path from {} to {}",
                found->local_path, folder_text);
    auto moved = co_await cloud::update_default_share_path(ctx.api, id, folder_text);
    if (!moved) {
      EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] API error migrating default share path: {}",
                  cloud::describe_api_error(moved.error()));
      co_await mark_default(ctx.api, id);
      co_return shares;
    }
    if (!moved->success) {
      EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] Failed to migrate default share path: {}",
                  moved->error.value_or(""));
      co_await mark_default(ctx.api, id);
      co_return shares;
    }
    const config::UtcTime now = config::utc_now();
    for (auto& share : shares) {
      if (share.id != id) continue;
      share.local_path = folder_text;
      share.last_synced_at = now;
      break;  // the first entry with the id is the one found
    }
    auto save = [config_path = ctx.config_path, id, folder_text, now] {
      save_moved_share(config_path, id, folder_text, now);
    };
    co_await ctx.pool->run(std::move(save));
    std::string reg_id = id;
    std::string reg_name = name;
    std::string reg_path = folder_text;
    co_await ctx.register_share(std::move(reg_id), std::move(reg_name), std::move(reg_path),
                                std::nullopt);
    co_return shares;
  }

  EP_LOG_INFO(kDefaultShareLog, "[DefaultShare] Creating default TarnBeck share at {}",
              folder_text);
  const std::string share_name = kDefaultShareName;
  auto created = co_await cloud::create_share(ctx.api, ctx.endpoint_id, share_name, folder_text,
                                              std::nullopt, std::nullopt, true);
  if (!created) {
    EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] API error: {}",
                cloud::describe_api_error(created.error()));
    co_return shares;
  }
  if (!created->success) {
    const std::string error = created->error.value_or("");
    if (error.find("already exists") != std::string::npos) {
      EP_LOG_INFO(kDefaultShareLog,
                  "[DefaultShare] Default share already exists in cloud, skipping");
    } else {
      EP_LOG_WARN(kDefaultShareLog, "[DefaultShare] Failed to create: {}", error);
    }
    co_return shares;
  }
  const cloud::Share* made = created->payload();
  if (!made) co_return shares;
  EP_LOG_INFO(kDefaultShareLog, "[DefaultShare] Created share with ID: {}", made->id);
  {
    std::string reg_id = made->id;
    std::string reg_name = made->name;
    std::string reg_path = folder_text;
    co_await ctx.register_share(std::move(reg_id), std::move(reg_name), std::move(reg_path),
                                std::nullopt);
  }
  config::AuthorizedShare entry;
  entry.id = made->id;
  entry.name = made->name;
  entry.local_path = folder_text;
  entry.authorized_at = config::utc_now();
  entry.last_synced_at = entry.authorized_at;
  auto save = [config_path = ctx.config_path, entry] { save_new_share(config_path, entry); };
  co_await ctx.pool->run(std::move(save));
  shares.push_back(std::move(entry));
  co_return shares;
}

}  // namespace tarnbeck::agent
