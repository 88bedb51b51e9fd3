#include "core/p2p/yamux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "core/p2p/noise.h"

namespace tarnbeck::p2p {
namespace {

// Runs |op| on the session's |strand|. A caller that already runs on it (the swarm gives its
// connections its own strand, where the request exchanges run) awaits |op| in place: a hop
// there and back would cost a race, a spawned coroutine and several posts per read or write.
template <class T>
asio::awaitable<T> on_session_strand(asio::any_io_executor strand, asio::awaitable<T> op) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  if (caller == strand) co_return co_await std::move(op);
  co_return co_await on_strand(std::move(strand), std::move(op));
}

constexpr auto kYamuxUseTuple = asio::as_tuple(asio::use_awaitable);
// Pending output above which writers of data wait for the connection to drain.
constexpr std::size_t kMaxPendingOutput = 1024 * 1024;
// Writes up to this size are copied into the output queue (see stream_write).
constexpr std::size_t kCopiedWriteMax = 64 * 1024;
constexpr std::uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1;

void wake(asio::steady_timer& t) { t.cancel(); }

// Waits until wake(). The timer is set to never expire once, by its first sleeper, and stays so
// (wake() cancels without moving it): setting it again would end the other waits on it too, and
// two waiters on one timer would then wake each other without end.
asio::awaitable<void> sleep_until_woken_yamux(asio::steady_timer& t) {
  if (t.expiry() != asio::steady_timer::time_point::max()) {
    t.expires_at(asio::steady_timer::time_point::max());
  }
  co_await t.async_wait(kYamuxUseTuple);
}

// Data received for a stream, kept until the application reads it.
struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

struct StreamState {
  explicit StreamState(std::uint32_t stream_id, asio::any_io_executor ex) : id(stream_id), cv(ex) {}
  std::uint32_t id;
  std::deque<Chunk> recv;
  std::size_t recv_front_pos = 0;
  std::size_t recv_buffered = 0;
  std::uint32_t recv_window = kYamuxInitialWindow;  // what the remote may still send
  std::uint32_t recv_unacked = 0;                   // read by the application, credit not yet sent
  std::uint64_t send_window = kYamuxInitialWindow;
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  bool reset_by_remote = false;
  bool abandoned = false;  // the application dropped its handle
  bool in_table = true;
  // A read waiting for data: the reader fills the application's buffer straight from the
  // connection instead of queueing a copy. Set only while that read is suspended.
  std::span<std::uint8_t> waiting_buf;
  std::size_t waiting_filled = 0;
  asio::steady_timer cv;

  // Room left in a waiting read's buffer; zero when none waits or something is queued ahead.
  std::size_t direct_room() const { return recv.empty() ? waiting_buf.size() - waiting_filled : 0; }
};

class YamuxSession;

class YamuxStreamHandle final : public Stream {
 public:
  YamuxStreamHandle(std::shared_ptr<YamuxSession> s, std::shared_ptr<StreamState> st)
      : session_(std::move(s)), st_(std::move(st)) {}
  ~YamuxStreamHandle() override;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> close_write() override;
  void reset() override;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<StreamState> st_;
};

class YamuxSession final : public MuxedConnection,
                           public std::enable_shared_from_this<YamuxSession> {
 public:
  YamuxSession(std::unique_ptr<Stream> conn, bool client, PeerId remote, Multiaddr local,
               Multiaddr remote_addr, asio::any_io_executor strand, YamuxConfig cfg)
      : conn_(std::move(conn)),
        client_(client),
        remote_peer_(std::move(remote)),
        local_addr_(std::move(local)),
        remote_addr_(std::move(remote_addr)),
        strand_(std::move(strand)),
        cfg_(cfg),
        next_id_(client ? 1 : 2),
        accept_cv_(strand_),
        out_cv_(strand_),
        space_cv_(strand_),
        closed_cv_(strand_),
        keep_alive_timer_(strand_) {
    sealer_ = dynamic_cast<SealingStream*>(conn_.get());
  }

  void start() {
    auto self = shared_from_this();
    spawn_detached(strand_, reader_loop(self), "yamux reader");
    spawn_detached(strand_, writer_loop(self), "yamux writer");
    if (cfg_.keep_alive_interval.count() > 0) {
      spawn_detached(strand_, keep_alive_loop(self), "yamux keep-alive");
    }
    // The connection-level window needs no announcement; streams grow theirs when opened.
  }

  const PeerId& remote_peer() const override { return remote_peer_; }
  const Multiaddr& local_addr() const override { return local_addr_; }
  const Multiaddr& remote_addr() const override { return remote_addr_; }

  asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream() override {
    auto op = do_open(shared_from_this());
    co_return co_await on_session_strand(strand_, std::move(op));
  }
  asio::awaitable<Result<std::unique_ptr<Stream>>> accept_stream() override {
    auto op = do_accept(shared_from_this());
    co_return co_await on_session_strand(strand_, std::move(op));
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close_locally(); });
  }
  bool is_closed() const override { return closed_flag_.load(); }
  asio::awaitable<Result<void>> wait_closed() override {
    auto op = do_wait_closed(shared_from_this());
    co_return co_await on_session_strand(strand_, std::move(op));
  }

  // ---- operations run on the strand, reached through the stream handles ----------------------

  static asio::awaitable<Result<std::size_t>> stream_read(std::shared_ptr<YamuxSession> self,
                                                          std::shared_ptr<StreamState> st,
                                                          std::span<std::uint8_t> buf) {
    // The buffer is offered to the reader only while this read waits; whatever way the read
    // ends, it is withdrawn before the caller gets its buffer back.
    struct Withdraw {
      StreamState& st;
      ~Withdraw() {
        st.waiting_buf = {};
        st.waiting_filled = 0;
      }
    } withdraw{*st};
    for (;;) {
      // What arrived before the remote reset the stream is read first (a refusal written just
      // before the reset often comes in the same message); the reset shows on the next read.
      const bool held = st->waiting_filled > 0 || st->recv_buffered > 0;
      if (st->reset && !(st->reset_by_remote && held)) co_return reset_error(*st);
      if (self->closed_) co_return self->closed_error();
      if (st->waiting_filled > 0) {
        const std::size_t n = st->waiting_filled;
        st->waiting_buf = {};
        st->waiting_filled = 0;
        self->credit(*st, n);
        co_return n;
      }
      if (st->recv_buffered > 0) {
        std::size_t n = 0;
        while (n < buf.size() && !st->recv.empty()) {
          Chunk& front = st->recv.front();
          const std::size_t take = std::min(buf.size() - n, front.size - st->recv_front_pos);
          std::memcpy(buf.data() + n, front.data.get() + st->recv_front_pos, take);
          n += take;
          st->recv_front_pos += take;
          if (st->recv_front_pos == front.size) {
            st->recv.pop_front();
            st->recv_front_pos = 0;
          }
        }
        st->recv_buffered -= n;
        self->credit(*st, n);
        co_return n;
      }
      if (st->remote_fin) co_return std::size_t{0};
      st->waiting_buf = buf;
      st->waiting_filled = 0;
      co_await sleep_until_woken_yamux(st->cv);
      st->waiting_buf = {};
    }
  }

  // Data frames are queued pointing into |data|, not copied; the write returns once the writer
  // has taken them (or, should it end early, once they are copied). A small write that fits the
  // window and the queue is copied into the queue and returns at once, so the writes that follow
  // it (the rest of a request, its end of stream) leave with it in one message instead of one
  // message, and one wake-up of the peer, each.
  static asio::awaitable<Result<void>> stream_write(std::shared_ptr<YamuxSession> self,
                                                    std::shared_ptr<StreamState> st,
                                                    std::span<const std::uint8_t> data) {
    if (!data.empty() && data.size() <= kCopiedWriteMax && !st->reset && !self->closed_ &&
        !st->local_fin && data.size() <= st->send_window &&
        self->pending_ + data.size() < kMaxPendingOutput) {
      for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t n =
            std::min(data.size() - pos, std::max<std::size_t>(self->cfg_.max_frame_data, 1));
        self->queue_frame({YamuxType::kData, 0, st->id, static_cast<std::uint32_t>(n)},
                          ByteView(data.data() + pos, n));
        pos += n;
      }
      st->send_window -= data.size();
      co_return ok();
    }
    struct Release {
      YamuxSession& s;
      const std::uint64_t first;
      std::uint64_t last = 0;
      ~Release() {
        if (last >= first && s.sealed_seq_ < last) s.own_borrowed(first, last);
      }
    } release{*self, self->next_seq_ + 1};
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (st->reset) co_return reset_error(*st);
      if (self->closed_) co_return self->closed_error();
      if (st->local_fin) co_return Error(Errc::kCancelled, "write after close");
      if (st->send_window == 0) {
        co_await sleep_until_woken_yamux(st->cv);
        continue;
      }
      if (self->pending_ >= kMaxPendingOutput) {
        co_await sleep_until_woken_yamux(self->space_cv_);
        continue;
      }
      const std::size_t n = std::min({data.size() - pos, static_cast<std::size_t>(st->send_window),
                                      self->cfg_.max_frame_data});
      release.last = self->queue_data_frame(st->id, data.subspan(pos, n));
      st->send_window -= n;
      pos += n;
    }
    while (self->sealed_seq_ < release.last) {
      if (self->closed_) co_return self->closed_error();
      co_await sleep_until_woken_yamux(self->space_cv_);
    }
    co_return ok();
  }

  static asio::awaitable<Result<void>> stream_close_write(std::shared_ptr<YamuxSession> self,
                                                          std::shared_ptr<StreamState> st) {
    if (st->reset) co_return reset_error(*st);
    if (self->closed_) co_return self->closed_error();
    if (st->local_fin) co_return ok();
    st->local_fin = true;
    self->queue_frame({YamuxType::kData, kYamuxFin, st->id, 0}, {});
    if (st->remote_fin) self->remove(*st);
    co_return ok();
  }

  // The application aborts the stream.
  void stream_reset(StreamState& st) {
    if (st.reset || closed_) return;
    st.reset = true;
    if (st.in_table) {
      queue_frame({YamuxType::kWindowUpdate, kYamuxRst, st.id, 0}, {});
      remove(st);
    }
    wake(st.cv);
  }

  // The application dropped its handle.
  void stream_abandon(StreamState& st) {
    st.abandoned = true;
    st.waiting_buf = {};
    st.waiting_filled = 0;
    st.recv.clear();
    st.recv_buffered = 0;
    if (!st.in_table || st.reset || closed_) return;
    // Half-closed by us: let the remote finish (it may still be reading our data). Otherwise the
    // stream was dropped mid-way: abort it.
    if (!st.local_fin) stream_reset(st);
  }

 private:
  static Error reset_error(const StreamState& st) {
    return st.reset_by_remote ? Error(Errc::kIo, "stream reset by remote")
                              : Error(Errc::kCancelled, "stream reset");
  }
  Error closed_error() const {
    if (close_error_) return *close_error_;
    return Error(Errc::kCancelled, "connection closed");
  }

  static asio::awaitable<Result<std::unique_ptr<Stream>>> do_open(
      std::shared_ptr<YamuxSession> self) {
    if (self->closed_) co_return self->closed_error();
    if (self->go_away_received_) co_return Error(Errc::kUnavailable, "remote is going away");
    if (self->streams_.size() >= self->cfg_.max_streams)
      co_return Error(Errc::kUnavailable, "stream limit reached");
    if (self->next_id_ > 0xfffffffdu) co_return Error(Errc::kUnavailable, "stream ids exhausted");
    const std::uint32_t id = self->next_id_;
    self->next_id_ += 2;
    auto st = std::make_shared<StreamState>(id, self->strand_);
    self->streams_.emplace(id, st);
    self->grow_window(*st, kYamuxSyn);
    co_return std::unique_ptr<Stream>(std::make_unique<YamuxStreamHandle>(self, st));
  }

  static asio::awaitable<Result<std::unique_ptr<Stream>>> do_accept(
      std::shared_ptr<YamuxSession> self) {
    for (;;) {
      if (!self->accept_queue_.empty()) {
        auto st = std::move(self->accept_queue_.front());
        self->accept_queue_.pop_front();
        co_return std::unique_ptr<Stream>(std::make_unique<YamuxStreamHandle>(self, std::move(st)));
      }
      if (self->closed_) co_return self->closed_error();
      co_await sleep_until_woken_yamux(self->accept_cv_);
    }
  }

  static asio::awaitable<Result<void>> do_wait_closed(std::shared_ptr<YamuxSession> self) {
    while (!self->closed_) co_await sleep_until_woken_yamux(self->closed_cv_);
    if (self->close_error_) co_return *self->close_error_;
    co_return ok();
  }

  // Raises the stream's receive window from the protocol's initial 256 KiB to the configured one,
  // in the frame that opens (SYN) or acknowledges (ACK) the stream.
  void grow_window(StreamState& st, std::uint16_t flags) {
    const std::uint32_t delta =
        cfg_.receive_window > kYamuxInitialWindow ? cfg_.receive_window - kYamuxInitialWindow : 0;
    st.recv_window += delta;
    queue_frame({YamuxType::kWindowUpdate, flags, st.id, delta}, {});
  }

  // Returns credit for |n| bytes the application has read, once enough has gathered.
  void credit(StreamState& st, std::size_t n) {
    st.recv_unacked += static_cast<std::uint32_t>(n);
    if (st.remote_fin || st.reset || !st.in_table) return;
    if (st.recv_unacked >= std::max<std::uint32_t>(cfg_.receive_window / 4, 1)) {
      st.recv_window += st.recv_unacked;
      queue_frame({YamuxType::kWindowUpdate, 0, st.id, st.recv_unacked}, {});
      st.recv_unacked = 0;
    }
  }

  // Hands received data to the stream: into a waiting read's buffer as far as it has room, the
  // rest queued for later reads. The window was checked by the caller.
  void deliver(StreamState& st, ByteView data) {
    st.recv_window -= static_cast<std::uint32_t>(data.size());
    if (const std::size_t direct = std::min(data.size(), st.direct_room())) {
      std::memcpy(st.waiting_buf.data() + st.waiting_filled, data.data(), direct);
      st.waiting_filled += direct;
      data = data.subspan(direct);
    }
    if (!data.empty()) {
      Chunk chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[data.size()]), data.size()};
      std::memcpy(chunk.data.get(), data.data(), data.size());
      st.recv_buffered += chunk.size;
      st.recv.push_back(std::move(chunk));
    }
    wake(st.cv);
  }

  // ---- the output queue: frames in order, as bytes of our own (control frames, headers) and
  // data frames' payloads still lying in the writing application's buffer.

  void queue_owned(ByteView bytes) {
    const std::size_t at = out_.size();
    out_.append(bytes);
    if (!pieces_.empty() && pieces_.back().borrowed == nullptr &&
        pieces_.back().offset + pieces_.back().size == at) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back({nullptr, at, bytes.size(), 0});
    }
    pending_ += bytes.size();
  }

  void queue_frame(const YamuxHeader& h, ByteView payload) {
    std::uint8_t header[kYamuxHeaderSize];
    encode_yamux_header(h, header);
    queue_owned(ByteView(header, kYamuxHeaderSize));
    if (!payload.empty()) queue_owned(payload);
    wake(out_cv_);
  }

  // Queues a data frame whose payload stays where it is; returns its sequence number.
  std::uint64_t queue_data_frame(std::uint32_t id, ByteView payload) {
    std::uint8_t header[kYamuxHeaderSize];
    encode_yamux_header({YamuxType::kData, 0, id, static_cast<std::uint32_t>(payload.size())},
                        header);
    queue_owned(ByteView(header, kYamuxHeaderSize));
    pieces_.push_back({payload.data(), 0, payload.size(), ++next_seq_});
    pending_ += payload.size();
    wake(out_cv_);
    return next_seq_;
  }

  // Copies the queued payloads numbered |first|..|last| into our own bytes: their writer is
  // leaving before the writer loop took them.
  void own_borrowed(std::uint64_t first, std::uint64_t last) {
    for (Piece& p : pieces_) {
      if (p.borrowed == nullptr || p.seq < first || p.seq > last) continue;
      p.offset = out_.size();
      out_.append(ByteView(p.borrowed, p.size));
      p.borrowed = nullptr;
    }
  }

  // Drops everything queued; the writers waiting on it are released.
  void clear_output() {
    out_.clear();
    pieces_.clear();
    pending_ = 0;
    sealed_seq_ = next_seq_;
    wake(space_cv_);
  }

  void remove(StreamState& st) {
    if (!st.in_table) return;
    st.in_table = false;
    streams_.erase(st.id);
  }

  void close_locally() {
    if (closed_) return;
    clear_output();
    queue_frame({YamuxType::kGoAway, 0, 0, kGoAwayNormal}, {});
    mark_closed(std::nullopt);
    // The writer sends the go-away and then drops the connection; do not wait on a peer that
    // stopped reading.
    keep_alive_timer_.expires_after(std::chrono::seconds(1));
    keep_alive_timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code&) { self->conn_->reset(); });
  }

  void fail(Error e, std::optional<std::uint32_t> go_away_code = std::nullopt) {
    if (closed_) return;
    if (go_away_code) {
      clear_output();
      queue_frame({YamuxType::kGoAway, 0, 0, *go_away_code}, {});
    } else {
      conn_->reset();
    }
    mark_closed(std::move(e));
    if (go_away_code) {
      keep_alive_timer_.expires_after(std::chrono::seconds(1));
      keep_alive_timer_.async_wait(
          [self = shared_from_this()](const boost::system::error_code&) { self->conn_->reset(); });
    }
  }

  void mark_closed(std::optional<Error> e) {
    closed_ = true;
    closed_flag_ = true;
    close_error_ = std::move(e);
    for (auto& [id, st] : streams_) {
      st->in_table = false;
      wake(st->cv);
    }
    streams_.clear();
    accept_queue_.clear();
    wake(accept_cv_);
    wake(out_cv_);
    wake(space_cv_);
    wake(closed_cv_);
    if (cfg_.keep_alive_interval.count() > 0) keep_alive_timer_.cancel();
  }

  // Takes everything queued at once: over Noise it is sealed straight from where it lies into as
  // few messages as the message size allows and written with one call; over any other stream it
  // is gathered into one buffer first.
  static asio::awaitable<void> writer_loop(std::shared_ptr<YamuxSession> self) {
    RawBuffer batch;
    std::vector<ByteView> views;
    for (;;) {
      while (self->pieces_.empty() && !self->closed_)
        co_await sleep_until_woken_yamux(self->out_cv_);
      if (self->pieces_.empty()) break;
      views.clear();
      for (const Piece& p : self->pieces_)
        views.push_back(p.borrowed ? ByteView(p.borrowed, p.size)
                                   : ByteView(self->out_.data() + p.offset, p.size));
      Result<void> taken = ok();
      if (self->sealer_ != nullptr) {
        taken = self->sealer_->seal(views);
      } else {
        batch.clear();
        for (const ByteView& v : views) batch.append(v);
      }
      // Nothing points into the writers' buffers any more.
      self->out_.clear();
      self->pieces_.clear();
      self->pending_ = 0;
      self->sealed_seq_ = self->next_seq_;
      wake(self->space_cv_);
      if (taken) {
        if (self->sealer_ != nullptr) {
          taken = co_await self->sealer_->flush();
        } else {
          taken = co_await self->conn_->write(batch.view());
        }
      }
      if (!taken) {
        self->fail(std::move(taken).error());
        break;
      }
      if (self->closed_ && self->pieces_.empty()) break;
    }
    self->conn_->reset();
    self->keep_alive_timer_.cancel();  // the go-away went out: no need to wait for the fallback
  }

  static asio::awaitable<void> keep_alive_loop(std::shared_ptr<YamuxSession> self) {
    while (!self->closed_) {
      self->keep_alive_timer_.expires_after(self->cfg_.keep_alive_interval);
      co_await self->keep_alive_timer_.async_wait(kYamuxUseTuple);
      if (self->closed_) break;
      if (self->ping_outstanding_) {
        self->fail(Error(Errc::kTimeout, "keep-alive ping unanswered"));
        break;
      }
      self->ping_outstanding_ = true;
      self->queue_frame({YamuxType::kPing, kYamuxSyn, 0, ++self->ping_id_}, {});
    }
  }

  // ---- buffered input: the reader takes whole decrypted messages from the connection and
  // parses frames out of them, going to the connection only when the buffer runs dry.

  std::size_t buffered() const { return in_end_ - in_pos_; }

  // Makes at least |need| (<= kInputBuffer) bytes available in the buffer.
  asio::awaitable<Result<void>> refill(std::size_t need) {
    if (in_pos_ > 0) {
      std::memmove(in_.get(), in_.get() + in_pos_, buffered());
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    while (buffered() < need) {
      auto n = co_await conn_->read_some(
          std::span<std::uint8_t>(in_.get() + in_end_, kInputBuffer - in_end_));
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return Error(Errc::kIo, "connection closed by the remote");
      in_end_ += *n;
    }
    co_return ok();
  }

  // Fills |dst| from the buffer and then the connection.
  asio::awaitable<Result<void>> read_input(std::span<std::uint8_t> dst) {
    std::size_t have = std::min(buffered(), dst.size());
    std::memcpy(dst.data(), in_.get() + in_pos_, have);
    in_pos_ += have;
    while (have < dst.size()) {
      const std::size_t left = dst.size() - have;
      if (left >= kInputBuffer / 2) {
        auto r = co_await read_exact(*conn_, dst.subspan(have));
        if (!r) co_return r;
        co_return ok();
      }
      auto r = co_await refill(std::min(left, kInputBuffer));
      if (!r) co_return r;
      const std::size_t take = std::min(buffered(), left);
      std::memcpy(dst.data() + have, in_.get() + in_pos_, take);
      in_pos_ += take;
      have += take;
    }
    co_return ok();
  }

  // Reads and throws away |n| bytes of a frame whose stream is gone.
  asio::awaitable<Result<void>> discard(std::size_t n) {
    std::uint8_t scratch[4096];
    while (n > 0) {
      const std::size_t take = std::min(n, sizeof scratch);
      auto r = co_await read_input(std::span<std::uint8_t>(scratch, take));
      if (!r) co_return r;
      n -= take;
    }
    co_return ok();
  }

  static asio::awaitable<void> reader_loop(std::shared_ptr<YamuxSession> self) {
    while (!self->closed_) {
      if (self->buffered() < kYamuxHeaderSize) {
        auto r = co_await self->refill(kYamuxHeaderSize);
        if (!r) {
          self->fail(std::move(r).error());
          break;
        }
      }
      auto h = decode_yamux_header(ByteView(self->in_.get() + self->in_pos_, kYamuxHeaderSize));
      if (!h) {
        self->fail(std::move(h).error(), kGoAwayProtocolError);
        break;
      }
      self->in_pos_ += kYamuxHeaderSize;
      // A data frame whose payload is only partly here: bring in the rest first, so that it
      // takes the path below (the payload's length is checked against the window there).
      if (h->type == YamuxType::kData && h->flags == 0 && h->length > self->buffered() &&
          h->length <= kInputBuffer / 2) {
        auto r = co_await self->refill(h->length);
        if (!r) {
          self->fail(std::move(r).error());
          break;
        }
      }
      // The common case, data for an open stream whose payload is already buffered, is handled
      // here without a further suspension.
      if (h->type == YamuxType::kData && h->flags == 0 && h->length > 0 &&
          h->length <= self->buffered()) {
        auto it = self->streams_.find(h->stream_id);
        if (it != self->streams_.end() && !it->second->reset && !it->second->abandoned) {
          StreamState& st = *it->second;
          if (h->length > st.recv_window) {
            self->fail(Error(Errc::kProtocol, "yamux: data beyond the stream window"),
                       kGoAwayProtocolError);
            break;
          }
          self->deliver(st, ByteView(self->in_.get() + self->in_pos_, h->length));
          self->in_pos_ += h->length;
          continue;
        }
      }
      auto handled = co_await self->handle_frame(*h);
      if (!handled) {
        const bool protocol = handled.error().code == Errc::kProtocol;
        self->fail(std::move(handled).error(),
                   protocol ? std::optional<std::uint32_t>(kGoAwayProtocolError) : std::nullopt);
        break;
      }
    }
  }

  asio::awaitable<Result<void>> handle_frame(const YamuxHeader& h) {
    switch (h.type) {
      case YamuxType::kPing:
        if (h.stream_id != 0) co_return Error(Errc::kProtocol, "yamux: ping on a stream");
        if (h.flags & kYamuxSyn) {
          queue_frame({YamuxType::kPing, kYamuxAck, 0, h.length}, {});
        } else if ((h.flags & kYamuxAck) && h.length == ping_id_) {
          ping_outstanding_ = false;
        }
        co_return ok();
      case YamuxType::kGoAway:
        if (h.stream_id != 0) co_return Error(Errc::kProtocol, "yamux: go-away on a stream");
        go_away_received_ = true;
        if (streams_.empty()) {
          fail(Error(Errc::kIo,
                     "remote closed the connection (go-away " + std::to_string(h.length) + ")"));
        }
        co_return ok();
      case YamuxType::kData:
      case YamuxType::kWindowUpdate:
        break;
    }
    if (h.stream_id == 0) co_return Error(Errc::kProtocol, "yamux: stream frame on stream 0");
    std::shared_ptr<StreamState> st;
    if (h.flags & kYamuxSyn) {
      auto opened = open_inbound(h.stream_id);
      if (!opened) co_return std::move(opened).error();
      st = std::move(*opened);
    } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
      st = it->second;
    }
    if (h.type == YamuxType::kData) {
      if (h.length > 0) {
        if (!st || st->reset || st->abandoned) {
          // Data in flight towards a stream we reset or never opened. It can be no more than the
          // window a stream can have; anything larger is not a peer we can trust.
          if (h.length > cfg_.receive_window)
            co_return Error(Errc::kProtocol, "yamux: oversized frame for unknown stream");
          auto d = co_await discard(h.length);
          if (!d) co_return d;
          if (st && st->abandoned && st->in_table && !st->reset) stream_reset(*st);
        } else {
          if (h.length > st->recv_window)
            co_return Error(Errc::kProtocol, "yamux: data beyond the stream window");
          Chunk chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[h.length]), h.length};
          auto d = co_await read_input(std::span<std::uint8_t>(chunk.data.get(), chunk.size));
          if (!d) co_return d;
          st->recv_window -= h.length;
          st->recv_buffered += chunk.size;
          st->recv.push_back(std::move(chunk));
          wake(st->cv);
        }
      }
    } else if (st && h.length > 0) {
      const std::uint64_t grown = st->send_window + h.length;
      if (grown > 0xffffffffull) co_return Error(Errc::kProtocol, "yamux: send window overflow");
      st->send_window = grown;
      wake(st->cv);
    }
    if (!st) co_return ok();
    if (h.flags & kYamuxRst) {
      if (!st->reset) {
        st->reset = true;
        st->reset_by_remote = true;
      }
      remove(*st);
      wake(st->cv);
    } else if (h.flags & kYamuxFin) {
      st->remote_fin = true;
      if (st->local_fin || st->abandoned) remove(*st);
      wake(st->cv);
    }
    co_return ok();
  }

  Result<std::shared_ptr<StreamState>> open_inbound(std::uint32_t id) {
    const bool remote_parity = (id % 2 == 0) == client_;
    if (!remote_parity)
      return Error(Errc::kProtocol, "yamux: remote opened a stream with our parity");
    if (streams_.count(id) != 0) return Error(Errc::kProtocol, "yamux: stream id reused");
    auto st = std::make_shared<StreamState>(id, strand_);
    if (go_away_sent_ || streams_.size() >= cfg_.max_streams ||
        accept_queue_.size() >= cfg_.max_accept_backlog) {
      // Refuse the stream but keep the connection: the state object only absorbs this frame.
      st->in_table = false;
      st->reset = true;
      queue_frame({YamuxType::kWindowUpdate, kYamuxRst, id, 0}, {});
      return st;
    }
    streams_.emplace(id, st);
    grow_window(*st, kYamuxAck);
    accept_queue_.push_back(st);
    wake(accept_cv_);
    return st;
  }

  std::unique_ptr<Stream> conn_;
  const bool client_;
  const PeerId remote_peer_;
  const Multiaddr local_addr_;
  const Multiaddr remote_addr_;
  asio::any_io_executor strand_;
  const YamuxConfig cfg_;

  std::uint32_t next_id_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  SealingStream* sealer_ = nullptr;  // |conn_| when it can seal from several buffers
  // A queued piece of output: |size| bytes at |borrowed| (a data frame's payload, numbered |seq|)
  // or, when that is null, at |offset| in out_.
  struct Piece {
    const std::uint8_t* borrowed;
    std::size_t offset;
    std::size_t size;
    std::uint64_t seq;
  };
  RawBuffer out_;
  std::vector<Piece> pieces_;
  std::size_t pending_ = 0;       // bytes queued
  std::uint64_t next_seq_ = 0;    // of the last borrowed payload queued
  std::uint64_t sealed_seq_ = 0;  // borrowed payloads up to this one are taken or dropped
  static constexpr std::size_t kInputBuffer = 256 * 1024;
  std::unique_ptr<std::uint8_t[]> in_{new std::uint8_t[kInputBuffer]};
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::optional<Error> close_error_;
  bool go_away_received_ = false;
  bool go_away_sent_ = false;
  bool ping_outstanding_ = false;
  std::uint32_t ping_id_ = 0;
  asio::steady_timer accept_cv_;
  asio::steady_timer out_cv_;
  asio::steady_timer space_cv_;
  asio::steady_timer closed_cv_;
  asio::steady_timer keep_alive_timer_;

  friend class YamuxStreamHandle;
};

YamuxStreamHandle::~YamuxStreamHandle() {
  asio::post(session_->strand_, [s = session_, st = st_] { s->stream_abandon(*st); });
}

asio::awaitable<Result<std::size_t>> YamuxStreamHandle::read_some(std::span<std::uint8_t> buf) {
  auto op = YamuxSession::stream_read(session_, st_, buf);
  co_return co_await on_session_strand(session_->strand_, std::move(op));
}

asio::awaitable<Result<void>> YamuxStreamHandle::write(std::span<const std::uint8_t> data) {
  auto op = YamuxSession::stream_write(session_, st_, data);
  co_return co_await on_session_strand(session_->strand_, std::move(op));
}

asio::awaitable<Result<void>> YamuxStreamHandle::close_write() {
  auto op = YamuxSession::stream_close_write(session_, st_);
  co_return co_await on_session_strand(session_->strand_, std::move(op));
}

void YamuxStreamHandle::reset() {
  asio::post(session_->strand_, [s = session_, st = st_] { s->stream_reset(*st); });
}

}  // namespace

void encode_yamux_header(const YamuxHeader& h, std::uint8_t out[kYamuxHeaderSize]) {
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

Result<YamuxHeader> decode_yamux_header(ByteView in) {
  if (in.size() < kYamuxHeaderSize) return Error(Errc::kProtocol, "yamux: truncated header");
  if (in[0] != 0)
    return Error(Errc::kProtocol, "yamux: unsupported version " + std::to_string(in[0]));
  if (in[1] > 3)
    return Error(Errc::kProtocol, "yamux: unknown frame type " + std::to_string(in[1]));
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = get_be16(in.data() + 2);
  h.stream_id = get_be32(in.data() + 4);
  h.length = get_be32(in.data() + 8);
  return h;
}

std::shared_ptr<MuxedConnection> start_yamux(std::unique_ptr<Stream> secured, bool client,
                                             PeerId remote_peer, Multiaddr local_addr,
                                             Multiaddr remote_addr, asio::any_io_executor strand,
                                             YamuxConfig config) {
  auto s = std::make_shared<YamuxSession>(std::move(secured), client, std::move(remote_peer),
                                          std::move(local_addr), std::move(remote_addr),
                                          std::move(strand), config);
  s->start();
  return s;
}

}  // namespace tarnbeck::p2p
