// OVERVIEW: identify "/ipfs/id/1.0.0" and identify push "/ipfs/id/push/1.0.0": peers tell each
// other their public key, protocol and agent versions, listen addresses, protocols, and the
// address they see the other side connecting from.
//
// On every new connection (either direction) this side asks the remote to identify itself, and
// again every |interval| while the connection lasts; it answers the same question from the
// remote. A message is an unsigned varint length and then the protobuf "Identify" record. The
// remote's public key must match the peer id proven by the connection's handshake, else the
// information is refused.
//
// Observed addresses: a remote's report of this node's address goes to
// Swarm::report_observed_address, which keeps it as a candidate until enough independent peers
// confirm it (ObservedAddrs). The Received event carries the report for logging only; nothing
// should adopt it as an external address on that one peer's word. The remote's listen addresses
// go into the swarm's address book.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/p2p/swarm.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kTarnbeckProtocolVersion = "/tarnbeck/id/1.0.0";
// Bounds on what is read from a peer.
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;
inline constexpr std::size_t kMaxIdentifyListenAddrs = 64;
inline constexpr std::size_t kMaxIdentifyProtocols = 256;

struct IdentifyInfo {
  std::optional<PublicKey> public_key;     // field 1
  std::vector<Multiaddr> listen_addrs;     // field 2; entries we cannot parse are left out
  std::vector<std::string> protocols;      // field 3
  std::optional<Multiaddr> observed_addr;  // field 4
  std::string protocol_version;            // field 5
  std::string agent_version;               // field 6
};

Bytes encode_identify(const IdentifyInfo& info);
// Errors (kProtocol): malformed protobuf, a message over the limit, too many addresses or
// protocols, a public key record that does not decode. Unknown fields (the signed peer record
// among them) are skipped.
Result<IdentifyInfo> decode_identify(ByteView encoded);

// "tarnbeck-agent/" followed by the build id.
std::string build_agent_version();

struct IdentifyConfig {
  std::string protocol_version{kTarnbeckProtocolVersion};
  std::string agent_version = build_agent_version();
  std::chrono::milliseconds interval{std::chrono::seconds(300)};
  bool hide_listen_addrs = false;
  // Turns the swarm's bound listen addresses into the ones announced (a listener bound to the
  // unspecified address becomes one address per interface, as the node reports them
  // elsewhere); none announces them as bound.
  std::function<std::vector<Multiaddr>(const std::vector<Multiaddr>&)> announced_listen_addrs;
};

struct IdentifyEvent {
  struct Received {
    PeerId peer;
    ConnectionId connection;
    IdentifyInfo info;
  };
  struct Sent {
    PeerId peer;
    ConnectionId connection;
  };
  struct Pushed {
    PeerId peer;
  };
  struct Failed {
    PeerId peer;
    Error error;
  };
  std::variant<Received, Sent, Pushed, Failed> event;
};

class Identify : public std::enable_shared_from_this<Identify> {
 public:
  // Registers the two protocols with |swarm| and starts identifying on every new connection.
  // Call on the swarm's strand, before the swarm connects to anyone.
  static std::shared_ptr<Identify> create(std::shared_ptr<Swarm> swarm,
                                          const Ed25519KeyPair& identity,
                                          IdentifyConfig config = {});

  Identify(std::shared_ptr<Swarm> swarm, PublicKey key, IdentifyConfig config)
      : swarm_(std::move(swarm)), key_(std::move(key)), config_(std::move(config)) {}

  void set_event_sink(EventSink<IdentifyEvent> sink) { sink_ = std::move(sink); }
  // Pushes this node's current information to every connection of |peer|.
  asio::awaitable<Result<void>> push(PeerId peer);

 private:
  IdentifyInfo own_info(const Multiaddr& observed) const;
  asio::awaitable<void> emit(IdentifyEvent e);
  static asio::awaitable<void> run_for_connection(std::shared_ptr<Identify> self, ConnectionId id,
                                                  PeerId peer,
                                                  std::shared_ptr<asio::steady_timer> timer);
  static asio::awaitable<Result<void>> identify_once(std::shared_ptr<Identify> self,
                                                     ConnectionId id, PeerId peer);
  static asio::awaitable<void> serve(std::shared_ptr<Identify> self, NegotiatedStream ns);
  static asio::awaitable<void> serve_push(std::shared_ptr<Identify> self, NegotiatedStream ns);
  asio::awaitable<Result<IdentifyInfo>> read_and_check(Stream& s, const PeerId& peer);

  std::shared_ptr<Swarm> swarm_;
  PublicKey key_;
  IdentifyConfig config_;
  EventSink<IdentifyEvent> sink_;
  std::unordered_map<ConnectionId, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace tarnbeck::p2p
