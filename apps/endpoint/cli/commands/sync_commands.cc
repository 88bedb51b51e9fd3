/*
 * Carries out the `sync` subcommands as calls to the cloud API and passes the answers to the
 * caller's render function. run_sync_command checks the form of the command and the login before
 * it sends a request, then picks the call by subcommand name. Creating a pair first turns the two
 * shares into ids and settles on one org, then builds the body. Answers go through
 * check_not_refused, so a refusal sent with a successful status still ends as an error.
 */
#include "apps/endpoint/cli/commands/sync_commands.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/commands/command_values.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

using nlohmann::json;

constexpr char kDifferentOrgs[] = "Source and target shares belong to different orgs";

// An answer the cloud refused with a successful status fails with its reason; any other is shown.
Result<void> render_answer(const SyncIo& io, const json& answer,
                           const std::vector<std::string>& columns) {
  EP_TRY(check_not_refused(answer, "Unknown error"));
  io.render(answer, columns);
  return ok();
}

// The id comes from the command line and is encoded here. The tail is appended as given, so a
// caller must encode the values in it, as the `runs` query does.
std::string pair_path(std::string_view id, std::string_view tail = {}) {
  return fmt::format("/api/sync/pairs/{}{}", percent_encode(id), tail);
}

// An id that is not listed and a listed share without an org both give nullopt; the caller treats
// them alike.
std::optional<std::string> org_of(const std::vector<CloudShareRow>& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) return row.org_id;
  }
  return std::nullopt;
}

// Two known, different orgs are the one conflict. If one side is unknown the other decides: none
// and "o1" give "o1". Two unknown sides give an empty value, not an error, and create falls back
// on its other sources.
Result<std::optional<std::string>> shares_org(const std::optional<std::string>& a,
                                              const std::optional<std::string>& b) {
  if (a && b && *a != *b) return Error(Errc::kInvalidInput, kDifferentOrgs);
  return a ? a : b;
}

Result<void> create(const config::LocationContext& ctx, const CommandMatch& m, const SyncIo& io) {
  auto name = m.value("name");
  if (!name) return Error(Errc::kInvalidInput, "Missing --name");
  // A configuration that cannot be loaded counts as having no default org; it does not stop the
  // command.
  auto configured = load_cli_config(ctx);
  const std::optional<std::string> default_org =
      configured ? configured->default_org_id : std::nullopt;
  const auto source = m.value("source");
  const auto destination = m.value("destination");
  std::string source_id;
  std::string target_id;
  std::optional<std::string> org;
  if (source && destination) {
    // Both references are resolved against one fetched list, so source and target are judged by
    // the same state of the cloud.
    EP_ASSIGN_OR_RETURN(std::vector<CloudShareRow> rows, list_cloud_shares(ctx));
    EP_ASSIGN_OR_RETURN(CloudShareRow from, resolve_share_ref(*source, rows));
    EP_ASSIGN_OR_RETURN(CloudShareRow to, resolve_share_ref(*destination, rows));
    source_id = from.id;
    target_id = to.id;
    // Runs even when --org-id is given, so two named shares of different orgs are refused in this
    // form of the command.
    EP_ASSIGN_OR_RETURN(org, shares_org(from.org_id, to.org_id));
  } else if (source || destination) {
    return Error(Errc::kInvalidInput, "Provide both source and destination, or use share ID flags");
  } else {
    auto s = m.value("source-share-id");
    if (!s) {
      return Error(Errc::kInvalidInput,
                   "Missing --source-share-id or positional <endpoint>:<share>");
    }
    auto t = m.value("target-share-id");
    if (!t) {
      return Error(Errc::kInvalidInput,
                   "Missing --target-share-id or positional <endpoint>:<share>");
    }
    source_id = *s;
    target_id = *t;
    // Share ids need no lookup of their own. The list is fetched just to learn the org, and so
    // only when neither --org-id nor a default supplies one. A failed fetch is passed over here:
    // |org| stays empty and the "No org" error below ends the command.
    if (!m.value("org-id") && !default_org) {
      if (auto rows = list_cloud_shares(ctx)) {
        EP_ASSIGN_OR_RETURN(org, shares_org(org_of(*rows, source_id), org_of(*rows, target_id)));
      }
    }
  }
  // Order of precedence: --org-id, the configured default, then the org found through the shares.
  std::optional<std::string> chosen = m.value("org-id");
  if (!chosen) chosen = default_org;
  if (!chosen) chosen = org;
  if (!chosen) {
    return Error(Errc::kInvalidInput,
                 "No org: pass --org-id, set a default with `tarnbeck config set-context "
                 "<org-id>`, or use resolvable <endpoint>:<share> refs");
  }
  EP_ASSIGN_OR_RETURN(json body, build_sync_create_body(m, *chosen, source_id, target_id));
  EP_ASSIGN_OR_RETURN(json answer, call_api_task_signed(ctx, "POST", "/api/sync/pairs", body));
  return render_answer(io, answer, sync_pair_columns());
}

}  // namespace

// The refusal is checked before the shape of the data, so a reason given by the cloud wins over
// the general text.
Result<std::vector<CloudShareRow>> cloud_share_rows(const json& answer) {
  EP_TRY(check_not_refused(answer, "Cloud did not return a share list"));
  const json* list = member(answer, "data");
  if (list == nullptr || !list->is_array()) {
    return Error(Errc::kProtocol, "Cloud did not return a share list");
  }
  std::vector<CloudShareRow> rows;
  for (const json& share : *list) {
    auto id = text_of(share, "id");
    auto name = text_of(share, "name");
    // An entry without an id or a name is dropped and the rest of the list is kept.
    if (!id || !name) continue;
    CloudShareRow row{*id, *name, std::nullopt, std::nullopt};
    const json* endpoint = member(share, "endpoint");
    if (endpoint != nullptr && endpoint->is_object()) {
      row.endpoint_name = text_of(*endpoint, "name");
      row.org_id = text_of(*endpoint, "orgId");
    }
    // The name inside "endpoint" wins; the flat "endpointName" is a fallback. The org is read from
    // the nested object alone.
    if (!row.endpoint_name) row.endpoint_name = text_of(share, "endpointName");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<CloudShareRow>> list_cloud_shares(const config::LocationContext& ctx) {
  EP_ASSIGN_OR_RETURN(json answer, call_api_checked(ctx, "GET", "/api/shares", std::nullopt));
  return cloud_share_rows(answer);
}

// Splits at the first colon, so a share name may hold more of them: "nas:a:b" means share "a:b" on
// "nas". Names are compared exactly, case included, and the first matching row wins.
Result<CloudShareRow> resolve_share_ref(std::string_view r,
                                        const std::vector<CloudShareRow>& rows) {
  const auto colon = r.find(':');
  if (colon == std::string_view::npos) {
    return Error(Errc::kInvalidInput, fmt::format("Expected <endpoint>:<share>, got '{}'", r));
  }
  const std::string_view endpoint = r.substr(0, colon);
  const std::string_view rest = r.substr(colon + 1);
  const auto slash = rest.find('/');
  // Without a slash the count is npos and takes the whole rest.
  const std::string_view share = rest.substr(0, slash);
  if (share.empty()) {
    return Error(Errc::kInvalidInput, fmt::format("Missing share name in '{}'", r));
  }
  // A slash is accepted as the last character only. For "photos/" it is at 6 and 6 + 1 equals the
  // length 7; for "photos/2024" the length is 11, so the reference is refused.
  if (slash != std::string_view::npos && slash + 1 != rest.size()) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Sync pairs are configured at the share root. Use "
                             "'<endpoint>:<share>' instead of '{}'.",
                             r));
  }
  for (const auto& row : rows) {
    // The test for a present endpoint name keeps ":docs", with its empty endpoint, from matching a
    // row whose endpoint is unknown.
    if (row.name == share && row.endpoint_name && *row.endpoint_name == endpoint) return row;
  }
  return Error(Errc::kNotFound,
               fmt::format("Share '{}:{}' not found. Run `tarnbeck share list` to see accessible "
                           "shares.",
                           endpoint, share));
}

std::vector<std::string> sync_pair_columns() {
  return {"id", "name", "direction", "sourceShareName", "targetShareName", "status"};
}

// The optional settings get a key only when the option was given, so the cloud can tell "not set"
// from a value. "syncDelete" is sent either way. create has already refused a missing name, so the
// empty default is for other callers.
Result<json> build_sync_create_body(const CommandMatch& m, const std::string& org_id,
                                    const std::string& source_id, const std::string& target_id) {
  json body = {{"orgId", org_id},
               {"name", m.value("name").value_or("")},
               {"direction", m.value("direction").value_or("bidirectional")},
               {"sourceShareId", source_id},
               {"targetShareId", target_id},
               {"syncDelete", m.flag("sync-delete")}};
  // A malformed number returns from here, before the request is made.
  EP_ASSIGN_OR_RETURN(std::optional<std::uint32_t> schedule, read_u32_option(m, "schedule-secs"));
  if (schedule) body["scheduleSecs"] = *schedule;
  EP_ASSIGN_OR_RETURN(std::optional<std::uint32_t> bandwidth,
                      read_u32_option(m, "max-bandwidth-mbps"));
  if (bandwidth) body["maxBandwidthMbps"] = *bandwidth;
  if (auto method = m.value("method")) body["syncMethod"] = *method;
  return body;
}

Result<void> run_sync_command(const config::LocationContext& ctx, const CommandMatch& sync,
                              const CommandMatch* sub, const SyncIo& io) {
  // One of the two positional values is enough to recognise the old form. This comes before the
  // test for a subcommand, so that its users get the advice and not "Missing sync subcommand".
  if (sync.value("source") || sync.value("destination")) {
    return Error(Errc::kInvalidInput,
                 "`tarnbeck sync <source> <destination>` is not a one-shot folder copy.\n"
                 "Use `tarnbeck cp -r <source> <destination>` for an immediate folder transfer.\n"
                 "Use `tarnbeck sync create ...` to configure a durable sync pair.");
  }
  if (sub == nullptr) {
    return Error(Errc::kInvalidInput,
                 "Missing sync subcommand. Use `tarnbeck sync list` or `tarnbeck sync create "
                 "--help`.");
  }
  // Tested after the form of the command but before the subcommand name, so an unknown name
  // without a login reports the login first.
  if (!has_user_token(ctx)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  const std::string& name = sub->name;
  if (name == "list") {
    EP_ASSIGN_OR_RETURN(json answer, call_api_checked(ctx, "GET", "/api/sync/pairs", std::nullopt));
    return render_answer(io, answer, sync_pair_columns());
  }
  if (name == "create" || name == "add") return create(ctx, *sub, io);
  // Unknown names must be stopped here, because whatever passes the branches below ends in the
  // delete request. A new subcommand needs both an entry in this list and a branch that returns.
  // It also lets a mistyped name be reported as such and not as a missing id.
  if (name != "update" && name != "delete" && name != "rm" && name != "trigger" && name != "run" &&
      name != "runs") {
    return Error(Errc::kInvalidInput, fmt::format("Unknown sync subcommand: {}", name));
  }
  auto id = sub->value("id");
  if (!id) return Error(Errc::kInvalidInput, "Missing sync pair ID");
  if (name == "runs") {
    // One pair is encoded, so front() is the whole query. Without --limit it asks for 20 runs.
    const std::string path = pair_path(
        *id,
        "/runs?" + encode_query_pairs({{"limit", sub->value("limit").value_or("20")}}).front());
    EP_ASSIGN_OR_RETURN(json answer, call_api_checked(ctx, "GET", path, std::nullopt));
    return render_answer(io, answer,
                         {"id", "trigger", "status", "filesTransferred", "bytesTransferred",
                          "startedAt", "completedAt"});
  }
  if (name == "trigger" || name == "run") {
    EP_ASSIGN_OR_RETURN(json answer,
                        call_api_checked(ctx, "POST", pair_path(*id, "/trigger"), std::nullopt));
    return render_answer(io, answer, {});
  }
  if (name == "update") {
    EP_ASSIGN_OR_RETURN(json body, build_sync_update_body(*sub));
    EP_ASSIGN_OR_RETURN(json answer, call_api_task_signed(ctx, "PATCH", pair_path(*id), body));
    return render_answer(io, answer, sync_pair_columns());
  }
  if (!sub->flag("yes")) {
    io.err(fmt::format("Delete sync pair {}? (y/N) ", *id));
    // End of input gives no line and counts as a no. Only "y" or "Y" goes on, so "yes" cancels
    // too. Cancelling returns success; a failed read is an error.
    EP_ASSIGN_OR_RETURN(std::optional<std::string> line, io.read_line());
    const std::string_view answer = line ? config::trim_white_space(*line) : std::string_view();
    if (answer != "y" && answer != "Y") {
      io.out("Cancelled.\n");
      return ok();
    }
  }
  EP_ASSIGN_OR_RETURN(json answer, call_api_checked(ctx, "DELETE", pair_path(*id), std::nullopt));
  return render_answer(io, answer, {});
}

}  // namespace tarnbeck::cli
