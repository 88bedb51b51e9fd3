// OVERVIEW: bringing the locally authorised shares in step with the cloud once per daemon start,
// then registering them for serving.
//
// The local list decides what is served: shares the cloud deleted are revoked locally, local
// shares the cloud does not know are created there, and shares that exist only in the cloud are
// never added here (that takes an explicit "sync-shares" command). The shares come from
// "config.toml" when it can be read and its authorized_shares is not empty, otherwise from
// "shares.toml" (the given path, else its default location).
//
// Log target "tarnbeck_agent::daemon". All comparisons of ids, names, paths and endpoint ids
// are exact; paths are not normalised.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/share.h"
#include "core/config/endpoint_config.h"
#include "core/config/share_store.h"
#include "platform/folder_access.h"

namespace tarnbeck::agent {

struct ShareSyncReport {
  std::vector<std::string> errors;
  std::uint32_t created_in_cloud = 0;
  std::uint32_t authorized_from_cloud = 0;
  std::uint32_t skipped = 0;  // no step raises it
  std::uint32_t removed_locally = 0;
};

struct ShareReconcileOutcome {
  std::vector<std::size_t> to_create;  // positions in the rebuilt list
  std::uint32_t matched = 0;
  std::uint32_t removed = 0;
  std::uint32_t cloud_only = 0;
};

// Registers one share with the peer-to-peer node for serving: (id, name, local path, and for a
// share served only while its path resolves to itself and only where that account could read,
// p2p::LocalShare::exact_folder and reader, the account it is served for; none otherwise).
using RegisterShareFn = std::function<boost::asio::awaitable<void>(
    std::string id, std::string name, std::string path,
    std::optional<platform::AccountAccess> session_reader)>;

// The file work of both (config.toml, shares.toml, share folders) runs on |pool|.
//
// Syncs with the cloud, then reads the saved shares back and registers every one with an id
// whose folder is there and that the share folder rule allows (shares_the_rule_allows). Shares
// the rule refuses are never created in the cloud either (the sync reports them as errors). A share
// whose folder is missing is skipped with a warning that names it and stays configured; the
// heartbeat's share sync tries it again. Returns the registered shares in list order. Errors: those
// of sync_cloud_shares (nothing is registered then).
boost::asio::awaitable<Result<std::vector<config::AuthorizedShare>>> sync_and_register_shares(
    std::string endpoint_id, std::filesystem::path config_path,
    std::optional<std::filesystem::path> shares_path, cloud::ApiClient client,
    RegisterShareFn register_share, std::shared_ptr<BlockingPool> pool);

// Errors: "shares.toml" that exists but cannot be read; the cloud's share list cannot be
// fetched ("Failed to list shares: {}"), or the cloud refused it ("Cloud refused the share
// list: {}"); "shares.toml" cannot be saved.
boost::asio::awaitable<Result<ShareSyncReport>> sync_cloud_shares(
    std::string endpoint_id, std::filesystem::path config_path,
    std::optional<std::filesystem::path> shares_path, cloud::ApiClient client,
    std::shared_ptr<BlockingPool> pool);

// Rebuilds |local| in place against the cloud shares of this endpoint.
ShareReconcileOutcome reconcile_shares(std::vector<config::AuthorizedShare>& local,
                                       const std::vector<cloud::Share>& cloud_shares);

// Drops later shares whose (name, local path) was already seen, shares with an id first.
// Returns true when something was dropped (the list is then reordered: ids first).
bool dedupe_shares(std::vector<config::AuthorizedShare>& shares);

// POST "/api/shares" for one share. Errors (message is the text): "Failed to create '{}': {}"
// (the request failed, or the cloud refused it with that reason), "No data in response for '{}'".
boost::asio::awaitable<Result<std::string>> create_cloud_share_task(cloud::ApiClient client,
                                                                    std::string endpoint_id,
                                                                    std::string name,
                                                                    std::string local_path);

std::vector<config::AuthorizedShare> load_local_shares(
    const std::filesystem::path& config_path,
    const std::optional<std::filesystem::path>& shares_path);

// Whether the folder of a share is there to serve. A missing folder is never created: it may
// be the mount point of a disk that is not mounted, and a folder made in its place would take
// transfers onto the wrong file system. An empty path has no folder to check and passes.
// Errors: kNotFound (nothing at |path|, or a path holding NUL, which names no folder), kIo (the
// check itself failed, e.g. access denied).
Result<void> check_share_folder(const std::string& path);

// The shares of |shares| whose folder passes check_share_folder, in order. Each one left out is
// logged (at warning level when |warn|, else at debug level) as
// "{prefix} Skipping share '{}': folder {} is unavailable ({}); it stays configured and is tried
// again at the next reconciliation". Blocking (file checks).
std::vector<config::AuthorizedShare> shares_with_folders(
    std::vector<config::AuthorizedShare> shares, std::string_view prefix, bool warn);

// The shares of |shares| whose folder the share folder rule (share_folder_rules.h) allows with
// the agent's folders of |config_path| and, in machine mode, its machine rules with the
// operator's rights (a share not made in a session keeps root's rights in its folder as written;
// one made in a session that now resolves elsewhere than its stored folder is refused), in order.
// Each one left out is logged (at warning level when |warn|, else at debug level) as "{prefix} Not
// serving share '{}': {refusal}; it stays configured". A folder that cannot be resolved is kept
// (the folder checks report it). Blocking (file checks).
std::vector<config::AuthorizedShare> shares_the_rule_allows(
    std::vector<config::AuthorizedShare> shares, const std::filesystem::path& config_path,
    std::string_view prefix, bool warn);

Result<config::LocalShareStore> load_share_store_or_default(const std::filesystem::path& path);
Result<std::vector<config::AuthorizedShare>> load_share_list(const std::filesystem::path& path);
Result<void> save_authorized_shares(const std::filesystem::path& config_path,
                                    const std::vector<config::AuthorizedShare>& shares);

}  // namespace tarnbeck::agent
