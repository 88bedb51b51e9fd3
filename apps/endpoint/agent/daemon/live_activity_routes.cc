/*
 * Answers three read-only web routes over running work: live transfers, live sync runs and one
 * page of a run's files. Transfers come from the shared progress store, awaited directly; the two
 * sync routes question the activity tracker in a job on the blocking pool, which holds its own
 * copy of the tracker pointer. An absent store or tracker is not treated as a failure: the lists
 * come out empty and the file page answers 404. Successful answers are serialized with invalid
 * UTF-8 replaced, because the library's default would throw.
 */
#include "apps/endpoint/agent/daemon/live_activity_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/query_params.h"
#include "core/base/async/blocking_job.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using web::RequestContext;
using web::Response;
using State = std::shared_ptr<WebServerState>;

namespace {

// Every key is present in each entry: a missing error text, and a speed that is infinite or not a
// number, become null, so a reader need not test for absent keys.
nlohmann::json live_transfer_entry(const transfer::KvBody& u) {
  return nlohmann::json{
      {"bytesTransferred", u.bytes_transferred},
      {"completedChunks", u.completed_chunks},
      {"errorMessage", u.error_message ? nlohmann::json(*u.error_message) : nlohmann::json()},
      {"eta", u.eta},
      {"speed", std::isfinite(u.speed) ? nlohmann::json(u.speed) : nlohmann::json()},
      {"status", u.status},
      {"totalChunks", u.total_chunks},
      {"transferId", u.transfer_id}};
}

// The accepted "state" names, as the refusal of another lists them.
std::string state_names() {
  std::string names = "one of ";
  // Walks the enumeration by number from 0 up to and including kSkipped. This relies on the values
  // having no gaps and on kSkipped being the last one; a state added after it would be absent from
  // the message.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(sync::SyncFileState::kSkipped); ++i) {
    if (i > 0) names += ", ";
    names += fmt::format("`{}`", sync::file_state_name(static_cast<sync::SyncFileState>(i)));
  }
  return names;
}

// "cursor", "limit", "state" and "q"; other names are ignored. The refusal is the 400 answer.
std::variant<sync::SyncFileQuery, Response> read_file_query(std::string_view query_text) {
  auto refuse = [](std::string why) {
    return web::text_response(http::status::bad_request,
                              "Failed to deserialize query string: " + why);
  };
  auto params = web::parse_query(query_text, {"cursor", "limit", "state", "q"});
  if (!params) return web::text_response(http::status::bad_request, params.error().message);
  sync::SyncFileQuery query;
  for (const auto& [name, value] : *params) {
    if (name == "cursor" || name == "limit") {
      // Decimal digits after an optional "+"; a sign of minus, other characters and values
      // past 64 bits are refused.
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // from_chars stops at the first character it cannot use, so the end must be compared as
      // well: "12x" yields 12 but stops at "x" and is refused. "+25" gives 25, "+" alone leaves no
      // digits, and "++5" fails on its second sign.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return refuse("invalid digit found in string");
      }
      (name == "cursor" ? query.cursor : query.limit) = n;
    } else if (name == "state") {
      query.state = sync::parse_file_state(value);
      if (!query.state) return refuse("unknown variant `" + value + "`, expected " + state_names());
    } else if (name == "q") {
      query.q = value;
    }
  }
  return query;
}

// A query job that failed on the pool: the registry is as it was, the caller may ask again.
Response query_failed(const std::string& why) {
  return web::with_status(web::envelope_error("sync activity query failed: " + why),
                          http::status::internal_server_error);
}

}  // namespace

asio::awaitable<Response> get_live_transfers(State state, RequestContext&) {
  nlohmann::json entries = nlohmann::json::array();
  // The reference stays good across the wait because the coroutine's own |state| keeps the context
  // alive.
  if (const auto& progress = state->context->shared_progress) {
    for (const transfer::KvBody& u : co_await progress->all()) {
      if (!transfer::is_terminal_status(u.status)) entries.push_back(live_transfer_entry(u));
    }
  }
  // An error text may carry a local file name that is not UTF-8: it is shown with U+FFFD in
  // place of the bad bytes rather than failing the whole list.
  const nlohmann::json answer{{"data", std::move(entries)}, {"success", true}};
  co_return web::json_text_response(
      answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<Response> get_live_sync_runs(State state, RequestContext&) {
  auto job = [tracker = state->sync_activity] {
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    if (!tracker) return runs;
    for (const auto& run : tracker->list_sync_runs(std::chrono::system_clock::now())) {
      runs.push_back(sync::to_json(run));
    }
    return runs;
  };
  Result<nlohmann::ordered_json> runs =
      co_await run_blocking_job(*state->context->blocking_pool, std::move(job), "");
  if (!runs) co_return query_failed(runs.error().message);
  // The ordered variant keeps keys as inserted, so "success" comes before "data". The plain json
  // of the transfer list sorts its keys and puts "data" first.
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["data"] = std::move(*runs);
  co_return web::json_text_response(
      answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

asio::awaitable<Response> get_sync_run_files(State state, RequestContext& ctx) {
  auto query = read_file_query(ctx.query());
  if (auto* refused = std::get_if<Response>(&query)) co_return std::move(*refused);
  // The run id and the query are copied into the job, so the pool thread does not touch |ctx|. A
  // missing tracker gives an empty optional, which ends in the same 404 as a run that is not
  // found.
  auto job = [tracker = state->sync_activity, run_id = ctx.params["run_id"],
              q = std::get<sync::SyncFileQuery>(query)]() -> std::optional<sync::SyncFilePage> {
    if (!tracker) return std::nullopt;
    return tracker->query_sync_run_files(run_id, q, std::chrono::system_clock::now());
  };
  Result<std::optional<sync::SyncFilePage>> found =
      co_await run_blocking_job(*state->context->blocking_pool, std::move(job), "");
  // Two layers are unwrapped in turn: a job that failed gives 500, a job that ran but returned no
  // page gives 404.
  if (!found) co_return query_failed(found.error().message);
  std::optional<sync::SyncFilePage>& page = *found;
  if (!page) {
    co_return web::with_status(web::envelope_error("sync run not found"), http::status::not_found);
  }
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["data"] = sync::to_json(*page);
  co_return web::json_text_response(
      answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tarnbeck::agent
