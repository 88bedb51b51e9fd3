// OVERVIEW: the shares reconciliation run of a NAS endpoint: the cloud sends the complete list
// of shares it wants ("sync-shares"), and reconcile_endpoint_shares makes the cloud,
// "config.toml", the handler's share table, the node's shares, the folder watchers and the
// daemon's current share list hold exactly those shares (the default share always stays).
//
// A run, under the heartbeat lock:
//   checks     the configuration (a NAS with `auto_authorize`), then every requested folder:
//              a non-blank name, an existing listable directory (validate_share_folder), below
//              one of the NAS's volume roots and allowed as a share (share_folder_rules.h:
//              no system folder, none of the agent's folders, none holding one), each folder
//              once; all before any cloud request
//   plans      the cloud's list of this endpoint's shares; requested ids must be cloud shares of
//              this endpoint, locally authorised, for the same folder; the default share is
//              kept; folders the cloud already shares take that share's id and name
//   creates    the missing cloud shares (a failure deletes the ones this run created)
//   saves      `authorized_shares` (a failure deletes the ones this run created, and leaves
//              "config.toml" as it was)
//   applies    handler, node, watchers, current share list (cannot fail)
//   deletes    the cloud shares of this endpoint no longer wanted (never the default share)
//
// The result is the kept shares in plan order, or the first failure's text. Folders are
// compared as the text of their canonical path (invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/cloud/api_client.h"
#include "core/config/endpoint_config.h"
#include "core/config/share_folder_rules.h"
#include "core/protocols/local_share.h"
#include "core/tasks/handler_shares.h"
#include "core/tasks/share_reconcile_queue.h"

namespace tarnbeck::tasks {

// The daemon's list of this endpoint's current shares, replaced whole by each writer.
struct CurrentShares {
  RwLock lock;
  std::vector<signaling::SharesChangedEntry> shares;
};

// Starts (or keeps) one folder watcher per listed share and stops the others: (share id,
// folder), in order.
using SyncShareWatchers = std::function<boost::asio::awaitable<void>(
    std::vector<std::pair<std::string, std::filesystem::path>>)>;

struct ShareReconcileContext {
  explicit ShareReconcileContext(cloud::ApiClient api) : client(std::move(api)) {}

  cloud::ApiClient client;
  std::string endpoint_id;
  std::filesystem::path config_path;  // "config.toml"
  std::filesystem::path slots_dir;    // the agent's program slots; empty: none known
  // The file-system root under which the NAS and its volumes are found ("/" on a real machine).
  std::filesystem::path machine_root = "/";
  std::shared_ptr<HandlerShares> handler_shares;  // REQUIRES: not null
  std::shared_ptr<p2p::ShareTable> node_shares;   // REQUIRES: not null
  std::shared_ptr<BlockingPool> pool;             // REQUIRES: not null
  SyncShareWatchers sync_watchers;                // none: no watchers to keep in step
  std::shared_ptr<CurrentShares> current_shares;  // none: nothing to replace
  std::shared_ptr<RwLock> share_mutation_lock;    // none: the run takes no lock
};

// One run for |entries|. REQUIRES: |ctx| outlives the call; runs never overlap.
boost::asio::awaitable<ShareReconcileResult> reconcile_endpoint_shares(
    std::vector<ShareReconcileEntry> entries, const ShareReconcileContext& ctx);

// The canonical form of the directory |path| (links followed). Blocking. Errors (the message is
// the text): "Path does not exist: {}" (also for a path holding NUL), "Cannot access path {}:
// {}", "Path must be a directory", "Cannot read directory {}: {}".
Result<std::filesystem::path> validate_share_folder(const std::string& path);

// A canonical path as folder text (invalid UTF-8 replaced by U+FFFD).
std::string folder_text(const std::filesystem::path& canonical);

// None when the canonical |folder| lies strictly below one of the NAS volume roots under
// |machine_root| and share_folder_refusal (share_folder_rules.h) allows it with |agent| and
// |machine| (the rules of a machine-mode agent; inactive otherwise); else the refusal naming
// |folder|.
std::optional<std::string> nas_share_folder_refusal(const std::filesystem::path& folder,
                                                    const std::filesystem::path& machine_root,
                                                    const std::vector<config::AgentFolder>& agent,
                                                    const config::MachineFolderRules& machine);

// Sets `authorized_shares` of "config.toml" to |shares| under the exclusive configuration lock;
// every other key is written back as read (a missing file starts from the defaults). Blocking.
Result<void> replace_authorized_shares(const std::filesystem::path& config_path,
                                       std::vector<config::AuthorizedShare> shares);

// DELETE "/api/shares/{id}" for each id in order, one at a time; every outcome is dropped.
boost::asio::awaitable<void> delete_created_shares(cloud::ApiClient client,
                                                   std::vector<std::string> share_ids);

}  // namespace tarnbeck::tasks
