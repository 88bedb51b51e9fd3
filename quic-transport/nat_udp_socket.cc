#include "quic-transport/nat_udp_socket.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/base/async/select.h"
#include "platform/udp_batch.h"

namespace tarnbeck::quic {
namespace {

constexpr auto kNatUdpSocketUseTuple = asio::as_tuple(asio::use_awaitable);

boost::system::error_code io_code(const std::error_code& ec) {
  if (ec == std::errc::operation_would_block) return asio::error::would_block;
  return boost::system::error_code(ec.value(), boost::system::generic_category());
}

}  // namespace

struct ReceiveBatch::Slots {
  platform::UdpReceiveSlots slots;
};

ReceiveBatch::ReceiveBatch() : slots_(std::make_unique<Slots>()) {
  datagrams_.reserve(platform::UdpReceiveSlots::kMessages);
}

ReceiveBatch::~ReceiveBatch() = default;

std::string NatSocketError::text() const {
  switch (kind_) {
    case Kind::kListenerSocketClosed:
      return "QUIC listener socket is closed";
    case Kind::kTooManyPending:
      return "too many STUN transactions are pending";
    case Kind::kTransactionTimedOut:
      return "STUN transaction timed out";
    case Kind::kResponseChannelClosed:
      return "STUN response channel closed";
    case Kind::kIo:
      return io_.message();
    case Kind::kStun:
      return stun_ ? stun_->text() : "STUN error";
  }
  return "STUN transaction failed";
}

std::vector<std::pair<StunTransactionId, udp::endpoint>> PendingStunTable::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<StunTransactionId, udp::endpoint>> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.emplace_back(id, entry.expected_source);
  return out;
}

std::optional<StunTransactionId> PendingStunTable::insert(const udp::endpoint& server,
                                                          std::shared_ptr<StunReplyChannel> reply) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxPendingStun) return std::nullopt;
  StunTransactionId id;
  do {
    id = new_stun_transaction_id();
  } while (entries_.contains(id));
  entries_.emplace(id, PendingTransaction{server, std::move(reply)});
  return id;
}

std::shared_ptr<StunReplyChannel> PendingStunTable::take_if_from(const StunTransactionId& id,
                                                                 const udp::endpoint& source) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.expected_source != source) return nullptr;
  auto reply = std::move(it->second.reply);
  entries_.erase(it);
  return reply;
}

void PendingStunTable::remove_pending(const StunTransactionId& id) {
  std::shared_ptr<StunReplyChannel> reply;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    reply = std::move(it->second.reply);
    entries_.erase(it);
  }
  if (reply) reply->close();
}

std::size_t PendingStunTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

NatAwareUdpSocket::NatAwareUdpSocket(udp::socket socket)
    : socket_(std::move(socket)), pending_(std::make_shared<PendingStunTable>()) {}

NatAwareUdpSocket::~NatAwareUdpSocket() { close(); }

Result<NatAwareUdpSocket::Parts> NatAwareUdpSocket::create(udp::socket socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return io_error("wrap UDP socket", asio::error::bad_descriptor);
  socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return io_error("wrap UDP socket", ec);
  }
  std::shared_ptr<NatAwareUdpSocket> s(new NatAwareUdpSocket(std::move(socket)));
  // Offloads the kernel may lack: probed here, used where present.
  const auto offloads = platform::enable_udp_offloads(s->socket_.native_handle());
  s->gso_ = offloads.segmentation;
  s->gro_ = offloads.receive_coalescing;
  Parts parts{s, s, s->pending_};
  return parts;
}

void NatAwareUdpSocket::disable_offloads() {
  gso_ = false;
  if (gro_ && socket_.is_open()) platform::disable_udp_receive_coalescing(socket_.native_handle());
  gro_ = false;
}

void NatAwareUdpSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

boost::system::error_code NatAwareUdpSocket::local_addr(udp::endpoint& out) const {
  if (!socket_.is_open()) return asio::error::not_connected;
  boost::system::error_code ec;
  out = socket_.local_endpoint(ec);
  return ec;
}

Result<udp::endpoint> NatAwareUdpSocket::local_addr() const {
  udp::endpoint ep;
  if (auto ec = local_addr(ep)) return io_error("QUIC listener closed", ec);
  return ep;
}

namespace {

// The transaction a datagram answers: a STUN message whose id is pending and that came from the
// exact address the request went to; anything else is QUIC's to judge.
std::optional<StunTransactionId> answered_transaction(
    const std::vector<std::pair<StunTransactionId, udp::endpoint>>& snapshot,
    std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
  if (snapshot.empty() || datagram.empty() || !is_stun_message(datagram)) return std::nullopt;
  auto id = stun_transaction_of(datagram);
  if (!id) return std::nullopt;
  for (const auto& [pending_id, expected] : snapshot) {
    if (pending_id == *id && expected == source) return *id;
  }
  return std::nullopt;
}

}  // namespace

bool NatAwareUdpSocket::deliver_if_stun_answer(
    PendingStunTable& pending,
    const std::vector<std::pair<StunTransactionId, udp::endpoint>>& snapshot,
    std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
  auto id = answered_transaction(snapshot, datagram, source);
  if (!id) return false;
  auto parsed = parse_binding_response(datagram, *id);
  auto reply = pending.take_if_from(*id, source);
  if (reply) {
    StunOutcome outcome = parsed ? StunOutcome(*parsed) : StunOutcome(parsed.error());
    reply->try_send(boost::system::error_code{}, std::move(outcome));  // a gone waiter drops it
  }
  return true;
}

void NatAwareUdpSocket::sort_received_entry(
    PendingStunTable& pending,
    const std::vector<std::pair<StunTransactionId, udp::endpoint>>& snapshot,
    std::span<const std::uint8_t> bytes, std::size_t step, const udp::endpoint& source,
    std::vector<ReceiveBatch::Datagram>& for_quic) {
  if (step == 0) step = bytes.size();
  auto datagram_at = [&](std::size_t at) {
    return bytes.subspan(at, std::min(step, bytes.size() - at));
  };
  bool all_answers = !snapshot.empty() && !bytes.empty();
  for (std::size_t at = 0; all_answers && at < bytes.size(); at += step) {
    all_answers = answered_transaction(snapshot, datagram_at(at), source).has_value();
  }
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const auto datagram = datagram_at(at);
    if (all_answers) {
      deliver_if_stun_answer(pending, snapshot, datagram, source);
    } else {
      for_quic.push_back({datagram, source});
    }
  }
}

asio::awaitable<boost::system::error_code> NatAwareUdpSocket::receive_batch_for_quic(
    ReceiveBatch& batch) {
  // Keeps the socket alive while the receive waits.
  auto self = shared_from_this();
  auto& slots = batch.slots_->slots;
  batch.datagrams_.clear();
  batch.calls_ = 0;
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::operation_aborted;
    std::error_code ec;
    const std::size_t got = slots.receive(socket_.native_handle(), ec);
    if (ec) {
      if (ec == std::errc::operation_would_block) {
        if (!batch.datagrams_.empty()) co_return boost::system::error_code{};
        auto [wait_ec] = co_await socket_.async_wait(udp::socket::wait_read, kNatUdpSocketUseTuple);
        if (wait_ec) co_return wait_ec;
        continue;
      }
      if (ec == std::errc::bad_file_descriptor || !socket_.is_open()) {
        co_return asio::error::operation_aborted;
      }
      continue;  // a failed single receive (e.g. an ICMP error) is dropped
    }
    ++batch.calls_;
    auto snapshot = pending_->snapshot();
    for (std::size_t m = 0; m < got; ++m) {
      const auto message = slots.message(m);
      if (message.truncated) continue;
      udp::endpoint source;
      if (message.source_len == 0 || message.source_len > source.capacity()) continue;
      std::memcpy(source.data(), message.source, message.source_len);
      source.resize(message.source_len);
      sort_received_entry(*pending_, snapshot, message.bytes, message.segment, source,
                          batch.datagrams_);
    }
    // The call ends with the first receive that brought datagrams for QUIC. A receive that
    // filled fewer slots than it had drained the socket; a later datagram raises readiness
    // anew, and the next call tries a receive before it waits.
    if (!batch.datagrams_.empty()) co_return boost::system::error_code{};
  }
}

boost::system::error_code NatAwareUdpSocket::try_send_to(std::span<const std::uint8_t> bytes,
                                                         const udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

asio::awaitable<boost::system::error_code> NatAwareUdpSocket::wait_writable() {
  auto self = shared_from_this();
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, kNatUdpSocketUseTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> NatAwareUdpSocket::send_to(
    std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  auto self = shared_from_this();
  for (;;) {
    auto ec = try_send_to(bytes, to);
    if (ec != asio::error::would_block) co_return ec;
    if (auto wait_ec = co_await wait_writable()) co_return wait_ec;
  }
}

bool NatAwareUdpSocket::send_ready(std::span<const std::uint8_t> bytes,
                                   std::span<const std::uint16_t> sizes, const udp::endpoint& to,
                                   std::size_t& index, std::size_t& offset, BatchSendOutcome& out) {
  while (index < sizes.size()) {
    if (!socket_.is_open()) {
      if (!out.error) out.error = asio::error::bad_descriptor;
      index = sizes.size();
      return false;
    }
    std::error_code sys_ec;
    bool segmentation = gso_.load(std::memory_order_relaxed);
    const std::size_t sent = platform::send_udp_datagrams(
        socket_.native_handle(), to.data(), to.size(), bytes.data() + offset, sizes.data() + index,
        sizes.size() - index, segmentation, sys_ec);
    if (!segmentation) gso_.store(false, std::memory_order_relaxed);
    const auto ec = sys_ec ? io_code(sys_ec) : boost::system::error_code{};
    if (sent > 0) ++out.calls;
    for (std::size_t i = 0; i < sent; ++i) offset += sizes[index + i];
    index += sent;
    out.datagrams += sent;
    if (!ec) continue;
    if (ec == asio::error::would_block) return true;
    // The kernel refused the next datagram: it is dropped, the rest still go.
    if (!out.error) out.error = ec;
    offset += sizes[index];
    ++index;
  }
  return false;
}

asio::awaitable<BatchSendOutcome> NatAwareUdpSocket::send_datagrams(
    std::span<const std::uint8_t> bytes, std::span<const std::uint16_t> sizes,
    const udp::endpoint& to) {
  auto self = shared_from_this();
  BatchSendOutcome out;
  std::size_t index = 0, offset = 0;
  while (send_ready(bytes, sizes, to, index, offset, out)) {
    if (auto wait_ec = co_await wait_writable()) {
      if (!out.error) out.error = wait_ec;
      break;
    }
  }
  co_return out;
}

BatchSendOutcome NatAwareUdpSocket::send_datagrams_now(std::span<const std::uint8_t>& bytes,
                                                       std::span<const std::uint16_t>& sizes,
                                                       const udp::endpoint& to) {
  BatchSendOutcome out;
  std::size_t index = 0, offset = 0;
  (void)send_ready(bytes, sizes, to, index, offset, out);
  sizes = sizes.subspan(index);
  bytes = sizes.empty() ? bytes.last(0) : bytes.subspan(offset);
  return out;
}

asio::awaitable<boost::system::error_code> NatAwareUdpSocket::send_binding_indication(
    const udp::endpoint& target) {
  const auto message = encode_binding_indication(new_stun_transaction_id());
  const std::span<const std::uint8_t> bytes(message);
  co_return co_await send_to(bytes, target);
}

asio::awaitable<std::variant<udp::endpoint, NatSocketError>> stun_transact(
    std::weak_ptr<NatAwareUdpSocket> weak_socket, std::shared_ptr<PendingStunTable> pending,
    udp::endpoint server, std::chrono::steady_clock::duration timeout) {
  using Out = std::variant<udp::endpoint, NatSocketError>;
  auto socket = weak_socket.lock();
  if (!socket) co_return Out(NatSocketError(NatSocketError::Kind::kListenerSocketClosed));
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<StunReplyChannel>(executor, 1);
  auto id = pending->insert(server, reply);
  if (!id) co_return Out(NatSocketError(NatSocketError::Kind::kTooManyPending));

  const auto request = encode_binding_request(*id);
  const std::span<const std::uint8_t> request_bytes(request);
  if (auto ec = co_await socket->send_to(request_bytes, server)) {
    pending->remove_pending(*id);
    co_return Out(NatSocketError::io(ec));
  }
  // The transaction holds the socket only while it sends; waiting must not keep a closed
  // listener's socket open.
  socket.reset();

  asio::steady_timer timer(executor);
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  } else {
    timer.expires_at(now + timeout);
  }
  auto replied = reply->async_receive(kNatUdpSocketUseTuple);
  auto expired = timer.async_wait(kNatUdpSocketUseTuple);
  auto race = select(std::move(replied), std::move(expired));
  auto got = co_await std::move(race);
  std::optional<Out> out;
  if (got.index() == 0) {
    auto& [ec, outcome] = std::get<0>(got);
    if (ec) {
      out = NatSocketError(NatSocketError::Kind::kResponseChannelClosed);
    } else if (auto* addr = std::get_if<udp::endpoint>(&outcome)) {
      out = *addr;
    } else {
      out = NatSocketError::stun(std::get<StunError>(outcome));
    }
  } else {
    // An answer that is ready as the deadline passes still counts.
    reply->try_receive([&](boost::system::error_code ec, StunOutcome outcome) {
      if (ec) return;
      if (auto* addr = std::get_if<udp::endpoint>(&outcome)) {
        out = *addr;
      } else {
        out = NatSocketError::stun(std::get<StunError>(outcome));
      }
    });
    if (!out) out = NatSocketError(NatSocketError::Kind::kTransactionTimedOut);
  }
  pending->remove_pending(*id);
  co_return std::move(*out);
}

}  // namespace tarnbeck::quic
