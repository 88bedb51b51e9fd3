// OVERVIEW: which data-channel streams the receiver takes.
//
// A stream is bound to the initiator of the transfer its header names:
// - TCP carries no identity and its header no token, so a TCP stream is taken only for a live
//   transfer answered with an offer, from one of the initiator's addresses (its node
//   connection's, or one of the sender data-channel addresses of its Initiate), and only up to
//   the offered number of connections per transfer.
// - QUIC: the peer id of the client certificate must be the transfer's initiator, and a
//   transfer takes at most the offered number of QUIC streams.
// Each transport's streams are counted on their own against the offer, so a sender that gives up
// on QUIC and goes on over TCP still gets its connections. A stream counts while it runs: when it
// ends (done, failed, cut, or dropped for sending nothing) its place is free for a new one.
// A refused stream gets no reply and nothing past its header is read.
//
// Threading: StreamAdmission is safe to use from several threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/datachannel/receiver_transfers.h"

namespace tarnbeck::datachannel {

// True when |a| and |b| are the same IPv4 address, one of them possibly written as an
// IPv4-mapped IPv6 address, or the same IPv6 address.
bool same_ip(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

// The QUIC check: ok when |peer_id| is the initiator of |transfer|. Errors (kPermission):
// "transfer {} is not offered" for none, "peer {} is not the initiator of transfer {}".
Result<void> check_quic_stream(const std::string& transfer_id,
                               const std::optional<OfferedTransfer>& transfer,
                               const std::string& peer_id);

// Counts the streams running per transfer and transport and decides on each new one. A stream
// holds its place (a StreamSlot) while it runs and gives it back when it ends, so a sender whose
// connections dropped may open them again; a transfer's count goes once its last stream has
// ended.
class StreamAdmission {
  struct Counts;

 public:
  // One admitted stream's place in its transfer's count, given back when destroyed.
  class StreamSlot {
   public:
    StreamSlot() = default;
    StreamSlot(StreamSlot&& o) noexcept;
    StreamSlot& operator=(StreamSlot&& o) noexcept;
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    ~StreamSlot() { release(); }
    // Gives the place back now (once).
    void release();

   private:
    friend class StreamAdmission;
    StreamSlot(std::shared_ptr<Counts> counts, bool quic, std::string transfer_id)
        : counts_(std::move(counts)), quic_(quic), transfer_id_(std::move(transfer_id)) {}
    std::shared_ptr<Counts> counts_;
    bool quic_ = false;
    std::string transfer_id_;
  };

  StreamAdmission();

  // Takes one stream of |transfer_id| from |remote|, given what the transfer side knows of it
  // now. Errors (kPermission): "transfer {} is not offered", "address {} is not the initiator's of
  // transfer
  // {}", "transfer {} already has its {} offered connections".
  Result<StreamSlot> admit_tcp(const std::string& transfer_id,
                               const std::optional<OfferedTransfer>& transfer,
                               const boost::asio::ip::address& remote);
  // Takes one QUIC stream of |transfer_id| from the peer |peer_id|: check_quic_stream, then the
  // offered count as for TCP. Errors: those of check_quic_stream, kPermission "transfer {}
  // already has its {} offered connections".
  Result<StreamSlot> admit_quic(const std::string& transfer_id,
                                const std::optional<OfferedTransfer>& transfer,
                                const std::string& peer_id);

  // The transfers with a stream running now (either transport).
  std::size_t transfers_counted() const;

 private:
  using CountMap = std::map<std::string, std::uint32_t, std::less<>>;  // transfer id -> streams
  struct Counts {
    std::mutex mu;
    CountMap tcp;
    CountMap quic;
  };
  // One more stream of |transfer| in |taken|, up to its offered count. REQUIRES: mu held.
  static Result<void> take_one(CountMap& taken, const std::string& transfer_id,
                               const OfferedTransfer& transfer);

  std::shared_ptr<Counts> counts_;
};

using StreamSlot = StreamAdmission::StreamSlot;

}  // namespace tarnbeck::datachannel
