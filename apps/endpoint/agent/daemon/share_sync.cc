/*
 * Brings the locally authorised shares into line with the cloud's list and then registers the ones
 * that can be served. A sync reads the shares from the configuration, or from the share store when
 * the configuration names none, removes duplicates, matches them with the cloud's shares of this
 * endpoint, creates the missing ones in the cloud and saves the list to where it came from.
 * Registration follows a successful sync: it reads the saved list again and filters it by id,
 * folder and share rule. Filtering never changes what is saved, so a share left out today is
 * looked at again next time. File work inside the coroutines runs on the blocking pool.
 */
#include "apps/endpoint/agent/daemon/share_sync.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>
#include <utility>

#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_error.h"
#include "core/config/config_store.h"
#include "core/config/locations.h"
#include "core/config/share_folder_rules.h"
#include "core/config/utc_time.h"
#include "core/updater/slots.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::daemon";

fs::path store_path_of(const std::optional<fs::path>& shares_path) {
  return shares_path ? *shares_path : config::share_store_path();
}

using ShareKey = std::pair<std::string, std::string>;

// The share folder rule's refusal of the folder of |share| (links followed); none when it may
// be shared or when its folder cannot be resolved (the folder checks report that). Blocking.
//
// In machine mode a share counts with the rights of the operator's account, except where the
// administrator's configuration names it: the folder as written in the share's entry, never
// where a link in it leads. A share made through a session was stored as its folder's canonical
// path when it was made; one that now resolves elsewhere became a link or was moved, and is not
// served.
std::optional<std::string> refused_share_folder(const config::AuthorizedShare& share,
                                                const std::vector<config::AgentFolder>& agent,
                                                const config::MachineFolderRules& machine) {
  // The error_code form reports a missing or unreadable folder through ec instead of throwing.
  std::error_code ec;
  const fs::path canonical = fs::canonical(share.local_path, ec);
  if (ec) return std::nullopt;
  // Outside machine mode the agent's own folders are the whole test; the session and operator
  // rules below do not apply.
  if (!machine.active) return config::share_folder_refusal(canonical, agent);
  // For example, a session share stored as /srv/a that is now a link to /data/b resolves to
  // /data/b, differs from its stored text and is refused.
  if (share.made_in_session && canonical != fs::path(share.local_path)) {
    return fmt::format("Share path {} now resolves to {}: it became a link or was moved",
                       share.local_path, utf8_lossy(canonical.native()));
  }
  // A copy for this one share. The caller passes the same rules for each share in its list, so a
  // folder added here must not carry over to the next one.
  config::MachineFolderRules rules = machine;
  rules.for_session = true;
  if (!share.made_in_session) {
    // The text from the entry is added, not canonical, so naming a link does not also permit the
    // folder it leads to.
    rules.configured.push_back(config::configured_folder(share.local_path));
  }
  return config::share_folder_refusal(canonical, agent, rules);
}

// Collects the folders that belong to the agent. If the update slots directory cannot be
// determined, an empty path is passed on and the call still goes ahead.
std::vector<config::AgentFolder> agent_folders_of(const fs::path& config_path) {
  Result<fs::path> slots = updater::update_slots_dir();
  return config::agent_folders(config_path, slots ? *slots : fs::path());
}

}  // namespace

// Keeps one share for each pair of name and folder and tells whether it removed something. Entries
// with an id win over entries without one, whatever their order; among equals the first stays. A
// list without duplicates is left untouched, order included.
bool dedupe_shares(std::vector<config::AuthorizedShare>& shares) {
  std::set<ShareKey> seen;
  std::vector<config::AuthorizedShare> kept;
  kept.reserve(shares.size());
  // Pass 0 takes the shares with an id, pass 1 those without. Given A without an id and then A
  // with id 7, pass 0 keeps id 7, pass 1 finds the pair already seen, and one share remains.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& s : shares) {
      if ((pass == 0) == s.id.empty()) continue;
      if (seen.insert({s.name, s.local_path}).second) kept.push_back(s);
    }
  }
  if (kept.size() == shares.size()) return false;
  EP_LOG_INFO(kLog, "[Shares] Deduplicated {} → {} shares", shares.size(), kept.size());
  shares = std::move(kept);
  return true;
}

// Matches by id first and, for shares without one, by exact name and folder. With local x (id 1),
// y and z (no ids) and cloud shares 1, 5 (y's name and folder) and 9, x matches, y takes id 5, z
// lands in to_create as position 2, and cloud_only is 1. The list is rebuilt in its old order,
// less the removed shares.
ShareReconcileOutcome reconcile_shares(std::vector<config::AuthorizedShare>& local,
                                       const std::vector<cloud::Share>& cloud_shares) {
  // Both maps point into cloud_shares, which must stay unchanged during the call. An entry is
  // erased once a local share claims it, so what is left in by_id at the end is unclaimed.
  std::map<std::string, const cloud::Share*> by_id;
  std::map<ShareKey, const cloud::Share*> by_name;
  for (const auto& c : cloud_shares) {
    by_id[c.id] = &c;
    by_name[{c.name, c.local_path}] = &c;
  }
  ShareReconcileOutcome out;
  std::vector<config::AuthorizedShare> rebuilt;
  for (auto& share : local) {
    if (!share.id.empty()) {
      auto it = by_id.find(share.id);
      if (it == by_id.end()) {
        // An id the cloud does not list means the share was deleted there, so it is left out of
        // the rebuilt list. The caller must therefore pass the complete list for this endpoint.
        ++out.removed;
        continue;
      }
      // The name entry goes too, or a later local share without an id could claim the same cloud
      // share. This has to come before by_id.erase, which ends the use of the iterator.
      by_name.erase({it->second->name, it->second->local_path});
      by_id.erase(it);
      ++out.matched;
      rebuilt.push_back(std::move(share));
    } else {
      auto it = by_name.find({share.name, share.local_path});
      if (it == by_name.end()) {
        // The position counts in the rebuilt list, not the old one: after one removed share, the
        // second local share gets position 0.
        out.to_create.push_back(rebuilt.size());
        rebuilt.push_back(std::move(share));
        continue;
      }
      // The iterator into by_name is still read here and on the next line, so its own entry is
      // erased last.
      by_id.erase(it->second->id);
      share.id = it->second->id;
      share.last_synced_at = config::utc_now();
      by_name.erase(it);
      ++out.matched;
      rebuilt.push_back(std::move(share));
    }
  }
  out.cloud_only = static_cast<std::uint32_t>(by_id.size());
  local = std::move(rebuilt);
  return out;
}

// Asks the cloud to create one share and gives back its id. The parameters are taken by value
// because the coroutine is spawned as a task and must own them. Each error text names the share,
// since the caller puts it in a report next to errors about other shares.
asio::awaitable<Result<std::string>> create_cloud_share_task(cloud::ApiClient client,
                                                             std::string endpoint_id,
                                                             std::string name,
                                                             std::string local_path) {
  auto answer = co_await cloud::create_share(client, endpoint_id, name, local_path, std::nullopt,
                                             std::nullopt, false);
  if (!answer) {
    co_return Error(Errc::kUnavailable, fmt::format("Failed to create '{}': {}", name,
                                                    cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable, fmt::format("Failed to create '{}': {}", name,
                                                    answer->error.value_or("Unknown error")));
  }
  // Points into the answer, so the id is copied out on return. A success without a share is a
  // protocol error, as there is no id to store.
  const cloud::Share* share = answer->payload();
  if (share == nullptr) {
    co_return Error(Errc::kProtocol, fmt::format("No data in response for '{}'", name));
  }
  EP_LOG_INFO(kLog, "[Sync] Created '{}' with ID: {}", name, share->id);
  co_return share->id;
}

Result<config::LocalShareStore> load_share_store_or_default(const fs::path& path) {
  auto store = config::read_share_store(path);
  if (!store && config::config_error_kind(store.error()) == config::ConfigErrorKind::kNotFound) {
    return config::LocalShareStore{};
  }
  return store;
}

Result<std::vector<config::AuthorizedShare>> load_share_list(const fs::path& path) {
  EP_ASSIGN_OR_RETURN(config::LocalShareStore store, load_share_store_or_default(path));
  return std::move(store.shares);
}

// Replaces the whole share list and leaves the other settings as update_config read them.
Result<void> save_authorized_shares(const fs::path& config_path,
                                    const std::vector<config::AuthorizedShare>& shares) {
  return config::update_config(
      config_path, [&](config::EndpointConfig& cfg) { cfg.authorized_shares = shares; });
}

// Picks the source by the same rule as sync_cloud_shares: the configuration if it loads and names
// at least one share, else the store. The two lists are not merged. Keep both places in step,
// because registration reads back what the sync saved.
std::vector<config::AuthorizedShare> load_local_shares(const fs::path& config_path,
                                                       const std::optional<fs::path>& shares_path) {
  if (auto cfg = config::load_config(config_path); cfg && !cfg->authorized_shares.empty()) {
    EP_LOG_INFO(kLog, "[Shares] Loading {} shares from unified config",
                cfg->authorized_shares.size());
    return cfg->authorized_shares;
  }
  auto list = load_share_list(store_path_of(shares_path));
  // An unreadable store gives an empty list, which the caller cannot tell from having no shares.
  if (!list) return {};
  return std::move(*list);
}

Result<void> check_share_folder(const std::string& path) {
  // An empty path has no folder to look for and passes.
  if (path.empty()) return ok();
  // The system would read the path only up to a NUL and so find the folder before it.
  if (path.find('\0') != std::string::npos) {
    return Error(Errc::kNotFound, "no such folder",
                 std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, because status sets ec for a missing path as well, and the error would then
  // be kIo instead of kNotFound.
  if (status.type() == fs::file_type::not_found) {
    return Error(Errc::kNotFound, "no such folder", ec);
  }
  if (ec) return Error(Errc::kIo, ec.message(), ec);
  return ok();
}

// Gives back the shares whose folder check passes, in their order. It works on its own copy, so a
// skipped share is missing from the result and not from the saved list; warn only chooses the log
// level.
std::vector<config::AuthorizedShare> shares_with_folders(
    std::vector<config::AuthorizedShare> shares, std::string_view prefix, bool warn) {
  std::vector<config::AuthorizedShare> kept;
  kept.reserve(shares.size());
  for (auto& share : shares) {
    Result<void> folder = check_share_folder(share.local_path);
    if (folder) {
      kept.push_back(std::move(share));
      continue;
    }
    const std::string text = fmt::format(
        "{} Skipping share '{}': folder {} is unavailable ({}); it stays configured and is tried "
        "again at the next reconciliation",
        prefix, share.name, share.local_path, folder.error().message);
    if (warn) {
      EP_LOG_WARN(kLog, "{}", text);
    } else {
      EP_LOG_DEBUG(kLog, "{}", text);
    }
  }
  return kept;
}

std::vector<config::AuthorizedShare> shares_the_rule_allows(
    std::vector<config::AuthorizedShare> shares, const fs::path& config_path,
    std::string_view prefix, bool warn) {
  // The agent's folders and the machine rules are worked out once per call and used for each
  // share. This reads the file system, so call it from a blocking job.
  const std::vector<config::AgentFolder> agent = agent_folders_of(config_path);
  const config::MachineFolderRules machine = config::machine_folder_rules_for(config_path);
  std::vector<config::AuthorizedShare> kept;
  kept.reserve(shares.size());
  for (auto& share : shares) {
    std::optional<std::string> refused = refused_share_folder(share, agent, machine);
    if (!refused) {
      kept.push_back(std::move(share));
      continue;
    }
    const std::string text = fmt::format("{} Not serving share '{}': {}; it stays configured",
                                         prefix, share.name, *refused);
    if (warn) {
      EP_LOG_WARN(kLog, "{}", text);
    } else {
      EP_LOG_DEBUG(kLog, "{}", text);
    }
  }
  return kept;
}

// Runs one sync. A store that cannot be read or a failed or refused cloud listing ends it before
// anything is changed. Later trouble with a single share becomes a line in the report, and the
// rest carries on.
asio::awaitable<Result<ShareSyncReport>> sync_cloud_shares(std::string endpoint_id,
                                                           fs::path config_path,
                                                           std::optional<fs::path> shares_path,
                                                           cloud::ApiClient client,
                                                           std::shared_ptr<BlockingPool> pool) {
  ShareSyncReport report;
  const fs::path store_path = store_path_of(shares_path);
  auto read = [config_path, store_path] {
    return std::make_pair(config::load_config(config_path),
                          load_share_store_or_default(store_path));
  };
  auto [cfg, store] = co_await pool->run(std::move(read));
  // Remembered for the end, so that the list is saved to the source it was read from.
  const bool use_config = cfg && !cfg->authorized_shares.empty();
  if (!store) co_return std::move(store).error();

  std::vector<config::AuthorizedShare> working;
  if (use_config) {
    EP_LOG_INFO(kLog, "[Shares] Using {} shares from config.toml", cfg->authorized_shares.size());
    working = cfg->authorized_shares;
  } else {
    working = store->shares;
  }
  // Must come before the matching. Of two equal entries without an id, the first would claim the
  // cloud share and the second would be created there again.
  dedupe_shares(working);

  auto listed = co_await cloud::list_shares(client);
  if (!listed) co_return cloud::to_error(listed.error());
  // An answer that says the cloud did not carry the request out is no share list: reading it as
  // an empty one would revoke every local share that has an id.
  if (!listed->success) {
    co_return Error(Errc::kUnavailable, fmt::format("Cloud refused the share list: {}",
                                                    listed->error.value_or("unknown error")));
  }
  std::vector<cloud::Share> mine;
  if (listed->data) {
    for (auto& item : *listed->data) {
      // The list can hold shares of other endpoints; left in, they would be counted as cloud-only
      // or matched by name and folder.
      if (item.share.endpoint_id == endpoint_id) mine.push_back(std::move(item.share));
    }
  }

  // From here on outcome.to_create holds positions in working, so the list must not be reordered
  // or shortened until the new ids are stored.
  const ShareReconcileOutcome outcome = reconcile_shares(working, mine);
  report.authorized_from_cloud += outcome.matched;
  report.removed_locally += outcome.removed;
  if (outcome.removed > 0) {
    EP_LOG_INFO(kLog, "[Sync] Revoked {} local shares deleted from Cloud", outcome.removed);
  }
  if (outcome.cloud_only > 0) {
    EP_LOG_DEBUG(
        kLog, "[Sync] Ignoring {} Cloud-only shares; an explicit sync-shares command is required",
        outcome.cloud_only);
  }
  // Folders no share may be never reach the cloud.
  std::vector<std::size_t> to_create;
  // The screening resolves folders on disk and so runs on the pool. It may capture by reference
  // because this coroutine waits for the job to end.
  auto screen = [&config_path, &working, &outcome] {
    const std::vector<config::AgentFolder> agent = agent_folders_of(config_path);
    const config::MachineFolderRules machine = config::machine_folder_rules_for(config_path);
    std::vector<std::pair<std::size_t, std::optional<std::string>>> out;
    for (std::size_t pos : outcome.to_create) {
      out.emplace_back(pos, refused_share_folder(working[pos], agent, machine));
    }
    return out;
  };
  for (auto& [pos, refused] : co_await pool->run(std::move(screen))) {
    if (!refused) {
      to_create.push_back(pos);
      continue;
    }
    const std::string text = fmt::format("Not creating '{}': {}", working[pos].name, *refused);
    EP_LOG_WARN(kLog, "[Sync] {}", text);
    // A refused share stays in working without an id, so it is saved again and screened again at
    // the next sync.
    report.errors.push_back(text);
  }
  if (!to_create.empty()) {
    EP_LOG_INFO(kLog, "[Sync] Creating {} new shares in cloud...", to_create.size());
    const auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle<std::string>> tasks;
    // All requests are started before the first is awaited, so they can overlap. The tasks stand
    // in the order of to_create.
    for (std::size_t pos : to_create) {
      auto task =
          create_cloud_share_task(client, endpoint_id, working[pos].name, working[pos].local_path);
      tasks.push_back(spawn_task<std::string>(ex, std::move(task), "create cloud share"));
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto created = co_await tasks[i].join();
      // Task i belongs to position to_create[i]: with positions 2 and 4, the second task's id goes
      // to working[4]. A failed share keeps its empty id, which makes the next sync try again.
      auto& share = working[to_create[i]];
      if (!created) {
        EP_LOG_WARN(kLog, "[Sync] {}", created.error().message);
        report.errors.push_back(created.error().message);
      } else {
        share.id = std::move(*created);
        share.last_synced_at = config::utc_now();
        ++report.created_in_cloud;
      }
    }
  } else if (outcome.to_create.empty()) {
    EP_LOG_INFO(kLog, "[Sync] All {} shares already in sync", working.size());
  }

  if (use_config) {
    auto save = [&config_path, &working] { return save_authorized_shares(config_path, working); };
    // A failed save is reported and the sync still returns its report, whereas a failed save of
    // the store below ends it with an error.
    if (auto saved = co_await pool->run(std::move(save)); !saved) {
      const std::string text = saved.error().to_string();
      EP_LOG_WARN(kLog, "[Sync] Failed to save config: {}", text);
      report.errors.push_back(fmt::format("Failed to save config: {}", text));
    }
  } else {
    // Starts from the store as read, so that its other fields survive the save.
    config::LocalShareStore out = *store;
    out.shares = working;
    auto save = [&store_path, &out] { return config::save_local_share_store(store_path, out); };
    if (auto saved = co_await pool->run(std::move(save)); !saved) {
      co_return std::move(saved).error();
    }
  }
  co_return report;
}

asio::awaitable<Result<std::vector<config::AuthorizedShare>>> sync_and_register_shares(
    std::string endpoint_id, fs::path config_path, std::optional<fs::path> shares_path,
    cloud::ApiClient client, RegisterShareFn register_share, std::shared_ptr<BlockingPool> pool) {
  auto synced = co_await sync_cloud_shares(endpoint_id, config_path, shares_path, client, pool);
  // Without a successful sync nothing is registered.
  if (!synced) co_return std::move(synced).error();
  const ShareSyncReport& report = *synced;
  EP_LOG_INFO(kLog,
              "[Shares] Sync complete: {} created in cloud, {} authorized from cloud, {} removed "
              "locally, {} skipped, {} errors",
              report.created_in_cloud, report.authorized_from_cloud, report.removed_locally,
              report.skipped, report.errors.size());
  // At most three errors are written out; with five, three lines follow and then "2 more".
  for (std::size_t i = 0; i < report.errors.size() && i < 3; ++i) {
    EP_LOG_WARN(kLog, "[Shares] Sync error: {}", report.errors[i]);
  }
  if (report.errors.size() > 3) {
    EP_LOG_WARN(kLog, "[Shares] ... and {} more errors", report.errors.size() - 3);
  }

  // The saved shares with an id whose folder is there; the others stay configured.
  auto prepare = [&config_path, &shares_path] {
    std::vector<config::AuthorizedShare> with_id;
    for (auto& share : load_local_shares(config_path, shares_path)) {
      if (!share.id.empty()) with_id.push_back(std::move(share));
    }
    // The folder check has to stay beside the rule: refused_share_folder lets a folder it cannot
    // resolve pass and relies on this check to leave it out.
    std::vector<config::AuthorizedShare> allowed = shares_the_rule_allows(
        shares_with_folders(std::move(with_id), "[Shares]", true), config_path, "[Shares]", true);
    // The operator's account, for the shares made in a session (machine mode only).
    std::optional<platform::AccountAccess> reader;
    if (config::is_machine_mode()) {
      reader = config::session_folder_rules_for(config_path).operator_account;
    }
    return std::pair(std::move(allowed), std::move(reader));
  };
  auto [prepared, operator_account] = co_await pool->run(std::move(prepare));
  std::vector<config::AuthorizedShare> registered;
  for (auto& share : prepared) {
    // An empty function skips the call, but the share is still logged and returned. Registrations
    // are awaited one after another.
    if (register_share) {
      std::string id = share.id;
      std::string name = share.name;
      std::string path = share.local_path;
      // Only a share made in a session is given the operator's account. Others get none, and so do
      // all shares outside machine mode, where the account was not looked up.
      co_await register_share(std::move(id), std::move(name), std::move(path),
                              share.made_in_session ? operator_account : std::nullopt);
    }
    EP_LOG_INFO(kLog, "[Shares] Registered: {} -> {}", share.name, share.local_path);
    registered.push_back(std::move(share));
  }
  co_return registered;
}

}  // namespace tarnbeck::agent
