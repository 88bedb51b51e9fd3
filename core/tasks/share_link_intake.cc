#include "core/tasks/share_link_intake.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;

asio::awaitable<void> UnavailableShareLinkIntake::accept_share_link_task(
    signaling::ShareLinkUploadRequest task, std::string /*share_path*/,
    std::shared_ptr<const platform::AccountAccess> /*reader*/) {
  signaling::SignalingMessage error = signaling::msg::ShareLinkError{
      std::move(task.staging_id), std::string(kShareLinkUnavailableText)};
  (void)co_await sender_->send_message(std::move(error));
}

asio::awaitable<void> UnavailableShareLinkIntake::replay_pending_share_link_uploads(
    RegisteredShares /*shares*/) {
  co_return;
}

}  // namespace tarnbeck::tasks
