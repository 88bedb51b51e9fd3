#include "core/sharelink/progress_report.h"

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/staging_ops.h"
#include "core/sharelink/log.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

asio::awaitable<void> send_durable_progress(cloud::ApiClient api, std::string staging_id,
                                            std::uint64_t bytes) {
  auto reply = co_await cloud::report_staging_progress(api, staging_id, bytes);
  std::optional<std::string> failure;
  if (!reply) {
    failure = cloud::describe_api_error(reply.error());
  } else if (!reply->response.success) {
    failure = reply->response.error.value_or("Unknown error");
  }
  if (failure) {
    EP_LOG_DEBUG(kLogTarget,
                 "[ShareLink] Durable progress update failed: stagingId={} bytes={} error={}",
                 staging_id, bytes, *failure);
  }
}

asio::awaitable<void> send_share_link_progress(std::shared_ptr<signaling::SignalingSender> sender,
                                               signaling::SignalingMessage message) {
  (void)co_await sender->send_message(std::move(message));
}

}  // namespace

bool ProgressGate::pass(SteadyTime now, nanoseconds gap) {
  std::lock_guard lock(mu_);
  if (last_) {
    const nanoseconds elapsed = now > *last_ ? now - *last_ : nanoseconds(0);
    if (elapsed < gap) return false;
  }
  last_ = now;
  return true;
}

void ProgressGate::set(SteadyTime now) {
  std::lock_guard lock(mu_);
  last_ = now;
}

bool pass_progress_gate(ProgressGate& gate, SteadyTime now) {
  return gate.pass(now, kProgressMessageGap);
}

bool pass_durable_gate(ProgressGate& gate, SteadyTime now, std::uint64_t bytes,
                       std::uint64_t total) {
  if (bytes >= total) {
    gate.set(now);
    return true;
  }
  return gate.pass(now, kDurableProgressGap);
}

void report_durable_progress(const asio::any_io_executor& ex, const cloud::ApiClient& api,
                             ProgressGate& gate, std::string staging_id, std::uint64_t bytes,
                             std::uint64_t total) {
  if (!pass_durable_gate(gate, std::chrono::steady_clock::now(), bytes, total)) return;
  spawn_detached(ex, send_durable_progress(api, std::move(staging_id), bytes),
                 "share-link-durable-progress");
}

void send_progress_message(const asio::any_io_executor& ex,
                           std::shared_ptr<signaling::SignalingSender> sender,
                           std::string staging_id, std::uint64_t bytes, std::uint64_t total,
                           std::optional<std::uint64_t> files,
                           std::optional<std::uint64_t> total_files) {
  signaling::SignalingMessage message =
      signaling::msg::ShareLinkProgress{std::move(staging_id), bytes, total, files, total_files};
  spawn_detached(ex, send_share_link_progress(std::move(sender), std::move(message)),
                 "share-link-progress");
}

void ShareLinkProgressContext::report_share_link_progress(std::uint64_t bytes, std::uint64_t total,
                                                          std::uint64_t files,
                                                          std::uint64_t total_files) const {
  clock.touch();
  if (!pass_progress_gate(*progress_gate, std::chrono::steady_clock::now())) return;
  report_durable_progress(ex, api, *durable_gate, staging_id, bytes, total);
  std::optional<std::uint64_t> f;
  std::optional<std::uint64_t> tf;
  if (with_file_counts) {
    f = files;
    tf = total_files;
  }
  send_progress_message(ex, sender, staging_id, bytes, total, f, tf);
}

}  // namespace tarnbeck::sharelink
