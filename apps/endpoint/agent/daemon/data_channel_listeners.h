// OVERVIEW: the generations of the data channel's UDP listener and their refresh when the
// public address changes.
//
// The UDP listener advertises the public mapping STUN gave it at start-up. When the machine's
// public address changes (another network, a new NAT mapping) that candidate is stale, so before
// an offer the refresh task (data_channel_refresher.h) hands the address just observed to
// DataChannelListeners::refresh_data_channel_listener:
//   - no address observed, or the advertised candidate is the IPv4 address observed, or the
//     source has no STUN server to ask (a new listener could learn no mapping to advertise):
//     nothing is bound (no log line);
//   - otherwise "Data channel public IP changed before transfer: advertised={}, observed={};
//     refreshing listener", a new listener (bind "0.0.0.0:0", buffers sized, STUN, QUIC
//     endpoint); with a STUN mapping it is appended, its mapping becomes the advertised
//     candidate, the receiver offers it, and "Data channel listener refreshed before transfer
//     on port {} with STUN address {}" is logged; without one it is stopped (its socket closed)
//     and the current listener and candidate stay.
// Older generations keep serving the transfers that were offered them; retire_old_listeners
// (after a refresh that bound nothing, and after a successful re-bind) releases every generation
// but the newest, only while the shared active-transfer counter reads zero. Releasing a
// generation stops its listener.
//
// Threading: owned by the one refresh task; not thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/datachannel/quic_receiver.h"
#include "core/datachannel/stun_client.h"
#include "core/protocols/transfer_records.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "quic-transport/quic_config.h"

namespace tarnbeck::agent {

// One started UDP listener.
struct DataChannelListener {
  boost::asio::ip::udp::endpoint local;                // bound address (0.0.0.0, its port)
  std::optional<boost::asio::ip::udp::endpoint> stun;  // public mapping; none: no server answered
  std::shared_ptr<void> running;                       // releasing it stops the listener
  std::shared_ptr<quic::QuicEndpoint> endpoint;        // its QUIC endpoint (none in fakes)
};

// The QUIC endpoint of the listener offered now, read by the receiver's NAT punches on other
// threads. Held weakly, so a released generation's endpoint is not kept alive by it.
class OfferedQuicEndpoint {
 public:
  void set(const std::shared_ptr<quic::QuicEndpoint>& endpoint);
  std::shared_ptr<quic::QuicEndpoint> get() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<quic::QuicEndpoint> endpoint_;
};

// Starts listeners and tells the receiver which one to offer. The agent's implementation is
// QuicListenerSource below; tests use fakes.
class DataChannelListenerSource {
 public:
  virtual ~DataChannelListenerSource() = default;
  // Binds a new UDP socket on "0.0.0.0:0", sizes its buffers, asks STUN for its mapping and
  // starts the QUIC listener on it. Errors: "Failed to bind data channel socket: {}", the QUIC
  // listener's errors.
  virtual boost::asio::awaitable<Result<DataChannelListener>> start_data_channel_listener() = 0;
  // From now on the receiver offers |listener| (and the unchanged TCP side).
  virtual void offer(const DataChannelListener& listener) = 0;
  // Whether start_data_channel_listener() asks any STUN server: without one no listener it starts
  // has a mapping.
  virtual bool asks_stun() const { return true; }
};

class DataChannelListeners {
 public:
  // |first| is the listener started with the agent; its STUN mapping (if any) is the advertised
  // candidate. |active_transfers| is the shared count of claimed transfers.
  DataChannelListeners(std::shared_ptr<DataChannelListenerSource> source, DataChannelListener first,
                       std::shared_ptr<std::atomic<std::uint64_t>> active_transfers);

  // Compares |observed| with the advertised candidate and re-binds when they differ (see the
  // overview). Errors (the current listener and candidate stay): "failed to refresh data channel
  // listener after public IP change: {}" (the bind or listener error), "refreshed data channel
  // listener has no STUN candidate; keeping current listener".
  boost::asio::awaitable<Result<void>> refresh_data_channel_listener(
      std::optional<boost::asio::ip::address_v4> observed);

  // Releases every generation but the newest when no transfer is active.
  void retire_old_listeners();

  const std::optional<boost::asio::ip::udp::endpoint>& advertised() const { return advertised_; }
  std::size_t generation_count() const { return generations_.size(); }
  const DataChannelListener& newest() const { return generations_.back(); }

 private:
  std::shared_ptr<DataChannelListenerSource> source_;
  std::vector<DataChannelListener> generations_;  // oldest first, never empty
  std::optional<boost::asio::ip::udp::endpoint> advertised_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_transfers_;
};

// Binds the data channel's UDP socket on "0.0.0.0:0" and sizes its buffers ("listener").
// Errors: "Failed to bind data channel socket: {}".
Result<boost::asio::ip::udp::socket> bind_data_channel_socket(
    const boost::asio::any_io_executor& ex);

// The agent's listeners: STUN with |stun| on the bound socket, then the QUIC listener with
// |settings| feeding |receiver|, logged "[DataChannel] Listener started on {}, STUN addr: {}".
// The offer carries the listener's interface addresses (its STUN mapping among them), the TCP
// addresses and the connection count; no offer is set when it would carry no
// address.
class QuicListenerSource : public DataChannelListenerSource {
 public:
  QuicListenerSource(boost::asio::any_io_executor ex,
                     std::shared_ptr<const quic::EndpointSettings> settings,
                     std::shared_ptr<datachannel::DataChannelReceiver> receiver,
                     datachannel::StunClientSettings stun,
                     std::shared_ptr<transfer::TransferReceiver> offers,
                     std::uint64_t num_connections)
      : ex_(std::move(ex)),
        settings_(std::move(settings)),
        receiver_(std::move(receiver)),
        stun_(std::move(stun)),
        offers_(std::move(offers)),
        num_connections_(num_connections) {}

  // The TCP listener's advertised addresses, carried by every offer made from now on.
  void set_tcp_addrs(std::vector<std::string> addrs) { tcp_addrs_ = std::move(addrs); }

  boost::asio::awaitable<Result<DataChannelListener>> start_data_channel_listener() override;
  // The steps of start_data_channel_listener() after the bind, on a socket already bound and sized.
  boost::asio::awaitable<Result<DataChannelListener>> start_on(boost::asio::ip::udp::socket socket);
  void offer(const DataChannelListener& listener) override;
  bool asks_stun() const override { return !stun_.servers.empty(); }
  // The endpoint of the listener offered last, for the receiver's punches toward senders.
  const std::shared_ptr<OfferedQuicEndpoint>& offered_endpoint() const { return offered_endpoint_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const quic::EndpointSettings> settings_;
  std::shared_ptr<datachannel::DataChannelReceiver> receiver_;
  datachannel::StunClientSettings stun_;
  std::shared_ptr<transfer::TransferReceiver> offers_;
  std::vector<std::string> tcp_addrs_;
  std::uint64_t num_connections_;
  std::shared_ptr<OfferedQuicEndpoint> offered_endpoint_ = std::make_shared<OfferedQuicEndpoint>();
};

}  // namespace tarnbeck::agent
