#include "core/tasks/signature_forwarder.h"

#include "core/base/log.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using detail::kHandlerTarget;

signaling::SignalingMessage signature_update_message(const SignatureUpdateItem& item) {
  signaling::msg::SignatureUpdate update;
  update.event.share_id = item.share_id;
  update.event.signature.signature = item.signature;
  return update;
}

asio::awaitable<void> forward_signature_updates(Channel<SignatureUpdateItem>& updates,
                                                std::shared_ptr<signaling::SignalingSender> sender,
                                                Channel<FolderChangeTrigger>& sync_trigger_tx) {
  for (;;) {
    auto [ec, item] = co_await updates.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the watcher is gone
    signaling::SignalingMessage message = signature_update_message(item);
    (void)co_await sender->send_message(std::move(message));
    EP_LOG_DEBUG(kHandlerTarget, "[Agent] Sent signature update via signaling for {}/{}",
                 item.share_id, item.label);
    FolderChangeTrigger trigger{item.share_id};
    auto [send_ec] = co_await sync_trigger_tx.async_send(std::move(trigger),
                                                         asio::as_tuple(asio::use_awaitable));
    if (send_ec == Channel<FolderChangeTrigger>::closed_error()) {
      EP_LOG_WARN(kHandlerTarget, "[Watcher] SyncEngine trigger channel closed");
      co_return;
    }
    if (send_ec) co_return;  // cancelled
  }
}

}  // namespace tarnbeck::tasks
