#include "core/datachannel/frame_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/async/wait_queue.h"
#include "core/datachannel/data_stream.h"
#include "core/datachannel/transport_settings.h"

namespace tarnbeck::datachannel {

namespace asio = boost::asio;
using Clock = FrameBudget::Clock;

// The peers' shares: what each peer holds, its line of waiters, its streams and its progress.
struct FrameBudget::Shares {
  // How fast a frame has come: |got| bytes in |elapsed|.
  struct FramePace {
    std::uint64_t got = 0;
    Clock::duration elapsed{};
    // Slower than |o|: fewer bytes a second; of two alike, the one that has brought less.
    bool slower_than(const FramePace& o) const {
      const auto mine = static_cast<long double>(got) * static_cast<long double>(o.elapsed.count());
      const auto theirs =
          static_cast<long double>(o.got) * static_cast<long double>(elapsed.count());
      if (mine != theirs) return mine < theirs;
      return got < o.got;
    }
  };
  // What one stream of a peer holds, and the frame it reads now.
  struct Stream {
    std::uint64_t held = 0;
    std::shared_ptr<StreamStop> reader;  // set while a frame is read
    std::uint32_t index = 0;
    std::uint64_t length = 0;
    Clock::time_point since;                  // the frame's start, moved on by its pauses
    std::optional<Clock::time_point> paused;  // waiting for budget since
    std::uint64_t bytes_at_start = 0;         // the stream's count when the frame began
    std::uint64_t bytes_counted = 0;          // the stream's count the peer's credit has taken
    std::optional<Error> verdict;             // why the stream must go
  };
  struct Peer {
    std::uint64_t held = 0;
    // The tickets of its waiters: first those that hold part of their frame already (they are
    // served before the peer takes up another frame), then the others, each oldest first.
    std::deque<std::uint64_t> line;
    std::size_t finishing = 0;       // the waiters at the front that hold part of their frame
    std::uint64_t waiting_held = 0;  // what those hold
    // The head of its line while it waits for bytes others hold (0: none), and whether it asks
    // for more than the peer's share.
    std::uint64_t starved = 0;
    bool oversized = false;
    std::map<const StreamStop*, Stream> streams;
    // Progress: the frame rate of its streams, its credit in bytes as of |credited|, and the
    // frames being read now that are not paused.
    std::uint64_t rate = 0;
    std::chrono::milliseconds grace{0};
    bool judged = false;
    double credit = 0;
    Clock::time_point credited;
    Clock::time_point reviewed;
    std::uint32_t readers = 0;  // its streams reading a frame now
    std::uint32_t running = 0;  // those not paused
  };
  using PeerMap = std::map<std::string, Peer, std::less<>>;

  Shares(std::uint64_t c, std::uint64_t f) : capacity(c), floor(f), free(c) {}

  // REQUIRES: mu held. The entry of |stream| of |peer| while it reads a frame, |p| set to its
  // peer's; none otherwise.
  Stream* reading(const std::string& peer, const StreamStop* stream, Peer*& p) {
    auto it = peers.find(peer);
    if (it == peers.end()) return nullptr;
    auto s = it->second.streams.find(stream);
    if (s == it->second.streams.end() || !s->second.reader) return nullptr;
    p = &it->second;
    return &s->second;
  }
  // REQUIRES: mu held. |peer|'s share now, |peer| counted among the active peers.
  std::uint64_t share_of(const std::string& peer) const {
    const std::uint64_t active = peers.size() + (peers.contains(peer) ? 0 : 1);
    return std::max(floor, capacity / (active + 1));
  }
  // REQUIRES: mu held. Whether |peer| (entry |p|) may count |bytes| more against its share: it
  // holds nothing, or, for a waiter that holds part of its frame (|finishing|), all it holds is
  // such waiters' (no byte of it would come free), so the frame is counted whole.
  bool fits(const std::string& peer, const Peer& p, std::uint64_t bytes,
            bool finishing = false) const {
    return p.held == 0 || p.held + bytes <= share_of(peer) ||
           (finishing && p.held <= p.waiting_held);
  }
  // REQUIRES: mu held. Whether a frame larger than its peer's share, of a peer other than
  // |peer|, waits with a ticket older than |ticket|: the bytes that come free are its.
  bool reserved_before(const std::string& peer, std::uint64_t ticket) const {
    for (const auto& [name, q] : peers) {
      if (q.oversized && q.starved != 0 && q.starved < ticket && name != peer) return true;
    }
    return false;
  }
  // REQUIRES: mu held. Whether a peer other than |peer| waits for bytes that others hold.
  bool another_starved(const std::string& peer) const {
    for (const auto& [name, q] : peers) {
      if (q.starved != 0 && name != peer) return true;
    }
    return false;
  }
  // REQUIRES: mu held. Whether a peer other than |peer| that holds nothing waits for bytes
  // that others hold.
  bool newcomer_starved(const std::string& peer) const {
    for (const auto& [name, q] : peers) {
      if (q.starved != 0 && q.held == 0 && name != peer) return true;
    }
    return false;
  }
  // REQUIRES: mu held. Whether every byte held is held by waiters for the rest of their frames,
  // so none would ever come free: the oldest of them is then served past the capacity (by one
  // frame's rest at most, as it is no longer waiting once served).
  bool every_hold_waiting() const {
    for (const auto& [name, q] : peers) {
      if (q.held > q.waiting_held) return false;
    }
    return true;
  }
  // REQUIRES: mu held. The ticket of the oldest waiter, of all peers, that holds part of its frame.
  std::uint64_t oldest_finishing() const {
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [name, q] : peers) {
      if (q.finishing > 0) oldest = std::min(oldest, q.line.front());
    }
    return oldest;
  }
  // REQUIRES: mu held. Notes whether |p|'s waiter |ticket| (the head of its line) waits for
  // bytes that others hold, and whether it asks for more than its share.
  void set_starved(Peer& p, std::uint64_t ticket, bool starving, bool oversized) {
    if (!starving && p.starved != ticket) return;
    const bool reserved = p.starved != 0 && p.oversized;
    p.starved = starving ? ticket : 0;
    p.oversized = starving && oversized;
    // Requests held back behind a larger frame may go now.
    if (reserved && !p.oversized) waiters.notify_all();
  }
  // REQUIRES: mu held. Forgets |peer| once it holds, waits for and reads nothing.
  void forget_if_idle(PeerMap::iterator it) {
    const Peer& p = it->second;
    if (p.held == 0 && p.line.empty() && p.streams.empty()) peers.erase(it);
  }
  // REQUIRES: mu held. Forgets |stream| of |p| once it holds and reads nothing.
  static void forget_if_idle(Peer& p, std::map<const StreamStop*, Stream>::iterator it) {
    if (it->second.held == 0 && !it->second.reader) p.streams.erase(it);
  }
  // REQUIRES: mu held. Counts |bytes| against |peer| and |stream|.
  void charge(const std::string& peer, const StreamStop* stream, std::uint64_t bytes) {
    Peer& p = peers[peer];
    p.held += bytes;
    p.streams[stream].held += bytes;
    if (bytes > free) over += bytes - free;
    free -= std::min(free, bytes);
  }
  // Gives back |bytes| of |peer|'s, taken for |stream|; the waiters try again.
  void give_back(const std::string& peer, const StreamStop* stream, std::uint64_t bytes) {
    std::lock_guard lock(mu);
    const std::uint64_t past = std::min(over, bytes);
    over -= past;
    free = std::min(capacity, free + (bytes - past));
    auto it = peers.find(peer);
    if (it != peers.end()) {
      Peer& p = it->second;
      p.held -= std::min(p.held, bytes);
      if (auto s = p.streams.find(stream); s != p.streams.end()) {
        s->second.held -= std::min(s->second.held, bytes);
        forget_if_idle(p, s);
      }
      forget_if_idle(it);
    }
    waiters.notify_all();
  }

  // REQUIRES: mu held. Moves |p|'s credit on to |now|: the rate is due while a frame is read.
  static void advance(Peer& p, Clock::time_point now) {
    if (p.running > 0 && now > p.credited) {
      p.credit -=
          static_cast<double>(p.rate) * std::chrono::duration<double>(now - p.credited).count();
    }
    p.credited = now;
  }
  static double grace_bytes(const Peer& p) {
    return static_cast<double>(p.rate) * std::chrono::duration<double>(p.grace).count();
  }
  // A frame being read, and how fast it has come.
  struct Candidate {
    Stream* stream;
    FramePace pace;
  };
  // The frames of |p| being read at |now| that may give way (neither paused nor judged already),
  // slowest first.
  static std::vector<Candidate> frames_giving_way_first(Peer& p, Clock::time_point now);
  // What |p| keeps: its holds less those of its streams that must go.
  static std::uint64_t kept_by(const Peer& p);
  // Marks |s| to give way, its peer holding |held| over |share|.
  static void give_way(Stream& s, std::uint64_t held, std::uint64_t share);
  // REQUIRES: mu held. Judges |peer| at |now|: its credit, and whether it must give way.
  void judge(const std::string& peer, Peer& p, Clock::time_point now);
  // REQUIRES: mu held. While a peer that holds nothing waits: every peer above the plain share
  // gives way to it, and the frames kept above that share go too, slowest first, while what all
  // peers keep would leave less than a share free.
  void give_way_to_newcomer(Clock::time_point now);

  const std::uint64_t capacity;
  const std::uint64_t floor;
  std::uint64_t free;
  std::uint64_t over = 0;  // held past the capacity (see every_hold_waiting)
  std::mutex mu;
  detail::WaitQueue<void> waiters{mu};
  // Only the peers that hold, wait for or read bytes now.
  PeerMap peers;
  std::uint64_t next_ticket = 1;
};

std::vector<FrameBudget::Shares::Candidate> FrameBudget::Shares::frames_giving_way_first(
    Peer& p, Clock::time_point now) {
  std::vector<Candidate> out;
  for (auto& [key, s] : p.streams) {
    if (!s.reader || s.paused || s.verdict) continue;
    out.push_back(
        Candidate{&s, FramePace{s.reader->bytes_read() - s.bytes_at_start, now - s.since}});
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.pace.slower_than(b.pace); });
  return out;
}

std::uint64_t FrameBudget::Shares::kept_by(const Peer& p) {
  std::uint64_t kept = p.held;
  for (const auto& [key, s] : p.streams) {
    if (s.verdict) kept -= std::min(kept, s.held);
  }
  return kept;
}

void FrameBudget::Shares::give_way(Stream& s, std::uint64_t held, std::uint64_t share) {
  s.verdict = Error(Errc::kCancelled,
                    fmt::format("frame {} gives way to another peer: {} bytes held over a share "
                                "of {}",
                                s.index, held, share));
}

void FrameBudget::Shares::judge(const std::string& peer, Peer& p, Clock::time_point now) {
  using std::chrono::milliseconds;
  advance(p, now);
  double brought = 0;  // by the frames read now
  for (auto& [key, s] : p.streams) {
    if (!s.reader) continue;
    const std::uint64_t count = s.reader->bytes_read();
    p.credit += static_cast<double>(count - s.bytes_counted);
    s.bytes_counted = count;
    brought += static_cast<double>(count - s.bytes_at_start);
  }
  p.credit = std::min(p.credit, grace_bytes(p) + brought);
  std::vector<Candidate> reading = frames_giving_way_first(p, now);
  if (p.credit < 0) {
    for (const Candidate& c : reading) {
      const auto ms = std::chrono::duration_cast<milliseconds>(c.pace.elapsed).count();
      c.stream->verdict = Error(
          Errc::kTimeout, fmt::format("frame {} below {} bytes/s: {} of {} bytes in {} ms",
                                      c.stream->index, p.rate, c.pace.got, c.stream->length, ms));
    }
    p.credit = grace_bytes(p);
    return;
  }
  if (!another_starved(peer)) return;
  if (newcomer_starved(peer)) {
    give_way_to_newcomer(now);
    return;
  }
  const std::uint64_t share = share_of(peer);
  std::uint64_t kept = kept_by(p);
  // The fastest frame stays, so a peer that gives way still moves on.
  for (std::size_t i = 0; i + 1 < reading.size() && kept > share; ++i) {
    give_way(*reading[i].stream, p.held, share);
    kept -= std::min(kept, reading[i].stream->held);
  }
}

void FrameBudget::Shares::give_way_to_newcomer(Clock::time_point now) {
  // The plain share, without the floor: the shares of all peers but the newcomer then leave two
  // shares free, so the floor of many peers never adds up to the capacity.
  const std::uint64_t share = capacity / (peers.size() + 1);
  struct Kept {
    Stream* stream;
    FramePace pace;
    std::uint64_t held;  // by its peer
  };
  std::vector<Kept> above;  // each peer's fastest frame where it keeps more than the share
  std::uint64_t total = 0;
  for (auto& [name, q] : peers) {
    std::vector<Candidate> reading = frames_giving_way_first(q, now);
    std::uint64_t kept = kept_by(q);
    std::size_t i = 0;
    for (; i + 1 < reading.size() && kept > share; ++i) {
      give_way(*reading[i].stream, q.held, share);
      kept -= std::min(kept, reading[i].stream->held);
    }
    if (kept > share && i < reading.size()) {
      above.push_back(Kept{reading[i].stream, reading[i].pace, q.held});
    }
    total += kept;
  }
  // One frame kept above the share still moves its peer on, but not while the frames kept so
  // would fill what the newcomer needs: the slowest of them go until a share is left free.
  std::sort(above.begin(), above.end(),
            [](const Kept& a, const Kept& b) { return a.pace.slower_than(b.pace); });
  for (const Kept& k : above) {
    if (total + share <= capacity) break;
    give_way(*k.stream, k.held, share);
    total -= std::min(total, k.stream->held);
  }
}

FrameBudget::Hold::Hold(Hold&& o) noexcept
    : shares_(std::move(o.shares_)),
      peer_(std::move(o.peer_)),
      stream_(o.stream_),
      count_(std::exchange(o.count_, 0)) {}

FrameBudget::Hold& FrameBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    shares_ = std::move(o.shares_);
    peer_ = std::move(o.peer_);
    stream_ = o.stream_;
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void FrameBudget::Hold::release() {
  if (shares_ && count_ > 0) shares_->give_back(peer_, stream_, std::exchange(count_, 0));
}

void FrameBudget::Hold::absorb(Hold&& more) {
  if (!shares_) {
    shares_ = more.shares_;
    peer_ = more.peer_;
    stream_ = more.stream_;
  }
  count_ += std::exchange(more.count_, 0);
}

FrameBudget::Reading::Reading(Reading&& o) noexcept
    : shares_(std::move(o.shares_)), peer_(std::move(o.peer_)), stream_(o.stream_) {}

FrameBudget::Reading& FrameBudget::Reading::operator=(Reading&& o) noexcept {
  if (this != &o) {
    end();
    shares_ = std::move(o.shares_);
    peer_ = std::move(o.peer_);
    stream_ = o.stream_;
  }
  return *this;
}

void FrameBudget::Reading::pause() {
  if (!shares_) return;
  const auto now = Clock::now();
  std::lock_guard lock(shares_->mu);
  Shares::Peer* p = nullptr;
  Shares::Stream* s = shares_->reading(peer_, stream_, p);
  if (s == nullptr || s->paused) return;
  Shares::advance(*p, now);
  s->paused = now;
  --p->running;
}

void FrameBudget::Reading::resume() {
  if (!shares_) return;
  const auto now = Clock::now();
  std::lock_guard lock(shares_->mu);
  Shares::Peer* p = nullptr;
  Shares::Stream* s = shares_->reading(peer_, stream_, p);
  if (s == nullptr || !s->paused) return;
  Shares::advance(*p, now);
  s->since += now - *s->paused;
  s->paused.reset();
  ++p->running;
}

void FrameBudget::Reading::end() {
  if (!shares_) return;
  std::shared_ptr<Shares> shares = std::move(shares_);
  std::shared_ptr<StreamStop> reader;  // let go of outside the lock
  const auto now = Clock::now();
  std::lock_guard lock(shares->mu);
  auto it = shares->peers.find(peer_);
  if (it == shares->peers.end()) return;
  Shares::Peer& p = it->second;
  auto s = p.streams.find(stream_);
  if (s != p.streams.end() && s->second.reader) {
    Shares::advance(p, now);
    const std::uint64_t count = s->second.reader->bytes_read();
    p.credit += static_cast<double>(count - s->second.bytes_counted);
    if (!s->second.paused) --p.running;
    --p.readers;
    reader = std::move(s->second.reader);
    // The frame was read to its end (or failed): what it was judged for is over.
    s->second.verdict.reset();
    s->second.paused.reset();
    Shares::forget_if_idle(p, s);
  }
  const std::size_t peers = shares->peers.size();
  shares->forget_if_idle(it);
  // A peer gone leaves the others larger shares.
  if (shares->peers.size() != peers) shares->waiters.notify_all();
}

FrameBudget::FrameBudget(std::uint64_t capacity, std::uint64_t share_floor)
    : capacity_(std::clamp<std::uint64_t>(capacity, 1, kMaxStreamBudget)),
      floor_(std::clamp<std::uint64_t>(share_floor, 1, std::max<std::uint64_t>(capacity_ / 2, 1))),
      shares_(std::make_shared<Shares>(capacity_, floor_)) {}

std::uint64_t FrameBudget::peer_share(const std::string& peer) const {
  std::lock_guard lock(shares_->mu);
  return shares_->share_of(peer);
}

std::uint64_t FrameBudget::available() const {
  std::lock_guard lock(shares_->mu);
  return shares_->free;
}

std::uint64_t FrameBudget::peer_available(const std::string& peer) const {
  std::lock_guard lock(shares_->mu);
  const std::uint64_t share = shares_->share_of(peer);
  auto it = shares_->peers.find(peer);
  const std::uint64_t held = it == shares_->peers.end() ? 0 : it->second.held;
  return held >= share ? 0 : share - held;
}

asio::awaitable<Result<FrameBudget::Hold>> FrameBudget::take(const std::string& peer,
                                                             std::uint64_t bytes,
                                                             StreamStop* stream,
                                                             std::uint64_t holding) {
  const std::uint64_t wanted = clamp(bytes);
  if (stream && stream->reason()) co_return *stream->reason();
  // Free now: the stream goes on reading without giving way to other work first.
  if (auto now = try_take(peer, bytes, stream)) co_return std::move(*now);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(shares_->mu);
    ticket = shares_->next_ticket++;
    Shares::Peer& p = shares_->peers[peer];
    if (holding > 0) {
      p.line.insert(p.line.begin() + static_cast<std::ptrdiff_t>(p.finishing), ticket);
      ++p.finishing;
      p.waiting_held += holding;
      // What the waiters hold has grown: the first of them, or another peer's, may go on now.
      shares_->waiters.notify_all();
    } else {
      p.line.push_back(ticket);
    }
  }
  // In the peer's own line: the head is served once its bytes fit its share and are free.
  detail::WaitQueue<void>::Attempt attempt =
      [s = shares_.get(), peer, ticket, wanted, stream,
       holding](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
    auto it = s->peers.find(peer);
    if (it == s->peers.end()) return std::nullopt;  // not reached: the ticket keeps the entry
    Shares::Peer& p = it->second;
    auto leave = [&p, ticket, holding] {
      std::erase(p.line, ticket);
      if (holding > 0) {
        --p.finishing;
        p.waiting_held -= std::min(p.waiting_held, holding);
      }
    };
    if (call != detail::WaitCall::kTry) {
      leave();
      s->set_starved(p, ticket, false, false);
      s->forget_if_idle(it);
      s->waiters.notify_all();  // it may have held back the next of its line
      return std::nullopt;
    }
    if (p.line.empty() || p.line.front() != ticket) return std::nullopt;
    if (!s->fits(peer, p, wanted, holding > 0)) {
      // Waiting for its own peer's holds, not for others'.
      s->set_starved(p, ticket, false, false);
      return std::nullopt;
    }
    // A waiter that holds part of its frame only finishes it: it goes ahead of frames reserved
    // by others, and when every hold waits so, the oldest one takes its rest past the capacity.
    const bool finishing = holding > 0;
    const bool stuck = finishing && s->every_hold_waiting() && s->oldest_finishing() == ticket;
    if ((s->free < wanted && !stuck) || (!finishing && s->reserved_before(peer, ticket))) {
      s->set_starved(p, ticket, true, wanted > s->share_of(peer));
      return std::nullopt;
    }
    s->set_starved(p, ticket, false, false);
    leave();
    s->charge(peer, stream, wanted);
    if (!p.line.empty()) s->waiters.notify_all();
    return detail::WaitOutcome<void>{};
  };
  boost::system::error_code ec;
  if (stream) {
    auto [e] = co_await shares_->waiters.async_wait(
        std::move(attempt),
        asio::bind_cancellation_slot(stream->wait_slot(), asio::as_tuple(asio::use_awaitable)));
    ec = e;
  } else {
    auto [e] = co_await shares_->waiters.async_wait(std::move(attempt),
                                                    asio::as_tuple(asio::use_awaitable));
    ec = e;
  }
  if (ec) {
    if (stream && stream->reason()) co_return *stream->reason();
    co_return Error(Errc::kCancelled, "frame budget wait cancelled", ec);
  }
  Hold out;
  out.shares_ = shares_;
  out.peer_ = peer;
  out.stream_ = stream;
  out.count_ = wanted;
  co_return out;
}

std::optional<FrameBudget::Hold> FrameBudget::try_take(const std::string& peer, std::uint64_t bytes,
                                                       const StreamStop* stream) {
  const std::uint64_t wanted = clamp(bytes);
  {
    std::lock_guard lock(shares_->mu);
    auto it = shares_->peers.find(peer);
    if (it != shares_->peers.end()) {
      if (!it->second.line.empty() || !shares_->fits(peer, it->second, wanted)) {
        return std::nullopt;
      }
    }
    if (shares_->free < wanted || shares_->reserved_before(peer, UINT64_MAX)) return std::nullopt;
    shares_->charge(peer, stream, wanted);
  }
  Hold out;
  out.shares_ = shares_;
  out.peer_ = peer;
  out.stream_ = stream;
  out.count_ = wanted;
  return out;
}

FrameBudget::Reading FrameBudget::start_reading(const std::string& peer,
                                                std::shared_ptr<StreamStop> stream,
                                                std::uint32_t index, std::uint64_t length,
                                                std::uint64_t rate,
                                                std::chrono::milliseconds grace) {
  Reading out;
  if (!stream) return out;
  const auto now = Clock::now();
  const StreamStop* key = stream.get();
  {
    std::lock_guard lock(shares_->mu);
    Shares::Peer& p = shares_->peers[peer];
    Shares::advance(p, now);
    p.rate = std::max<std::uint64_t>(rate, 1);
    p.grace = grace;
    if (p.readers == 0) {
      // A peer that reads nothing starts on its grace, less what it still owes.
      p.credit = p.judged ? std::min(p.credit, Shares::grace_bytes(p)) : Shares::grace_bytes(p);
      p.judged = true;
      p.reviewed = now;
    }
    Shares::Stream& s = p.streams[key];
    if (!s.reader) {
      ++p.readers;
    } else if (!s.paused) {
      --p.running;  // not reached: a stream reads one frame at a time
    }
    s.index = index;
    s.length = length;
    s.since = now;
    s.paused.reset();
    s.bytes_at_start = stream->bytes_read();
    s.bytes_counted = s.bytes_at_start;
    s.reader = std::move(stream);
    ++p.running;
  }
  out.shares_ = shares_;
  out.peer_ = peer;
  out.stream_ = key;
  return out;
}

std::optional<Error> FrameBudget::review(const std::string& peer, const StreamStop& stream,
                                         Clock::time_point now) {
  std::lock_guard lock(shares_->mu);
  auto it = shares_->peers.find(peer);
  if (it == shares_->peers.end()) return std::nullopt;
  Shares::Peer& p = it->second;
  auto s = p.streams.find(&stream);
  if (s == p.streams.end()) return std::nullopt;
  const auto gap = std::clamp<Clock::duration>(p.grace / 8, std::chrono::milliseconds(1),
                                               std::chrono::milliseconds(500));
  if (!s->second.verdict && p.running > 0 && now - p.reviewed >= gap) {
    p.reviewed = now;
    shares_->judge(peer, p, now);
  }
  return s->second.verdict;
}

}  // namespace tarnbeck::datachannel
