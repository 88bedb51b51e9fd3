// OVERVIEW: create_local_share, a folder the user adds in the local web interface becoming a
// share of this endpoint: the folder is checked (it must be allowed as a share,
// share_folder_rules.h), the share is created in the cloud, registered
// with the cloud task handler (which replays the share-link uploads that waited for it) and
// with the node, and its authorisation is saved in "config.toml". When the save fails, the two
// registrations are taken back and the cloud share is deleted again.
//
// The registered share carries the cloud's id and name and the folder's canonical text. Runs on
// the caller's task; file work goes to the blocking pool. Writes no log line of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/config/config_store.h"
#include "core/protocols/local_share.h"
#include "core/tasks/handler_shares.h"

namespace tarnbeck::tasks {

// What the local web server hands over.
struct LocalShareContext {
  cloud::ApiClient client;
  std::string endpoint_id;
  config::ConfigStore config;                     // "config.toml"
  std::filesystem::path slots_dir;                // the agent's program slots; empty: none known
  std::shared_ptr<HandlerShares> handler_shares;  // REQUIRES: not null
  std::shared_ptr<p2p::ShareTable> node_shares;   // REQUIRES: not null
  std::shared_ptr<BlockingPool> pool;             // REQUIRES: not null
};

// The new share's cloud id, or an error whose message is the answer text: the folder check's
// text, the share folder rule's refusal, "API error: {}", the cloud's "error" (else "Failed to
// create share"), "No data in create response", or "Failed to save share authorization: {}". |name|
// and |path| are taken as given. REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<Result<std::string>> create_local_share(const LocalShareContext& ctx,
                                                               std::string name, std::string path,
                                                               bool is_default);

// Adds |entry| to `authorized_shares` under the exclusive configuration lock, replacing entries
// with the same id (exact text) and keeping the others in order; a missing file starts from the
// defaults. Blocking. Errors: the configuration store's.
Result<void> save_share_authorization(const config::ConfigStore& store,
                                      config::AuthorizedShare entry);

}  // namespace tarnbeck::tasks
