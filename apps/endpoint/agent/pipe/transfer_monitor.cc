/*
 * Keeps the local progress cache in step with the cloud. A timer loop prunes the cache
 * periodically, while a reconcile pass prunes it, lists the active transfers page by page, and
 * keeps the rows that involve this endpoint. From those rows the pass closes sends left open by an
 * earlier run, hands the ids to an optional callback, and fetches each row's progress into the
 * cache. Errors are logged rather than returned: a failed listing ends the pass, but a failure on
 * one row leaves the remaining rows to be processed.
 */
#include "apps/endpoint/agent/pipe/transfer_monitor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "core/base/log.h"
#include "core/cloud/path_ids.h"
#include "core/cloud/records/unwrap.h"
#include "core/cloud/transfer_ops.h"
#include "core/codec/codec.h"
#include "core/tasks/transfer_report.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;

namespace {

// |data| may be absent: such an answer still decodes, and there is then nothing to store.
struct ProgressEnvelope {
  std::optional<transfer::KvBody> data;
};
EP_RECORD(ProgressEnvelope, EP_FIELD(data, "data").defaulted());

// Collects the list by offset until a short page, a repeated first page or the page cap. An error
// on a later page discards the rows already gathered, so the caller gets either an error or a
// list, never an error with partial rows.
asio::awaitable<Result<std::vector<TransferSlim>>> list_active_transfers(
    const cloud::ApiClient& client) {
  std::vector<TransferSlim> rows;
  // Rows can shift between two requests as transfers start and end, so the same id may arrive on
  // two pages; the first copy is kept.
  std::set<std::string> seen;
  std::optional<std::string> first_id;
  std::uint64_t offset = 0;
  for (std::uint32_t page = 0;; ++page) {
    // Tested before the fetch, so at most kActiveListPageCap requests are made. Reaching the cap
    // is not an error: the rows gathered so far are returned.
    if (page >= kActiveListPageCap) {
      EP_LOG_WARN(kMonitorTarget,
                  "[TransferMonitor] active transfer list hit page cap ({} rows); skipping the "
                  "tail until a later tick",
                  rows.size());
      break;
    }
    std::string path = "/api/transfers?active=true&limit=" + std::to_string(kActiveListPageSize) +
                       "&offset=" + std::to_string(offset);
    std::optional<std::string> no_body;
    auto answer = co_await client.exchange(cloud::HttpMethod::kGet, std::move(path),
                                           std::move(no_body), true);
    if (!answer) {
      co_return Error(Errc::kIo,
                      "transfers list fetch failed: " + cloud::describe_api_error(answer.error()));
    }
    // An exchange without an error can still carry a refusing status, so this is checked before
    // the body is decoded as a list.
    if (answer->status < 200 || answer->status > 299) {
      co_return Error(Errc::kIo, "transfers list returned " + std::to_string(answer->status));
    }
    Result<std::vector<TransferSlim>> list = cloud::read_active_transfers_envelope(answer->body);
    if (!list) {
      co_return Error(Errc::kCorrupt, "transfers list decode failed: " + list.error().message);
    }
    const std::vector<TransferSlim>& got = *list;
    // Without this test a full first page served again and again would be requested up to the cap,
    // because |seen| drops the duplicate rows but does not end the loop.
    if (page > 0 && !got.empty() && first_id && got.front().id == *first_id) {
      EP_LOG_DEBUG(kMonitorTarget,
                   "[TransferMonitor] active transfer list repeated first page at offset {}; old "
                   "cloud likely ignored pagination",
                   offset);
      break;
    }
    if (page == 0 && !got.empty()) first_id = got.front().id;
    for (const TransferSlim& row : got) {
      if (seen.insert(row.id).second) rows.push_back(row);
    }
    // Counts the rows received, not those newly added, so duplicates do not end the loop early.
    // With a page size of 100, 37 rows end it, while exactly 100 cause one more request, which may
    // come back empty.
    if (got.size() < kActiveListPageSize) break;
    offset += kActiveListPageSize;
  }
  co_return rows;
}

// Closes the records of pipe sends an earlier run of this agent left open (their marks): a row
// of the active list is reported failed; a mark without an active row, or whose record the
// cloud answers "not found" for, has nothing left to close. The marks stay when the list was
// cut short by the page cap, or when the report fails otherwise, so a later pass tries again.
asio::awaitable<void> close_interrupted_sends(const cloud::ApiClient& client,
                                              OpenTransferMarks& marks,
                                              const std::vector<TransferSlim>& active,
                                              const std::string& endpoint_id, bool complete) {
  // A copy of the ids, so settling marks inside the loop does not disturb the iteration.
  const std::vector<std::string> leftovers = marks.leftovers();
  if (leftovers.empty()) co_return;
  for (const std::string& id : leftovers) {
    // The endpoint must be the sender: a row with the same id that has it only as target does not
    // match.
    auto row = std::find_if(active.begin(), active.end(), [&](const TransferSlim& r) {
      return r.id == id && r.source_endpoint_id == endpoint_id;
    });
    if (row == active.end()) {
      // |active| has already been through rows_to_reconcile, so a mark whose row has a status
      // outside that set counts as having no row.
      if (complete) marks.settle(id);
      continue;
    }
    const std::string peer = row->target_endpoint_id.value_or("unknown");
    EP_LOG_WARN(kMonitorTarget,
                "[TransferMonitor] Transfer {} to {} failed: {}; marking its record failed", id,
                peer, kInterruptedSendText);
    const std::optional<cloud::TransferFailureDetails> details = tasks::transfer_failure_details(
        kInterruptedSendText, "local_send_items", "sender", "p2p", std::nullopt);
    auto reported = co_await cloud::update_transfer_status(client, id, "failed", std::nullopt,
                                                           kInterruptedSendText, details);
    // A record the cloud no longer has is as closed as it gets.
    if (!reported && !reported.error().is(cloud::ApiError::Kind::kNotFound)) {
      EP_LOG_WARN(kMonitorTarget, "[TransferMonitor] failure report for {} failed: {}", id,
                  cloud::describe_api_error(reported.error()));
      continue;
    }
    // A refusal the client handed back as an envelope leaves the record open as well.
    if (reported && !reported->success) {
      EP_LOG_WARN(kMonitorTarget, "[TransferMonitor] failure report for {} failed: {}", id,
                  reported->error.value_or("Unknown error"));
      continue;
    }
    // Settled only after the cloud has accepted the report or no longer knows the record. If the
    // pass stops before this point, the mark remains and a later pass reports the transfer again.
    marks.settle(id);
  }
}

}  // namespace

// Filters by status again although the request already asked for active rows. Order is kept, and a
// row with this endpoint at both ends is added once. For example, an "uploading" row aimed at this
// endpoint stays, while a "completed" one is dropped. A row without a target can match only by its
// source.
std::vector<TransferSlim> rows_to_reconcile(const std::vector<TransferSlim>& rows,
                                            const std::string& endpoint_id) {
  static const std::set<std::string, std::less<>> kActive{"ready", "pending", "uploading",
                                                          "connecting", "transferring"};
  std::vector<TransferSlim> out;
  for (const TransferSlim& r : rows) {
    if (!kActive.contains(r.status)) continue;
    if (r.source_endpoint_id == endpoint_id || r.target_endpoint_id == endpoint_id) {
      out.push_back(r);
    }
  }
  return out;
}

asio::awaitable<void> evict_progress_cache(std::shared_ptr<transfer::SharedProgress> progress) {
  co_await progress->prune();
}

// Waits before it prunes, so the first prune comes one period after the start. The timer is armed
// again only once a prune has finished, so the prunes of one loop never overlap.
asio::awaitable<void> run_transfer_monitor(std::shared_ptr<transfer::SharedProgress> progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kEvictionPeriod);
    // as_tuple delivers the error as a value instead of throwing it; a cancelled wait thus ends
    // the loop quietly.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await progress->prune();
  }
}

asio::awaitable<void> reconcile_active_transfers(std::shared_ptr<const DaemonApiState> context) {
  // Comes before the client check, so the cache is pruned even when there is no cloud client to
  // ask.
  co_await context->shared_progress->prune();
  // Held in the coroutine frame for the whole pass, because |client| refers into it across every
  // co_await.
  const std::optional<cloud::ApiClient> current = context->cloud_standing->api_client();
  if (!current) co_return;
  const cloud::ApiClient& client = *current;
  Result<std::vector<TransferSlim>> rows = co_await list_active_transfers(client);
  if (!rows) {
    EP_LOG_DEBUG(kMonitorTarget, "[TransferMonitor] reconnect reconcile failed: {}",
                 rows.error().message);
    co_return;
  }
  std::vector<TransferSlim> kept = rows_to_reconcile(*rows, context->cloud_standing->endpoint_id());
  EP_LOG_DEBUG(kMonitorTarget, "[TransferMonitor] reconnect reconcile: {} active total, {} remote",
               rows->size(), kept.size());
  // Closing sends does not change |kept|: a row reported failed here is still among the ids handed
  // over below, and its progress is still fetched.
  if (context->open_transfers) {
    auto& marks = *context->open_transfers;
    std::string endpoint_id = context->cloud_standing->endpoint_id();
    const bool complete = rows->size() < kActiveListPageSize * kActiveListPageCap;
    co_await close_interrupted_sends(client, marks, kept, endpoint_id, complete);
  }
  // The callback also runs with an empty set when no row was kept. A failed listing has already
  // returned above, so it is not mistaken for an empty one.
  if (context->active_transfers_listed && rows->size() < kActiveListPageSize * kActiveListPageCap) {
    std::set<std::string, std::less<>> ids;
    for (const TransferSlim& row : kept) ids.insert(row.id);
    context->active_transfers_listed(std::move(ids));
  }
  for (const TransferSlim& row : kept) {
    // The id comes from the cloud's answer: it becomes exactly one path segment or nothing.
    cloud::ApiResult<std::string> id = cloud::encode_path_id("transfer id", row.id);
    if (!id) {
      EP_LOG_DEBUG(kMonitorTarget, "[TransferMonitor] progress fetch for {} failed: {}", row.id,
                   cloud::describe_api_error(id.error()));
      continue;
    }
    std::string path = "/api/progress/" + *id;
    std::optional<std::string> no_body;
    auto answer = co_await client.exchange(cloud::HttpMethod::kGet, std::move(path),
                                           std::move(no_body), true);
    // Stays empty when there is nothing to log, which covers both a stored update and an answer
    // without data.
    std::string failure;
    if (!answer) {
      // "Not found" can come as a client error or as a plain 404 status. Both mean there is no
      // progress to fetch for this row, so it is skipped without a log line.
      if (answer.error().is(cloud::ApiError::Kind::kNotFound)) continue;
      failure = "progress fetch failed: " + cloud::describe_api_error(answer.error());
    } else if (answer->status == 404) {
      continue;
    } else if (answer->status < 200 || answer->status > 299) {
      failure = "progress fetch returned " + std::to_string(answer->status);
    } else {
      Result<ProgressEnvelope> body = codec::read<ProgressEnvelope>(answer->body);
      if (!body) {
        failure = "progress decode failed: " + body.error().message;
      } else if (body->data) {
        transfer::KvBody update = std::move(*body->data);
        Result<void> stored = co_await context->shared_progress->report(std::move(update));
        // Logged apart from |failure|, since here the fetch worked and only the local store
        // refused the update.
        if (!stored) {
          EP_LOG_WARN(kMonitorTarget, "[TransferMonitor] cache write failed: {}",
                      stored.error().to_string());
        }
      }
    }
    if (!failure.empty()) {
      EP_LOG_DEBUG(kMonitorTarget, "[TransferMonitor] progress fetch for {} failed: {}", row.id,
                   failure);
    }
  }
}

}  // namespace tarnbeck::agent::pipe
