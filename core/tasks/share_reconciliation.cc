#include "core/tasks/share_reconciliation.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/utf8.h"
#include "core/cloud/api_error.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/env.h"
#include "core/config/machine_facts.h"
#include "core/config/share_store.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string folder_text(const fs::path& canonical) { return utf8_lossy(canonical.native()); }

Result<fs::path> validate_share_folder(const std::string& path) {
  std::error_code ec;
  // A path holding NUL names nothing: the system would read it only up to the NUL.
  fs::path canonical;
  if (path.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    canonical = fs::canonical(fs::path(path), ec);
  }
  if (ec == std::errc::no_such_file_or_directory) {
    return Error(Errc::kNotFound, "Path does not exist: " + path);
  }
  if (ec) return Error(Errc::kIo, fmt::format("Cannot access path {}: {}", path, ec.message()));
  if (!fs::is_directory(canonical, ec)) {
    return Error(Errc::kInvalidInput, "Path must be a directory");
  }
  fs::directory_iterator listing(canonical, ec);
  if (ec) {
    return Error(Errc::kIo,
                 fmt::format("Cannot read directory {}: {}", folder_text(canonical), ec.message()));
  }
  return canonical;
}

namespace {

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<std::string> nas_share_folder_refusal(const fs::path& folder,
                                                    const fs::path& machine_root,
                                                    const std::vector<config::AgentFolder>& agent,
                                                    const config::MachineFolderRules& machine) {
  const std::string text = folder_text(folder);
  bool below_volume = false;
  for (const std::string& volume : config::find_volume_mount_points(machine_root)) {
    fs::path root = canonical_or_self(machine_root / fs::path(volume).relative_path());
    if (folder != root && config::folder_is_within(folder, root)) below_volume = true;
  }
  if (!below_volume) return fmt::format("Share path {} is not inside a NAS volume", text);
  return config::share_folder_refusal(folder, agent, machine);
}

Result<void> replace_authorized_shares(const fs::path& config_path,
                                       std::vector<config::AuthorizedShare> shares) {
  return config::update_config(
      config_path, [&](config::EndpointConfig& cfg) { cfg.authorized_shares = std::move(shares); });
}

asio::awaitable<void> delete_created_shares(cloud::ApiClient client,
                                            std::vector<std::string> share_ids) {
  for (const std::string& id : share_ids) {
    auto deleted = co_await cloud::delete_share(client, id);
    (void)deleted;
  }
}

namespace {

struct Planned {
  std::string name;
  std::optional<std::string> id;
  std::string folder;
};

using Fail = ShareReconcileResult;

std::string api_text(const cloud::ApiError& e) { return cloud::describe_api_error(e); }

// The configuration, the NAS and the local switch, checked again on the configuration as it is
// now. Either the authorised shares or the failure.
asio::awaitable<std::variant<std::vector<config::AuthorizedShare>, ShareReconcileResult>>
check_switch(const ShareReconcileContext& ctx) {
  fs::path config_path = ctx.config_path;
  auto load = [config_path] { return config::load_config(config_path); };
  Result<Result<config::EndpointConfig>> loaded = co_await run_blocking_job(
      *ctx.pool, std::move(load), "config load task failed", "share reconcile config load");
  if (!loaded) co_return Fail::failure("Failed to load endpoint config: " + loaded.error().message);
  Result<config::EndpointConfig>& cfg = *loaded;
  if (!cfg) co_return Fail::failure("Failed to load endpoint config: " + cfg.error().message);
  if (config::detect_endpoint_type(ctx.machine_root) != "nas") {
    co_return Fail::failure("Cloud share management is only supported on NAS endpoints");
  }
  if (!cfg->shares || !cfg->shares->auto_authorize) {
    co_return Fail::failure("Cloud share management is disabled on this endpoint");
  }
  co_return std::move(cfg->authorized_shares);
}

// What the file system says of one requested entry: its folder text or the refusal, and for an
// entry naming an authorised share, that share's folder as text (canonical when it resolves).
struct FolderCheck {
  Result<std::string> folder;
  std::optional<std::string> authorised_folder;
};

std::string authorised_folder_text(const std::string& stored) {
  std::error_code ec;
  fs::path canonical = fs::canonical(stored, ec);
  return ec ? stored : folder_text(canonical);
}

// The plan, entry by entry in request order and then the default share, or the first failure.
asio::awaitable<std::variant<std::vector<Planned>, ShareReconcileResult>> plan(
    const std::vector<ShareReconcileEntry>& entries, const ShareReconcileContext& ctx,
    const std::vector<cloud::Share>& cloud, const std::vector<config::AuthorizedShare>& local) {
  std::map<std::string, config::AuthorizedShare> local_by_id;
  for (const auto& a : local) {
    if (!a.id.empty()) local_by_id[a.id] = a;
  }
  std::map<std::string, const cloud::Share*> cloud_by_id;
  for (const auto& s : cloud) cloud_by_id[s.id] = &s;
  std::set<std::string> seen_paths;
  std::set<std::string> seen_ids;
  std::vector<Planned> out;
  for (const ShareReconcileEntry& entry : entries) {
    std::string name(config::trim_white_space(entry.name));
    if (name.empty()) co_return Fail::failure("Share name cannot be empty");
    std::optional<std::string> id;
    if (entry.id && !config::trim_white_space(*entry.id).empty()) id = entry.id;
    std::optional<std::string> authorised;
    if (id) {
      if (auto it = local_by_id.find(*id); it != local_by_id.end()) {
        authorised = it->second.local_path;
      }
    }
    auto check = [requested = entry.local_path, authorised = std::move(authorised),
                  machine_root = ctx.machine_root, config_path = ctx.config_path,
                  slots_dir = ctx.slots_dir]() -> FolderCheck {
      FolderCheck out{Error(Errc::kInvalidInput, ""), std::nullopt};
      const std::vector<config::AgentFolder> agent = config::agent_folders(config_path, slots_dir);
      auto canonical = validate_share_folder(requested);
      if (!canonical) {
        out.folder = std::move(canonical).error();
      } else if (auto refused =
                     nas_share_folder_refusal(*canonical, machine_root, agent,
                                              config::machine_folder_rules_for(config_path))) {
        out.folder = Error(Errc::kPermission, std::move(*refused));
      } else {
        out.folder = folder_text(*canonical);
      }
      if (authorised) out.authorised_folder = authorised_folder_text(*authorised);
      return out;
    };
    Result<FolderCheck> ran =
        co_await run_blocking_job(*ctx.pool, std::move(check), "", "share path validation");
    if (!ran) co_return Fail::failure("Share path validation task failed: " + ran.error().message);
    FolderCheck checked = std::move(*ran);
    if (!checked.folder) co_return Fail::failure(checked.folder.error().message);
    std::string folder = std::move(*checked.folder);
    if (!seen_paths.insert(folder).second) {
      co_return Fail::failure("Duplicate share path: " + folder);
    }
    if (!id) {
      out.push_back(Planned{std::move(name), std::nullopt, std::move(folder)});
      continue;
    }
    if (!seen_ids.insert(*id).second) co_return Fail::failure("Duplicate share ID: " + *id);
    auto in_cloud = cloud_by_id.find(*id);
    if (in_cloud == cloud_by_id.end()) {
      co_return Fail::failure(fmt::format("Share {} does not belong to this endpoint", *id));
    }
    if (!checked.authorised_folder) {
      co_return Fail::failure(
          fmt::format("Share {} is not locally authorized; request it as a new path instead", *id));
    }
    if (*checked.authorised_folder != folder) {
      co_return Fail::failure(fmt::format("Share {} cannot be retargeted from {} to {}", *id,
                                          *checked.authorised_folder, folder));
    }
    out.push_back(Planned{in_cloud->second->name, *id, std::move(folder)});
  }
  for (const cloud::Share& s : cloud) {
    if (!s.is_default || seen_ids.count(s.id)) continue;
    auto authorised = local_by_id.find(s.id);
    if (authorised == local_by_id.end()) {
      co_return Fail::failure("The default TarnBeck share is missing local authorization");
    }
    auto validate = [stored = authorised->second.local_path] {
      return validate_share_folder(stored);
    };
    Result<Result<fs::path>> ran = co_await run_blocking_job(*ctx.pool, std::move(validate), "",
                                                             "default share path validation");
    if (!ran) co_return Fail::failure("Share path validation task failed: " + ran.error().message);
    Result<fs::path>& canonical = *ran;
    if (!canonical) co_return Fail::failure(canonical.error().message);
    std::string folder = folder_text(*canonical);
    if (!seen_paths.insert(folder).second) {
      co_return Fail::failure("Duplicate share path: " + folder);
    }
    seen_ids.insert(s.id);
    out.push_back(Planned{s.name, s.id, std::move(folder)});
  }
  co_return out;
}

asio::awaitable<ShareReconcileResult> run(std::vector<ShareReconcileEntry> entries,
                                          const ShareReconcileContext& ctx) {
  auto switched = co_await check_switch(ctx);
  if (auto* failed = std::get_if<ShareReconcileResult>(&switched)) co_return std::move(*failed);
  std::vector<config::AuthorizedShare> local =
      std::get<std::vector<config::AuthorizedShare>>(std::move(switched));

  auto listed = co_await cloud::list_endpoint_shares(ctx.client, ctx.endpoint_id);
  if (!listed) co_return Fail::failure("Failed to load Cloud shares: " + api_text(listed.error()));
  if (!listed->success) {
    co_return Fail::failure(listed->error.value_or("Failed to load Cloud shares"));
  }
  std::vector<cloud::Share> cloud = listed->data.value_or(std::vector<cloud::Share>{});

  auto planned = co_await plan(entries, ctx, cloud, local);
  if (auto* failed = std::get_if<ShareReconcileResult>(&planned)) co_return std::move(*failed);

  std::map<std::string, const cloud::Share*> cloud_by_path;
  std::set<std::string> cloud_ids;
  for (const auto& s : cloud) {
    cloud_by_path[s.local_path] = &s;
    cloud_ids.insert(s.id);
  }
  std::vector<signaling::SharesChangedEntry> result;
  std::vector<std::string> created;
  for (Planned& p : std::get<std::vector<Planned>>(planned)) {
    if (p.id) {
      result.push_back({*p.id, p.name, p.folder});
      continue;
    }
    if (auto known = cloud_by_path.find(p.folder); known != cloud_by_path.end()) {
      result.push_back({known->second->id, known->second->name, p.folder});
      continue;
    }
    auto answer = co_await cloud::create_share(ctx.client, ctx.endpoint_id, p.name, p.folder,
                                               std::nullopt, std::nullopt, false);
    std::optional<std::string> failure;
    if (!answer) {
      failure = fmt::format("Failed to create share '{}': {}", p.name, api_text(answer.error()));
    } else if (!answer->success) {
      failure = answer->error.value_or(fmt::format("Failed to create share '{}'", p.name));
    } else if (!answer->data) {
      failure = fmt::format("Cloud returned no share for '{}'", p.name);
    }
    if (failure) {
      co_await delete_created_shares(ctx.client, created);
      co_return Fail::failure(*failure);
    }
    created.push_back(answer->data->id);
    result.push_back({answer->data->id, answer->data->name, p.folder});
  }

  std::set<std::string> result_ids;
  std::set<std::string> result_folders;
  std::vector<config::AuthorizedShare> authorised;
  for (const auto& r : result) {
    result_ids.insert(r.id);
    result_folders.insert(r.local_path);
    authorised.push_back(config::new_authorized_share(r.id, r.name, r.local_path));
  }
  for (const auto& a : local) {
    if (!a.id.empty() && cloud_ids.count(a.id)) continue;
    if (result_folders.count(a.local_path)) continue;
    authorised.push_back(a);
  }
  fs::path config_path = ctx.config_path;
  auto save = [config_path, list = std::move(authorised)]() mutable {
    return replace_authorized_shares(config_path, std::move(list));
  };
  Result<Result<void>> ran =
      co_await run_blocking_job(*ctx.pool, std::move(save), "", "share authorization save");
  Result<void> saved = ran ? std::move(*ran) : Result<void>(std::move(ran).error());
  if (!saved) {
    co_await delete_created_shares(ctx.client, created);
    co_return Fail::failure("Failed to save endpoint share authorization: " +
                            saved.error().message);
  }

  std::vector<std::string> handler_ids = co_await ctx.handler_shares->registered_share_ids();
  for (const std::string& id : handler_ids) {
    if (!result_ids.count(id)) co_await ctx.handler_shares->remove_registered_share(id);
  }
  std::vector<std::string> node_ids = co_await ctx.node_shares->ids();
  for (const std::string& id : node_ids) {
    if (!result_ids.count(id)) co_await ctx.node_shares->unregister_share(id);
  }
  for (const auto& r : result) {
    co_await ctx.handler_shares->register_share_and_replay(r.id, r.name, r.local_path);
    p2p::LocalShare share{r.id, r.name, r.local_path};
    co_await ctx.node_shares->register_share(std::move(share));
  }
  if (ctx.sync_watchers) {
    std::vector<std::pair<std::string, fs::path>> watched;
    for (const auto& r : result) watched.emplace_back(r.id, fs::path(r.local_path));
    co_await ctx.sync_watchers(std::move(watched));
  }
  if (ctx.current_shares) {
    auto guard = co_await ctx.current_shares->lock.write();
    if (guard) ctx.current_shares->shares = result;
  }

  for (const cloud::Share& s : cloud) {
    if (s.is_default || result_ids.count(s.id)) continue;
    auto deleted = co_await cloud::delete_share(ctx.client, s.id);
    if (!deleted) {
      co_return Fail::failure(
          fmt::format("Failed to delete share '{}': {}", s.name, api_text(deleted.error())));
    }
    if (!deleted->success) {
      co_return Fail::failure(
          deleted->error.value_or(fmt::format("Failed to delete share '{}'", s.name)));
    }
  }
  co_return ShareReconcileResult::success(std::move(result));
}

}  // namespace

asio::awaitable<ShareReconcileResult> reconcile_endpoint_shares(
    std::vector<ShareReconcileEntry> entries, const ShareReconcileContext& ctx) {
  std::optional<RwLock::WriteGuard> held;
  if (ctx.share_mutation_lock) {
    auto guard = co_await ctx.share_mutation_lock->write();
    if (!guard) co_return ShareReconcileResult::failure("Share reconciliation was cancelled");
    held.emplace(std::move(*guard));
  }
  co_return co_await run(std::move(entries), ctx);
}

}  // namespace tarnbeck::tasks
