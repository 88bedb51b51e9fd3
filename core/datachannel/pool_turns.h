// OVERVIEW: turns on the blocking pool for the work that peers' frames bring (a pack's opening
// and unpacking), so that one peer's queued work never holds back another peer's.
//
// At most |slots| turns are out at once, whatever the peers. Each peer waits in a line of its
// own, and a turn that comes free goes to the next peer in rotation that has one waiting (a
// peer that has just been served goes to the back), so another peer's work waits for at most
// one turn of each peer ahead of it in the rotation, never for a peer's whole queue. Give the
// pool more threads than there are slots and work that takes no turn (a chunk's write) always
// finds one.
//
//   PoolTurns::Turn turn = co_await turns.take(peer);   // then run the job on the pool
//
// Thread-safe; a turn may be let go on any thread (a detached pool job may own it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::datachannel {

class PoolTurns {
  struct State;

 public:
  // One turn, given back when destroyed or released.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { release(); }
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class PoolTurns;
    std::shared_ptr<State> state_;
  };

  // |slots| of 0 counts as 1.
  explicit PoolTurns(std::size_t slots);
  std::size_t slots() const;
  // Turns out now, and turns of |peer| waiting.
  std::size_t out() const;
  std::size_t waiting(const std::string& peer) const;

  // Waits in |peer|'s line for a turn. Cancellable through the coroutine's cancellation (the turn
  // is then not taken). Errors: kCancelled "pool turn wait cancelled".
  boost::asio::awaitable<Result<Turn>> take(std::string peer);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnbeck::datachannel
