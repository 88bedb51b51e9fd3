// OVERVIEW: NatAwareUdpSocket, the QUIC listener's UDP socket that also carries STUN.
//
// A STUN server reports the public address of the socket that sent the request, so Binding
// Requests leave from the very socket QUIC listens on. The socket keeps a table of pending STUN
// transactions; its receive path takes out the answers a transaction waits for (matching id AND
// the server the request went to) and hands every other datagram to QUIC.
//
// Threading: every member runs on the socket's executor, which must be single-threaded (the
// node's network thread) or a strand; callers on it need no further locking. The pending table
// is guarded by its own mutex, held only to copy, insert or remove, so a table handle may be
// read from anywhere.
//
// Lifetime: shared. The QUIC endpoint holds it strongly, the NAT listener registry weakly; a
// running transaction holds it strongly for its duration. When the last strong holder lets go,
// the socket closes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quic-transport/stun_codec.h"

namespace tarnbeck::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The error of one STUN transaction.
class NatSocketError {
 public:
  enum class Kind : std::uint8_t {
    kListenerSocketClosed,
    kTooManyPending,
    kTransactionTimedOut,
    kResponseChannelClosed,
    kIo,
    kStun,
  };
  static NatSocketError io(boost::system::error_code ec) { return NatSocketError(Kind::kIo, ec); }
  static NatSocketError stun(StunError e) { return NatSocketError(e); }
  NatSocketError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  boost::system::error_code io_error() const { return io_; }
  std::optional<StunError> stun_error() const { return stun_; }
  // "QUIC listener socket is closed", "too many STUN transactions are pending", "STUN
  // transaction timed out", "STUN response channel closed", the I/O error's text, or the
  // StunError's text.
  std::string text() const;

 private:
  NatSocketError(Kind kind, boost::system::error_code ec) : kind_(kind), io_(ec) {}
  explicit NatSocketError(StunError e) : kind_(Kind::kStun), stun_(e) {}
  Kind kind_;
  boost::system::error_code io_;
  std::optional<StunError> stun_;
};

// What a waiting transaction receives: the mapped address or the codec's error.
using StunOutcome = std::variant<udp::endpoint, StunError>;
using StunReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, StunOutcome)>;

struct PendingTransaction {
  udp::endpoint expected_source;  // an answer counts only from exactly this address
  std::shared_ptr<StunReplyChannel> reply;
};

// The pending-transaction table of one socket: at most kMaxPendingStun entries.
class PendingStunTable {
 public:
  static constexpr std::size_t kMaxPendingStun = 32;

  // Copies id -> expected source, so datagrams can be classified without the lock.
  std::vector<std::pair<StunTransactionId, udp::endpoint>> snapshot() const;
  // Inserts a transaction under a fresh id. Nothing (nullopt) when the table is full.
  std::optional<StunTransactionId> insert(const udp::endpoint& server,
                                          std::shared_ptr<StunReplyChannel> reply);
  // Takes the entry for |id| out if it is there and expects |source|; its reply channel, else
  // null.
  std::shared_ptr<StunReplyChannel> take_if_from(const StunTransactionId& id,
                                                 const udp::endpoint& source);
  // Takes the entry out and closes its reply channel (a waiter sees "channel closed").
  void remove_pending(const StunTransactionId& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<StunTransactionId, PendingTransaction, StunTransactionIdHash> entries_;
};

// The datagrams of one batched receive, each a view into the batch's own buffers (valid until
// the next receive into the same batch). Several messages come in per system call; with UDP
// receive offload on, one message may carry several same-sized datagrams of one sender, which
// the batch hands out one by one.
class ReceiveBatch {
 public:
  struct Datagram {
    std::span<const std::uint8_t> bytes;
    udp::endpoint source;
  };
  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  const std::vector<Datagram>& datagrams() const { return datagrams_; }
  // System calls the last receive made (the successful ones).
  std::size_t calls() const { return calls_; }

 private:
  friend class NatAwareUdpSocket;
  struct Slots;
  std::unique_ptr<Slots> slots_;
  std::vector<Datagram> datagrams_;
  std::size_t calls_ = 0;
};

// What one batched send did: the first error that ended it (nothing when everything went out),
// how many datagrams left, and in how many system calls.
struct BatchSendOutcome {
  boost::system::error_code error;
  std::size_t datagrams = 0;
  std::size_t calls = 0;
};

class NatAwareUdpSocket : public std::enable_shared_from_this<NatAwareUdpSocket> {
 public:
  struct Parts {
    std::shared_ptr<NatAwareUdpSocket> socket;
    std::weak_ptr<NatAwareUdpSocket> weak;
    std::shared_ptr<PendingStunTable> pending;
  };

  // Wraps a bound, open socket (switched to non-blocking mode). Errors: kIo when the socket is
  // not open or refuses non-blocking mode (the socket is then closed).
  static Result<Parts> create(udp::socket socket);

  ~NatAwareUdpSocket();
  NatAwareUdpSocket(const NatAwareUdpSocket&) = delete;
  NatAwareUdpSocket& operator=(const NatAwareUdpSocket&) = delete;

  asio::any_io_executor get_executor() { return socket_.get_executor(); }
  // The bound address. Errors: kIo (socket closed).
  Result<udp::endpoint> local_addr() const;
  // Not-connected I/O error once closed.
  boost::system::error_code local_addr(udp::endpoint& out) const;
  const std::shared_ptr<PendingStunTable>& pending() const { return pending_; }

  // QUIC's receive path: waits until at least one datagram that is not an answer to a pending
  // STUN transaction is there, then takes what is waiting, up to the batch's capacity (one system
  // call), into |batch|. STUN answers are delivered to their transactions on the way. Failed single
  // receives (ICMP errors reported on UDP sockets, truncation) are dropped and the wait goes on.
  // Errors: the wait's own error (operation_aborted once the socket closes).
  asio::awaitable<boost::system::error_code> receive_batch_for_quic(ReceiveBatch& batch);

  // Sends the datagrams laid end to end in |bytes|, |sizes| giving each one's length, to |to| in
  // as few system calls as the kernel allows: runs of same-sized datagrams as one segmented send
  // where UDP segmentation offload works, else several datagrams per sendmmsg. Waits for write
  // readiness as often as needed. A datagram the kernel refuses (an ICMP error reported on the
  // socket, too large for the route) is dropped, as a lost packet would be, and the rest still go.
  asio::awaitable<BatchSendOutcome> send_datagrams(std::span<const std::uint8_t> bytes,
                                                   std::span<const std::uint16_t> sizes,
                                                   const udp::endpoint& to);
  // The same without waiting: sends what the socket takes now and stops at the first datagram
  // it cannot take yet, leaving |bytes| and |sizes| at the datagrams not yet done (sent or
  // refused; both empty when all are). Unlike the rest of this class, callable from several
  // threads at once (each call is system calls on the handle alone), while the socket is open.
  BatchSendOutcome send_datagrams_now(std::span<const std::uint8_t>& bytes,
                                      std::span<const std::uint16_t>& sizes,
                                      const udp::endpoint& to);
  // Whether UDP segmentation (send) and receive offload are in use on this socket. Both are
  // probed when the socket is wrapped; segmentation turns itself off after the first refusal.
  bool segmentation_offload() const { return gso_.load(std::memory_order_relaxed); }
  bool receive_offload() const { return gro_; }
  // Turns the offloads off (tests use it to take the plain paths).
  void disable_offloads();

  // Sends one datagram, waiting for write readiness as often as needed.
  asio::awaitable<boost::system::error_code> send_to(std::span<const std::uint8_t> bytes,
                                                     const udp::endpoint& to);
  // One non-blocking attempt; would_block when the socket is not writable.
  boost::system::error_code try_send_to(std::span<const std::uint8_t> bytes,
                                        const udp::endpoint& to);
  // Waits until the socket is writable (or fails).
  asio::awaitable<boost::system::error_code> wait_writable();
  // Sends from datagram |index| (at byte |offset|) on until all are done or the socket is full
  // (then true); both are advanced, and |out| counts what went.
  bool send_ready(std::span<const std::uint8_t> bytes, std::span<const std::uint16_t> sizes,
                  const udp::endpoint& to, std::size_t& index, std::size_t& offset,
                  BatchSendOutcome& out);

  // The keep-alive's Binding Indication with a fresh transaction id. Creates no pending entry.
  asio::awaitable<boost::system::error_code> send_binding_indication(const udp::endpoint& target);

  // Classifies one received datagram; true when it answered a pending transaction (and was
  // delivered or swallowed). Exposed for the receive-path tests.
  static bool deliver_if_stun_answer(
      PendingStunTable& pending,
      const std::vector<std::pair<StunTransactionId, udp::endpoint>>& snapshot,
      std::span<const std::uint8_t> datagram, const udp::endpoint& source);

  // Sorts one received entry: |bytes| holds datagrams of |step| bytes each (the last may be
  // shorter) when the kernel coalesced them, else one datagram (|step| 0). Only when every one
  // of them answers a pending transaction from its server are they delivered; otherwise the
  // whole entry goes to |for_quic|, datagram by datagram, and no transaction is answered by it.
  static void sort_received_entry(
      PendingStunTable& pending,
      const std::vector<std::pair<StunTransactionId, udp::endpoint>>& snapshot,
      std::span<const std::uint8_t> bytes, std::size_t step, const udp::endpoint& source,
      std::vector<ReceiveBatch::Datagram>& for_quic);

  void close();

 private:
  explicit NatAwareUdpSocket(udp::socket socket);
  udp::socket socket_;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::shared_ptr<PendingStunTable> pending_;
};

// One Binding transaction with |server| through |weak_socket|: exactly one request, no
// retransmission. Returns the server-reflexive address.
// Errors: kListenerSocketClosed (socket gone; nothing sent), kTooManyPending (32 waiting;
// nothing sent), kIo (send failed), kTransactionTimedOut (no answer within |timeout| of the
// send), kStun (the server's answer was no usable Binding Success Response),
// kResponseChannelClosed. The entry leaves the table in every case.
// Runs on the socket's executor.
asio::awaitable<std::variant<udp::endpoint, NatSocketError>> stun_transact(
    std::weak_ptr<NatAwareUdpSocket> weak_socket, std::shared_ptr<PendingStunTable> pending,
    udp::endpoint server, std::chrono::steady_clock::duration timeout);

}  // namespace tarnbeck::quic
