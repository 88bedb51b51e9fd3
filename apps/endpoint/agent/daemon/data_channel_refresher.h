// OVERVIEW: the data channel's refresh task and the refresher the receiver calls before it
// offers the channel.
//
// One long-lived task owns the listener generations (data_channel_listeners.h). Requests reach
// it through a bounded queue (room for 8; a ninth requester waits) and are handled strictly one
// after another: for each, the public address is checked (detection limited to 3 seconds; past
// it "Public IP check timed out before data channel offer; keeping current candidate" at debug
// level and no address), the listeners are refreshed with it, and the outcome goes back to the
// requester.
//
//   auto data_channel_refresh_queue =
//       std::make_shared<DataChannelRefreshQueue>(kDataChannelRefreshQueueCapacity);
//   receiver->set_data_channel_refresher(
//       std::make_shared<DataChannelRefresher>(data_channel_refresh_queue));
//   spawn_task(ex, refresh_public_ip_candidate(std::move(listeners),
//                                              data_channel_refresh_queue, probe), "...");
//
// The task ends when the queue is closed and drained: the refresher closes it when the last
// holder lets it go, and the task closes it when it ends, so later requests answer "data channel
// refresh task stopped" at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/endpoint/agent/daemon/data_channel_listeners.h"
#include "core/base/async/channel.h"
#include "core/base/result.h"
#include "core/datachannel/listener_punch.h"
#include "core/nat/punch_limit.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::agent {

using DataChannelRefreshReplyChannel = Channel<Result<void>>;

// The task's end of a one-shot answer: answer() sends the outcome; letting it go unanswered
// closes the channel, which tells the requester the task dropped the request.
class DataChannelRefreshReply {
 public:
  explicit DataChannelRefreshReply(std::shared_ptr<DataChannelRefreshReplyChannel> channel)
      : channel_(std::move(channel)) {}
  DataChannelRefreshReply(const DataChannelRefreshReply&) = delete;
  DataChannelRefreshReply& operator=(const DataChannelRefreshReply&) = delete;
  ~DataChannelRefreshReply() { channel_->close(); }

  // A requester that went away no longer reads it; the outcome is then dropped.
  void answer(Result<void> outcome) {
    (void)channel_->try_send(outcome);
    channel_->close();
  }

 private:
  std::shared_ptr<DataChannelRefreshReplyChannel> channel_;
};

struct DataChannelRefreshRequest {
  std::shared_ptr<DataChannelRefreshReply> reply;
};

inline constexpr std::size_t kDataChannelRefreshQueueCapacity = 8;
using DataChannelRefreshQueue = Channel<DataChannelRefreshRequest>;

// The receiver's view of the refresh task. Any number of callers may call it at once.
class DataChannelRefresher : public transfer::DataChannelHooks {
 public:
  // |punch_from|: the listener whose socket punches toward senders; none punches nothing.
  explicit DataChannelRefresher(std::shared_ptr<DataChannelRefreshQueue> queue,
                                std::shared_ptr<const OfferedQuicEndpoint> punch_from = nullptr)
      : queue_(std::move(queue)), punch_from_(std::move(punch_from)) {}
  ~DataChannelRefresher() override { queue_->close(); }

  // Queues a request and waits for its outcome. Errors: "data channel refresh task stopped"
  // (the queue is closed), "data channel refresh task dropped its response", and the refresh's
  // own (data_channel_listeners.h).
  boost::asio::awaitable<Result<void>> refresh_offer() override;
  // A QUIC connection attempt from the offered listener's socket toward |address| (host:port),
  // for at most 3 seconds (listener_punch.h). Nothing is sent without a running listener, for
  // an address that does not parse, or toward an address punched within the last 3 seconds
  // (however many Initiates name it).
  boost::asio::awaitable<void> punch_toward_sender(std::string address) override;

 private:
  std::shared_ptr<DataChannelRefreshQueue> queue_;
  std::shared_ptr<const OfferedQuicEndpoint> punch_from_;
  nat::PunchLimit punch_limit_{datachannel::kSenderPunchLimit};
};

// The public-address check the task runs for every request (detect_public_ip in the agent).
using PublicIpProbe =
    std::function<boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>>()>;

inline constexpr std::chrono::milliseconds kPublicIpCheckLimit{3000};

// The task body: takes requests from |queue| until it is closed and drained, then closes it.
boost::asio::awaitable<void> refresh_public_ip_candidate(
    DataChannelListeners listeners, std::shared_ptr<DataChannelRefreshQueue> queue,
    PublicIpProbe probe, std::chrono::milliseconds check_limit = kPublicIpCheckLimit);

}  // namespace tarnbeck::agent
