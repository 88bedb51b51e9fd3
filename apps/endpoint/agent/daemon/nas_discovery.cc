/*
 * Makes two trips to the blocking pool, one to decide whether discovery is wanted and one to list
 * the folders, then handles the new folders one at a time. For each folder the cloud goes first,
 * because the id in its answer is what the registration and the configuration entry are keyed by.
 * A folder the cloud turns down is therefore neither registered nor recorded, and the loop moves
 * on to the next one.
 */
#include "apps/endpoint/agent/daemon/nas_discovery.h"

#include <set>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"
#include "core/config/share_folder_rules.h"
#include "core/config/share_store.h"
#include "core/updater/slots.h"

namespace tarnbeck::agent {
namespace asio = boost::asio;

namespace {

constexpr char kLog[] = "tarnbeck_agent::daemon";

struct Discovery {
  bool wanted = false;
  std::vector<config::NasFolder> folders;
};

}  // namespace

asio::awaitable<std::size_t> discover_nas_shares(
    NasDiscoveryParts parts, std::vector<config::AuthorizedShare> startup_shares) {
  // Reads files, so it runs on the pool; it captures copies of the two paths and shares nothing
  // with the coroutine. The platform is probed only after the configuration has asked for
  // discovery.
  auto look = [path = parts.config_path, root = parts.machine_root] {
    Discovery d;
    auto cfg = config::load_config(path);
    if (!cfg || !cfg->shares || !cfg->shares->auto_discover_shares) return d;
    if (!config::is_synology_nas(root)) return d;
    d.wanted = true;
    return d;
  };
  Discovery discovery = co_await parts.pool->run(std::move(look));
  if (!discovery.wanted) co_return 0;
  EP_LOG_INFO(kLog, "[NAS Auto-Discovery] Platform: {}, scanning for new folders...", "synology");
  auto list = [root = parts.machine_root, config_path = parts.config_path] {
    auto folders = config::list_synology_volumes(root);
    // A volume folder that holds the agent's own folders is never offered as a share.
    Result<std::filesystem::path> slots = updater::update_slots_dir();
    // When the slots folder cannot be determined, an empty path stands in for it and the listing
    // still goes ahead.
    const auto agent = config::agent_folders(config_path, slots ? *slots : std::filesystem::path());
    const config::MachineFolderRules machine = config::machine_folder_rules_for(config_path);
    std::erase_if(folders, [&agent, &machine](const auto& folder) {
      std::error_code ec;
      // The rules judge the resolved path, so a symbolic link that leads into one of the agent's
      // folders is refused by its target and not by its own name.
      const std::filesystem::path canonical = std::filesystem::canonical(folder.path, ec);
      if (ec) return false;
      auto refused = config::share_folder_refusal(canonical, agent, machine);
      if (refused) EP_LOG_WARN(kLog, "[NAS Auto-Discovery] Skipping {}: {}", folder.path, *refused);
      return refused.has_value();
    });
    return folders;
  };
  discovery.folders = co_await parts.pool->run(std::move(list));

  // Folders are matched by the exact text of their path against the shares the caller passed in;
  // the configuration is not read again for this.
  std::set<std::string> shared;
  for (const auto& share : startup_shares) shared.insert(share.local_path);
  std::size_t added = 0;
  for (const auto& folder : discovery.folders) {
    if (shared.contains(folder.path)) continue;
    EP_LOG_INFO(kLog, "[NAS Auto-Discovery] Adding new folder: {} ({})", folder.name, folder.path);
    // The whole name has to match, in any letter case: "TarnBeck" becomes the default share,
    // "tarnbeck2" does not.
    const bool is_default = ascii_lower(folder.name) == "tarnbeck";
    auto call = cloud::create_share(parts.api, parts.endpoint_id, folder.name, folder.path, 0, 0,
                                    is_default);
    auto answer = co_await std::move(call);
    // A call can fail in two ways: no usable answer at all, handled here, or an answer that
    // reports failure itself, handled next. Both skip just this folder.
    if (!answer) {
      EP_LOG_WARN(kLog, "[NAS Auto-Discovery] API error for {}: {}", folder.path,
                  cloud::describe_api_error(answer.error()));
      continue;
    }
    if (!answer->success) {
      EP_LOG_WARN(kLog, "[NAS Auto-Discovery] Failed to create share for {}: {}", folder.path,
                  answer->error.value_or(""));
      continue;
    }
    // Without the created share there is no id to register or record, so the folder is passed over
    // and not counted.
    if (!answer->data) continue;
    const cloud::Share& share = *answer->data;
    // Copies are moved into the registration because |share| is read again below for the
    // configuration entry.
    std::string id = share.id;
    std::string name = share.name;
    std::string path = folder.path;
    auto registered = parts.register_share(std::move(id), std::move(name), std::move(path));
    co_await std::move(registered);
    auto record = [config_path = parts.config_path, id = share.id, name = share.name,
                   path = folder.path] {
      // One locked read-modify-write: an edit another program makes meanwhile is kept.
      (void)config::update_config(config_path, [&](config::EndpointConfig& cfg) {
        cfg.authorized_shares.push_back(config::new_authorized_share(id, name, path));
      });
    };
    // Waiting here before the next folder keeps the entries in the file in the order in which the
    // shares were registered.
    co_await parts.pool->run(std::move(record));
    ++added;
  }
  if (added > 0) {
    // The total counts the folders left after the refusals, those already shared included: four
    // listed with one shared before gives "Added 3 new shares (total discovered: 4)".
    EP_LOG_INFO(kLog, "[NAS Auto-Discovery] Added {} new shares (total discovered: {})", added,
                discovery.folders.size());
  } else {
    EP_LOG_INFO(kLog,
                "[NAS Auto-Discovery] No new folders to add ({} discovered, all already shared)",
                discovery.folders.size());
  }
  co_return added;
}

}  // namespace tarnbeck::agent
