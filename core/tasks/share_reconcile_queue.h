// OVERVIEW: what the cloud task handler and the daemon's shares worker exchange for a
// "sync-shares" command: the cloud's wanted shares (ShareReconcileEntry), the request with its
// one-shot reply, and the bounded queue between them.
//
// The handler queues one ShareReconcileRequest per command and waits on its reply; the worker
// takes the requests one at a time and answers each exactly once. A request dropped without an
// answer (the worker stopped, the queue was closed with the request in it) closes its reply, so
// the waiting side learns that no answer will come. A requester that stopped waiting leaves the
// answer unread; the worker never waits on it.
//
// Thread-safe as Channel is.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/result.h"
#include "core/signaling/message.h"

namespace tarnbeck::tasks {

// One share the cloud wants on this endpoint. Read from {"id", "name", "localPath"} (other
// members skipped; "id" null or absent means none) or from the array [id, name, localPath].
struct ShareReconcileEntry {
  std::optional<std::string> id;
  std::string name;
  std::string local_path;
  bool operator==(const ShareReconcileEntry&) const = default;
};

// Reads one entry. Errors (kProtocol): a missing "name" or "localPath", a value of another type,
// a member given twice, an array of another length, a value that is neither object nor array.
Result<ShareReconcileEntry> read_share_reconcile_entry(const nlohmann::json& value);

// The "shares" array of a sync-shares payload, in its order; none when the payload is absent,
// not an object, lacks "shares", "shares" is not an array, or any entry is unreadable.
std::optional<std::vector<ShareReconcileEntry>> read_sync_shares_payload(
    const std::optional<nlohmann::json>& payload);

// A run's outcome: the kept shares in plan order, or one error text.
struct ShareReconcileResult {
  bool ok = false;
  std::vector<signaling::SharesChangedEntry> shares;
  std::string error;

  static ShareReconcileResult success(std::vector<signaling::SharesChangedEntry> shares) {
    return ShareReconcileResult{true, std::move(shares), {}};
  }
  static ShareReconcileResult failure(std::string error) {
    return ShareReconcileResult{false, {}, std::move(error)};
  }
};

using ShareReconcileReplyChannel = Channel<ShareReconcileResult>;

// The sending end of one request's reply: send() puts the single answer in (never waits) and
// closes the slot; dropping it unanswered closes the slot empty.
class ShareReconcileReply {
 public:
  ShareReconcileReply() = default;
  explicit ShareReconcileReply(std::shared_ptr<ShareReconcileReplyChannel> slot)
      : slot_(std::move(slot)) {}
  ShareReconcileReply(ShareReconcileReply&& o) noexcept : slot_(std::move(o.slot_)) {}
  ShareReconcileReply& operator=(ShareReconcileReply&& o) noexcept {
    if (this != &o) {
      close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ShareReconcileReply() { close(); }

  void send(ShareReconcileResult result) {
    if (!slot_) return;
    (void)slot_->try_send(std::move(result));
    close();
  }

 private:
  void close() {
    if (slot_) slot_->close();
    slot_.reset();
  }
  std::shared_ptr<ShareReconcileReplyChannel> slot_;
};

struct ShareReconcileRequest {
  std::vector<ShareReconcileEntry> entries;
  ShareReconcileReply reply;
};

// A new reply slot (capacity 1) and its sending end.
inline std::pair<std::shared_ptr<ShareReconcileReplyChannel>, ShareReconcileReply>
new_share_reconcile_reply() {
  auto slot = std::make_shared<ShareReconcileReplyChannel>(1);
  return {slot, ShareReconcileReply(slot)};
}

inline constexpr std::size_t kShareReconcileQueueCapacity = 8;
using ShareReconcileQueue = Channel<ShareReconcileRequest>;

}  // namespace tarnbeck::tasks
