#include "core/tasks/local_share_creation.h"

#include <algorithm>

#include "core/base/async/blocking_job.h"
#include "core/cloud/api_error.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/locations.h"
#include "core/config/share_folder_rules.h"
#include "core/config/share_store.h"
#include "core/tasks/share_reconciliation.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;

namespace {
Error answer(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }
}  // namespace

Result<void> save_share_authorization(const config::ConfigStore& store,
                                      config::AuthorizedShare entry) {
  return store.update_config([&](config::EndpointConfig& cfg) {
    auto& list = cfg.authorized_shares;
    std::erase_if(list, [&](const config::AuthorizedShare& a) { return a.id == entry.id; });
    list.push_back(std::move(entry));
  });
}

asio::awaitable<Result<std::string>> create_local_share(const LocalShareContext& ctx,
                                                        std::string name, std::string path,
                                                        bool is_default) {
  // The folder, and in machine mode the operator's account it is served for.
  using Checked = std::pair<std::filesystem::path, std::optional<platform::AccountAccess>>;
  auto check = [path, config_path = ctx.config.path(),
                slots_dir = ctx.slots_dir]() -> Result<Checked> {
    Result<std::filesystem::path> canonical = validate_share_folder(path);
    if (!canonical) return std::move(canonical).error();
    const config::MachineFolderRules rules = config::session_folder_rules_for(config_path);
    if (auto refused = config::share_folder_refusal(
            *canonical, config::agent_folders(config_path, slots_dir), rules)) {
      return Error(Errc::kPermission, std::move(*refused));
    }
    std::optional<platform::AccountAccess> reader;
    if (rules.for_session) reader = rules.operator_account;
    return Checked{std::move(*canonical), std::move(reader)};
  };
  Result<Checked> checked = co_await ctx.pool->run(std::move(check));
  if (!checked) co_return answer(checked.error().message);
  Result<std::filesystem::path> canonical = std::move(checked->first);
  if (!canonical) co_return answer(canonical.error().message);
  const std::string local_path = folder_text(*canonical);

  auto created = co_await cloud::create_share(ctx.client, ctx.endpoint_id, name, local_path,
                                              std::nullopt, std::nullopt, is_default);
  if (!created) co_return answer("API error: " + cloud::describe_api_error(created.error()));
  if (!created->success) co_return answer(created->error.value_or("Failed to create share"));
  if (!created->data) co_return answer("No data in create response");
  const std::string id = created->data->id;
  const std::string cloud_name = created->data->name;

  co_await ctx.handler_shares->register_share_and_replay(id, cloud_name, local_path,
                                                         checked->second);
  // In machine mode it is served only while its folder resolves to itself.
  // Beneath it, only what the operator's account could read is reached.
  p2p::LocalShare share{id, cloud_name, local_path, config::is_machine_mode(),
                        std::move(checked->second)};
  co_await ctx.node_shares->register_share(std::move(share));

  config::AuthorizedShare entry = config::new_authorized_share(id, cloud_name, local_path);
  entry.made_in_session = true;
  auto save = [store = ctx.config, entry = std::move(entry)]() mutable {
    return save_share_authorization(store, std::move(entry));
  };
  Result<Result<void>> ran =
      co_await run_blocking_job(*ctx.pool, std::move(save), "", "local share authorization save");
  Result<void> saved = ran ? std::move(*ran) : Result<void>(std::move(ran).error());
  if (!saved) {
    co_await ctx.handler_shares->remove_registered_share(id);
    co_await ctx.node_shares->unregister_share(id);
    std::vector<std::string> undo{id};
    co_await delete_created_shares(ctx.client, std::move(undo));
    co_return answer("Failed to save share authorization: " + saved.error().message);
  }
  co_return id;
}

}  // namespace tarnbeck::tasks
