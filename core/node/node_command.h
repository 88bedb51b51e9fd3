// OVERVIEW: the commands a TarnNode handle sends to the node's run loop, and the one-value reply
// channels that carry the answers back.
//
// The command queue is bounded (kCommandQueueCapacity); senders wait while it is full, and a
// send fails only once the run loop has ended and closed it. A reply channel carries exactly one
// value; when its sending end is destroyed without a value, the waiting caller gets nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/result.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "core/protocols/codecs.h"

namespace tarnbeck::p2p {

inline constexpr std::size_t kCommandQueueCapacity = 100;

// The sending end of a one-value reply channel. Move-only; destroying it unsent ends the
// caller's wait with nothing. Thread-safe to send from any executor.
template <class T>
class ReplySender {
 public:
  using Slot = Channel<Result<T>>;
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& o) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Delivers |value| (dropped when the caller has stopped waiting).
  void send(Result<T> value) {
    if (!slot_) return;
    slot_->try_send(value);
    close();
  }
  bool is_set() const { return slot_ != nullptr; }

 private:
  void close() {
    if (slot_) std::exchange(slot_, nullptr)->close();
  }
  std::shared_ptr<Slot> slot_;
};

// The receiving end.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<Channel<Result<T>>> slot) : slot_(std::move(slot)) {}
  // The value, or nothing when the sender was destroyed without one.
  boost::asio::awaitable<std::optional<Result<T>>> receive() {
    auto got = co_await slot_->receive();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<Channel<Result<T>>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto slot = std::make_shared<Channel<Result<T>>>(1);
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

// One request to a peer over the request-response protocol of |Codec| (a codec of
// core/protocols/codecs.h). The run loop sends it and answers |reply| with the peer's response or
// the outbound failure.
template <class Codec>
struct SendRequest {
  PeerId peer;
  typename Codec::Request request;
  ReplySender<typename Codec::Response> reply;
};

struct NodeCommand {
  struct Dial {
    PeerId peer;
    Multiaddr addr;
  };
  struct DialAddresses {
    PeerId peer;
    std::vector<Multiaddr> addrs;
  };
  struct ForceDial {
    PeerId peer;
    std::vector<Multiaddr> addrs;
  };
  struct HolePunchDial {
    PeerId peer;
    std::vector<Multiaddr> addrs;
    ReplySender<void> reply;
  };
  struct AddExternalAddress {
    Multiaddr addr;
  };
  // Closes every connection to |peer| (one that stopped answering, so the next dial is fresh).
  struct ClosePeer {
    PeerId peer;
  };
  struct Shutdown {};
  // A request to a peer over each of the seven request-response protocols.
  using SendBrowse = SendRequest<protocols::BrowseCodec>;
  using SendCommand = SendRequest<protocols::CommandCodec>;
  using SendDownload = SendRequest<protocols::DownloadCodec>;
  using SendFileOps = SendRequest<protocols::FileOpsCodec>;
  using SendTransfer = SendRequest<protocols::TransferCodec>;
  using SendBulk = SendRequest<protocols::BulkCodec>;
  using SendFolderSync = SendRequest<protocols::FolderSyncCodec>;

  std::variant<Dial, DialAddresses, ForceDial, HolePunchDial, SendBrowse, SendCommand, SendDownload,
               SendFileOps, SendTransfer, SendBulk, SendFolderSync, AddExternalAddress, ClosePeer,
               Shutdown>
      command;
};

using CommandQueue = Channel<NodeCommand>;

}  // namespace tarnbeck::p2p
