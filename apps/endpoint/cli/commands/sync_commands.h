// OVERVIEW: `tarnbeck sync`: durable folder-sync pairs kept by the cloud (list, create, update,
// delete, trigger, runs). Pairs are created from "<endpoint>:<share>" names resolved in the
// cloud's share list, or from share ids; creating and changing a pair may be signed locally when
// the organisation asks for it. The old `sync <source> <destination>` form is refused.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct CloudShareRow {
  std::string id;
  std::string name;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> org_id;
  bool operator==(const CloudShareRow&) const = default;
};

// The rows of a GET /api/shares answer. Error: "Cloud did not return a share list".
Result<std::vector<CloudShareRow>> cloud_share_rows(const nlohmann::json& answer);
Result<std::vector<CloudShareRow>> list_cloud_shares(const config::LocationContext& ctx);

// "<endpoint>:<share>" (one trailing "/" allowed) against |rows|.
Result<CloudShareRow> resolve_share_ref(std::string_view reference,
                                        const std::vector<CloudShareRow>& rows);

std::vector<std::string> sync_pair_columns();

struct SyncIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<Result<std::optional<std::string>>()> read_line;
  std::function<void(const nlohmann::json&, const std::vector<std::string>&)> render;
};

// The body of `sync create`, shares already chosen. Errors: the number options'.
Result<nlohmann::json> build_sync_create_body(const CommandMatch& m, const std::string& org_id,
                                              const std::string& source_id,
                                              const std::string& target_id);

// `sync` itself (|sync|) with its subcommand (|sub|, null when none).
Result<void> run_sync_command(const config::LocationContext& ctx, const CommandMatch& sync,
                              const CommandMatch* sub, const SyncIo& io);

}  // namespace tarnbeck::cli
