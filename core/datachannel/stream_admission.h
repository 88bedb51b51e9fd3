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
// ends (done, failed, cut, or dropped for sending nothing) its place is free for a new one. A
// connection opened again under the index of a running stream takes that stream's place only
// when the stream has waited a while for a byte (the network dropped it), and a transfer does so
// a bounded number of times: with no token on the streams, anyone who shares the initiator's
// address could otherwise cut its running streams again and again.
// A refused stream gets no reply and nothing past its header is read.
//
// Threading: StreamAdmission is safe to use from several threads at once.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/datachannel/data_stream.h"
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
// ended. A sender that opens a connection again while the receiver still reads the old one
// (the network dropped it without a word to the receiver) names the same connection index: when
// the old stream's read has waited |replace_after| for a byte, the old stream is stopped and the
// new one takes its place, at most |reopens_per_connection| times the offered count per transfer
// while it has a stream running; otherwise the new one is refused (the old one, if the network
// did drop it, is let go by its idle time-out, and its place is then free).
inline constexpr std::chrono::milliseconds kReopenSilence{15000};
inline constexpr std::uint32_t kReopensPerConnection = 4;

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
    std::shared_ptr<Counts> counts_;
    bool quic_ = false;
    std::string transfer_id_;
    std::optional<std::uint32_t> index_;
    std::uint64_t generation_ = 0;
  };

  explicit StreamAdmission(std::chrono::milliseconds replace_after = kReopenSilence,
                           std::uint32_t reopens_per_connection = kReopensPerConnection);

  // Takes one stream of |transfer_id| from |remote|, given what the transfer side knows of it
  // now; |index| is the connection index of its header and |stop| stops it (when another stream
  // of the same index takes its place). Errors (kPermission): "transfer {} is not offered",
  // "address {} is not the initiator's of transfer {}", "transfer {} already has its {} offered
  // connections", "connection {} of transfer {} is still receiving", "transfer {} has opened its
  // connections again {} times".
  Result<StreamSlot> admit_tcp(const std::string& transfer_id,
                               const std::optional<OfferedTransfer>& transfer,
                               const boost::asio::ip::address& remote,
                               std::optional<std::uint32_t> index = std::nullopt,
                               std::shared_ptr<StreamStop> stop = nullptr);
  // Takes one QUIC stream of |transfer_id| from the peer |peer_id|: check_quic_stream, then the
  // offered count as for TCP. Errors: those of check_quic_stream, kPermission "transfer {}
  // already has its {} offered connections".
  Result<StreamSlot> admit_quic(const std::string& transfer_id,
                                const std::optional<OfferedTransfer>& transfer,
                                const std::string& peer_id,
                                std::optional<std::uint32_t> index = std::nullopt,
                                std::shared_ptr<StreamStop> stop = nullptr);

  // The transfers with a stream running now (either transport).
  std::size_t transfers_counted() const;

 private:
  struct Running {
    std::uint32_t count = 0;    // streams counted
    std::uint32_t reopens = 0;  // streams that took the place of a running one
    // The stream of each connection index, by the generation of its slot.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::shared_ptr<StreamStop>>> by_index;
  };
  using CountMap = std::map<std::string, Running, std::less<>>;  // transfer id -> its streams
  struct Counts {
    std::mutex mu;
    CountMap tcp;
    CountMap quic;
    std::uint64_t next_generation = 1;
  };
  // One more stream of |transfer| in |taken| (or the one of |index| replaced), up to its offered
  // count. REQUIRES: mu held.
  Result<StreamSlot> take_one(CountMap& taken, bool quic, const std::string& transfer_id,
                              const OfferedTransfer& transfer, std::optional<std::uint32_t> index,
                              std::shared_ptr<StreamStop> stop);

  std::chrono::milliseconds replace_after_;
  std::uint32_t reopens_per_connection_;
  std::shared_ptr<Counts> counts_;
};

using StreamSlot = StreamAdmission::StreamSlot;

}  // namespace tarnbeck::datachannel
