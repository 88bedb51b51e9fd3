// The application's side of a Connection's streams: opening, writing into the send buffers
// within the connection's window, reading what arrived, and letting go.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "quic-transport/connection.h"
#include "quic-transport/connection_send_buffer.h"
#include "quic-transport/connection_stream_state.h"

namespace tarnbeck::quic {

namespace {

// What one stream may hold written but not yet handed to the library: twice the congestion
// window, at least this much. Beyond it the writer waits until sending catches up, so the
// buffered bytes follow what the path can carry instead of filling the whole send window.
constexpr std::uint64_t kMinUnsentLimit = 2u << 20;

}  // namespace

std::uint64_t Connection::unsent_limit() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return std::max<std::uint64_t>(2 * st.cwnd, kMinUnsentLimit);
}

void Connection::release_spares_when_idle() {
  // Kept chunks spare a busy stream the allocation of the next ones. Once nothing waits to be
  // sent or acknowledged, the connection may stay open long after its last write (a transfer
  // keeps every connection of its pool until the end): the memory goes back then.
  if (buffered_ == 0) std::vector<std::vector<std::uint8_t>>().swap(spare_chunks_);
}

std::size_t Connection::receive_buffer_bytes() const {
  std::size_t n = spare_receive_blocks_.size() * kReceiveBlock;
  for (const auto& [id, s] : streams_) n += s->rbuf.held_bytes();
  return n;
}

void Connection::note_receive_blocks_kept() {
  if (!spare_receive_blocks_.empty() && receive_buffer_bytes() > kKeptReceiveBytes) {
    receive_trim_at_ = std::min(receive_trim_at_, last_stream_rx_ + kReceiveTrimDelay);
  }
}

void Connection::trim_receive_buffers(Timestamp now) {
  receive_trim_at_ = kNever;
  if (spare_receive_blocks_.empty()) return;
  const std::size_t total = receive_buffer_bytes();
  if (total <= kKeptReceiveBytes) return;
  if (now < last_stream_rx_ + kReceiveTrimDelay) {
    receive_trim_at_ = last_stream_rx_ + kReceiveTrimDelay;
    return;
  }
  // The streams' own blocks count against what stays kept.
  const std::size_t held = total - spare_receive_blocks_.size() * kReceiveBlock;
  const std::size_t keep =
      held >= kKeptReceiveBytes ? 0 : (kKeptReceiveBytes - held) / kReceiveBlock;
  if (spare_receive_blocks_.size() > keep) spare_receive_blocks_.resize(keep);
  if (keep == 0) spare_receive_blocks_.shrink_to_fit();
}

std::size_t Connection::spare_send_bytes() const {
  std::size_t n = 0;
  for (const auto& c : spare_chunks_) n += c.capacity();
  return n;
}

Connection::StreamState* Connection::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Connection::StreamState& Connection::add_stream(std::int64_t id) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_unique<StreamState>();
    slot->id = id;
  }
  return *slot;
}

Result<std::int64_t> Connection::open_stream() {
  if (closed_) {
    if (close_reason_) return *close_reason_;
    return Error(Errc::kCancelled, "connection closed");
  }
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    return Error(Errc::kUnavailable, "the peer's stream limit is reached");
  }
  if (rv != 0) return Error(Errc::kInternal, std::string("open stream: ") + ngtcp2_strerror(rv));
  add_stream(id);
  return id;
}

Result<std::size_t> Connection::stream_write(std::int64_t id, std::span<const std::uint8_t> data) {
  auto* s = stream(id);
  if (closed_) {
    if (close_reason_) return *close_reason_;
    return Error(Errc::kCancelled, "connection closed");
  }
  if (!s || s->reset_sent || s->fin_requested) return Error(Errc::kCancelled, "stream closed");
  // Having stopped reading a stream does not end writing it (a reply still goes out).
  if (s->write_shut || s->lib_closed) return Error(Errc::kIo, "stream stopped by the peer");
  const std::uint64_t window = settings_->connection->send_window;
  std::uint64_t room = buffered_ >= window ? 0 : window - buffered_;
  const std::uint64_t limit = unsent_limit();
  const std::uint64_t unsent = s->sbuf.unsent_bytes();
  if (unsent + room > limit) {
    room = unsent >= limit ? 0 : limit - unsent;
    s->unsent_full = room < data.size();
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
  if (n == 0) return std::size_t{0};
  s->sbuf.append(data.first(n), spare_chunks_);
  buffered_ += n;
  if (!s->queued) {
    s->queued = true;
    send_order_.push_back(id);
  }
  return n;
}

Result<void> Connection::stream_finish(std::int64_t id) {
  auto* s = stream(id);
  if (closed_) return Error(Errc::kCancelled, "connection closed");
  if (!s || s->reset_sent) return Error(Errc::kCancelled, "stream closed");
  if (s->lib_closed || s->write_shut) return Error(Errc::kIo, "stream stopped by the peer");
  s->fin_requested = true;
  if (!s->queued) {
    s->queued = true;
    send_order_.push_back(id);
  }
  return ok();
}

Result<std::size_t> Connection::stream_read(std::int64_t id, std::span<std::uint8_t> out,
                                            bool* eof) {
  *eof = false;
  auto* s = stream(id);
  if (!s) return Error(Errc::kCancelled, "stream closed");
  if (s->reset_sent) return Error(Errc::kCancelled, "stream reset");
  if (s->reset_received) return Error(Errc::kIo, "stream reset by the peer");
  if (s->read_stopped) return Error(Errc::kCancelled, "stream reading stopped");
  if (s->rbuf.empty()) {
    if (s->fin_received) {
      *eof = true;
      return std::size_t{0};
    }
    if (closed_ || s->lib_closed) {
      if (close_reason_) return Error(close_reason_->code, close_reason_->message);
      return Error(Errc::kCancelled, "connection closed");
    }
    return std::size_t{0};
  }
  const std::size_t kept = spare_receive_blocks_.size();
  const std::size_t n = s->rbuf.read(out, spare_receive_blocks_);
  // Blocks the reader emptied wait for the next bytes; what a lagging reader made the
  // connection keep goes back once it stays quiet (freeing it at every catch-up would take it
  // again during the same burst).
  if (spare_receive_blocks_.size() > kept) note_receive_blocks_kept();
  if (!closed_) {
    if (!s->lib_closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  return n;
}

void Connection::stream_reset(std::int64_t id, std::uint64_t code) {
  auto* s = stream(id);
  if (!s || s->reset_sent) return;
  s->reset_sent = true;
  // The send buffer stays until ngtcp2 reports the stream closed: it may still refer to it.
  if (!closed_ && !s->lib_closed) ngtcp2_conn_shutdown_stream(conn_, id, code);
}

void Connection::stream_stop_reading(std::int64_t id, std::uint64_t code) {
  auto* s = stream(id);
  if (!s || s->read_stopped || s->fin_received || s->reset_received) return;
  s->read_stopped = true;
  if (closed_ || s->lib_closed) return;
  // Nothing more of it is read: what it holds is let go, and the connection's window with it.
  const std::size_t unread = s->rbuf.size();
  if (unread) ngtcp2_conn_extend_max_offset(conn_, unread);
  s->rbuf.clear(spare_receive_blocks_);
  note_receive_blocks_kept();
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
}

void Connection::stream_release(std::int64_t id) {
  auto* s = stream(id);
  if (!s || s->released) return;
  if (s->lib_closed || closed_) {
    buffered_ -= std::min(buffered_, s->sbuf.held());
    streams_.erase(id);
    return;
  }
  // ngtcp2 may still point into the send buffer (unacknowledged data): keep the state until
  // it reports the stream closed.
  s->released = true;
  const std::size_t unread = s->rbuf.size();
  if (unread) ngtcp2_conn_extend_max_offset(conn_, unread);
  s->rbuf.clear(spare_receive_blocks_);
  note_receive_blocks_kept();
  if (!s->fin_received && !s->reset_received && !s->read_stopped) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  }
  if (!s->fin_requested && !s->reset_sent) stream_reset(id, 0);
}

}  // namespace tarnbeck::quic
