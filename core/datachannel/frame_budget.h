// OVERVIEW: the payload memory that the data-channel streams of a process hold at once, shared
// between the peers that send them and let go by peers whose frames make no progress.
//
// A frame read whole holds its length from once its first piece has come (before that, the
// piece alone) until its task has ended; a frame read in pieces holds its two piece buffers while
// its payload is read (data_stream.h). Whatever each stream's own budget allows:
//   - all streams of every transfer together hold at most |capacity| bytes (but for the rest of
//     one frame's charge at a time, below);
//   - the streams of one peer (the initiator of their transfers) take bytes only within its share:
//     the capacity over one more than the peers that hold or wait for bytes now (the asking peer
//     counted), never below the floor (at most half the capacity). One share stays free for a peer
//     that comes next. A peer that holds nothing may take one frame larger than its share (up to
//     the capacity), so a frame is always counted whole; so may the rest of a frame whose payload
//     is held while it waits for the rest of its charge, once every hold of its peer is such a
//     waiter's, as none of it would ever come free (such waiters go ahead of the peer's others
//     and of frames others reserve; when every hold of every peer is such a waiter's, the oldest
//     takes its rest past the capacity, one at a time);
//   - each peer waits in a line of its own, for its share and for the process's bytes alike: one
//     peer's waiter never holds back another peer's request that fits. Only a frame larger than its
//     peer's share, which needs more room than a fair share leaves, keeps the later requests of
//     other peers waiting until it is served, so it is served at all;
//   - progress is judged per peer, all its streams together: while any of its frames is read
//     (waits for budget left out) the peer must bring |rate| bytes a second. Its credit starts at
//     |grace| of the rate, gains every byte its frames bring, loses the rate each second, and never
//     exceeds the grace plus what the frames it reads now have brought (what a finished frame
//     brought buys nothing later). A peer whose credit runs out loses every frame it reads:
//     "frame {index} below {rate} bytes/s: {n} of {length} bytes in {ms} ms" for each;
//   - a hold that makes progress is dropped only while another peer waits for bytes it may take
//     (within its share, or one frame counted whole): then a peer that holds more than its share
//     now (its share shrank as others came) gives way, its slowest frames being read first (the
//     fewest bytes a second so far) until it is back within its share, though it keeps one frame
//     being read: "frame {index} gives way to another peer: {held} bytes held over a share of
//     {share}". While the peer that waits holds nothing, the share is the plain one (the capacity
//     over one more than the peers, no floor), and of the frames kept above it, one a peer, the
//     slowest go too until what all peers keep leaves that share free: the floor, the one frame
//     above the share and the kept frame never add up to the capacity while a newcomer waits.
// The streams drop themselves: each stream's watch asks review() and stops with its answer.
//
// Thread-safe; shared by the streams (and the tasks that outlive a stream's reading).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::datachannel {

class StreamStop;

// The least share of the frame budget a peer gets while others hold or wait for it (eight
// streams' piece pairs of a frame read in pieces).
inline constexpr std::uint64_t kFrameShareFloor = 64ull * 1024 * 1024;

class FrameBudget {
  struct Shares;

 public:
  using Clock = std::chrono::steady_clock;

  // Budget bytes (the process's, counted against the peer's share and charged to the stream that
  // took them) held until destroyed or released. The budget is kept alive by its holds.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    std::uint64_t count() const { return count_; }
    void release();
    // Takes over the bytes of |more| (taken from the same budget for the same peer and stream).
    void absorb(Hold&& more);

   private:
    friend class FrameBudget;
    std::shared_ptr<Shares> shares_;
    std::string peer_;
    const StreamStop* stream_ = nullptr;
    std::uint64_t count_ = 0;
  };

  // The frame a stream of a peer reads, counted in its peer's progress from start_reading until
  // destroyed. pause() and resume() (on the stream's executor) leave out a wait for budget.
  class Reading {
   public:
    Reading() = default;
    Reading(Reading&& o) noexcept;
    Reading& operator=(Reading&& o) noexcept;
    ~Reading() { end(); }
    void pause();
    void resume();

   private:
    friend class FrameBudget;
    void end();
    std::shared_ptr<Shares> shares_;
    std::string peer_;
    const StreamStop* stream_ = nullptr;
  };

  // |capacity| of 0 counts as 1; |share_floor| is cut to half the capacity (at least 1).
  explicit FrameBudget(std::uint64_t capacity, std::uint64_t share_floor = kFrameShareFloor);
  std::uint64_t capacity() const { return capacity_; }
  // The least share of a peer: min(share floor, capacity / 2), at least 1.
  std::uint64_t share_floor() const { return floor_; }
  // The most |peer| may hold now, as the overview says.
  std::uint64_t peer_share(const std::string& peer) const;
  // Free bytes now.
  std::uint64_t available() const;
  // Free bytes of |peer|'s share now (none when it holds its share or more).
  std::uint64_t peer_available(const std::string& peer) const;
  // What a request for |bytes| takes: min(|bytes|, capacity()).
  std::uint64_t clamp(std::uint64_t bytes) const { return std::min(bytes, capacity_); }
  // Waits in |peer|'s line for clamp(|bytes|) bytes that fit both its share and the free bytes,
  // charged to |stream|'s stream. |holding|: what the stream holds already of the frame it asks
  // for more of (kept while it waits): such a waiter goes ahead of the peer's waiters for other
  // frames, and once all the peer holds is such waiters', none of it would come free, and the
  // first of them is served past the share (the frame is counted whole). A wait
  // for a stream that |stream| stops (on the stream's executor, where take runs) ends then, with
  // the stop's reason: a stopped stream never stays in line. Errors: the stop's reason,
  // kCancelled "frame budget wait cancelled".
  boost::asio::awaitable<Result<Hold>> take(const std::string& peer, std::uint64_t bytes,
                                            StreamStop* stream = nullptr,
                                            std::uint64_t holding = 0);
  // The same bytes at once; none when they are not free now, |peer| has a waiter, or a frame
  // larger than another peer's share waits.
  std::optional<Hold> try_take(const std::string& peer, std::uint64_t bytes,
                               const StreamStop* stream = nullptr);

  // Frame |index| of |length| bytes that |stream|'s stream of |peer| reads now, its bytes counted
  // as the stream reads them (StreamStop::bytes_read), held with the peer's other frames to |rate|
  // bytes a second after |grace|.
  Reading start_reading(const std::string& peer, std::shared_ptr<StreamStop> stream,
                        std::uint32_t index, std::uint64_t length, std::uint64_t rate,
                        std::chrono::milliseconds grace);
  // On each watch of a stream of |peer|: why |stream|'s stream must go now, if it must (the
  // overview's two texts). Judges the peer at most once per 1/8 of its grace (1 ms to 500 ms).
  std::optional<Error> review(const std::string& peer, const StreamStop& stream,
                              Clock::time_point now = Clock::now());

 private:
  std::uint64_t capacity_;
  std::uint64_t floor_;
  std::shared_ptr<Shares> shares_;
};

}  // namespace tarnbeck::datachannel
