// OVERVIEW: `tarnbeck link`: listing, status, deletion and publishing of share links (cloud
// staging rows whose file the source endpoint's agent uploads in parts).
//
// Publishing resolves "<endpoint>:<share>/<path>" in the cloud, asks the online source endpoint
// for the file's size, creates the staging row and the multipart upload, has the cloud dispatch
// the upload to the agent, and then lists the uploaded parts until it can finalize: only when
// parts 1..N are all listed and their sizes add up to the file size, so a short or incomplete
// upload is never published. The wait is bounded; a timed-out wait is no failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct LinkIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // One line of standard input; |hide_echo| for secrets.
  std::function<Result<std::optional<std::string>>(bool hide_echo)> read_line;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const nlohmann::json&, const std::vector<std::string>&)> render;
  std::string output = "table";
  bool err_terminal = false;  // progress lines are rewritten in place only on a terminal
};

inline constexpr std::uint64_t kMaxShareLinkParts = 10000;

struct PartPlan {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  bool operator==(const PartPlan&) const = default;
};

// Error: "File is too large for share-link upload (<n> parts, max 10000)."
Result<PartPlan> share_link_part_plan(std::uint64_t file_size);

// The status record of the row |row| (the cloud's "data"), with |listed| the parts listed for an
// uploading multipart row (null: not listed). Errors: those of the part plan.
Result<nlohmann::json> share_link_status_record(std::string_view id, const nlohmann::json& row,
                                                const nlohmann::json* listed);

// The sum of the listed parts' unsigned sizes, saturating.
std::uint64_t listed_bytes(const nlohmann::json& parts);

// The finalize list: {"partNumber", "etag"} per listed part with an unsigned part number, the
// etag without surrounding double quotes.
nlohmann::json collect_uploaded_parts(const nlohmann::json& parts);

// True when |parts| holds each of 1..|plan.part_count| exactly once, nothing else, and their
// sizes add up to |file_size|.
bool upload_complete(const nlohmann::json& parts, const PartPlan& plan, std::uint64_t file_size);

// --timeout-ms: 15000 when absent, at most 120000. Errors: the number option's.
Result<std::uint64_t> link_wait_timeout(const CommandMatch& matches);

// The envelope {"success": true, "data": <status record>} of one link.
Result<nlohmann::json> fetch_share_link_status(const config::LocationContext& ctx,
                                               std::string_view id);

Result<nlohmann::json> publish_share_link(const config::LocationContext& ctx,
                                          const CommandMatch& matches, const LinkIo& io);

// The public address "<app base>/s/<slug>" of every link in |answer|'s "data" (one record or
// a list of them), in order; a record without a slug gives none. In table output `link list`,
// `publish` and `status` print each as "Link: <address>" after the table.
std::vector<std::string> share_link_urls(const nlohmann::json& answer, std::string_view app_base);

// `link` with its subcommand (null: none given).
Result<void> run_link_command(const config::LocationContext& ctx, const CommandMatch* sub,
                              const LinkIo& io);

}  // namespace tarnbeck::cli
