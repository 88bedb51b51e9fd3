// OVERVIEW: forward_signature_updates, the long-lived task that reports changed share folders to
// the cloud. The folder watcher sends one SignatureUpdateItem per computed folder signature;
// each becomes a "signature-update" message (the signature text, counts of 0) queued through the
// signaling sender, followed by a folder-change trigger for the sync engine. Items are handled
// one at a time in the order sent. The task ends without a line when the watcher's channel
// closes, and with the warning "[Watcher] SyncEngine trigger channel closed" when the sync
// engine's trigger channel is gone (after the item at hand was still sent to the cloud).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/base/async/channel.h"
#include "core/signaling/sender.h"

namespace tarnbeck::tasks {

// One computed folder signature, as the folder watcher reports it.
struct SignatureUpdateItem {
  std::string share_id;
  std::string label;  // shown only in the debug line
  std::string signature;
  bool operator==(const SignatureUpdateItem&) const = default;
};

// What the sync engine is told after a folder changed.
struct FolderChangeTrigger {
  std::string share_id;
  bool operator==(const FolderChangeTrigger&) const = default;
};

// The "signature-update" message of |item|.
signaling::SignalingMessage signature_update_message(const SignatureUpdateItem& item);

// REQUIRES: both channels outlive the task. A failed send of a message is ignored; the trigger
// still follows.
boost::asio::awaitable<void> forward_signature_updates(
    Channel<SignatureUpdateItem>& updates, std::shared_ptr<signaling::SignalingSender> sender,
    Channel<FolderChangeTrigger>& sync_trigger_tx);

}  // namespace tarnbeck::tasks
