#include "core/datachannel/pool_turns.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/base/async/wait_queue.h"

namespace tarnbeck::datachannel {

namespace asio = boost::asio;

struct PoolTurns::State {
  explicit State(std::size_t n) : slots(std::max<std::size_t>(n, 1)) {}

  // REQUIRES: mu held. Hands the free turns to the peers in rotation, the head of each line
  // first; wakes the waiters when any was handed out.
  void dispatch() {
    bool handed = false;
    while (out < slots && !rotation.empty()) {
      const std::string peer = std::move(rotation.front());
      rotation.pop_front();
      auto line = lines.find(peer);
      if (line == lines.end() || line->second.empty()) continue;
      granted.insert(line->second.front());
      line->second.pop_front();
      ++out;
      handed = true;
      if (line->second.empty()) {
        lines.erase(line);
      } else {
        rotation.push_back(peer);
      }
    }
    if (handed) waiters.notify_all();
  }

  // REQUIRES: mu held. Takes |ticket| of |peer| out of its line.
  void leave(const std::string& peer, std::uint64_t ticket) {
    auto line = lines.find(peer);
    if (line == lines.end()) return;
    std::erase(line->second, ticket);
    if (line->second.empty()) {
      lines.erase(line);
      std::erase(rotation, peer);
    }
  }

  void give_back() {
    std::lock_guard lock(mu);
    --out;
    dispatch();
  }

  const std::size_t slots;
  mutable std::mutex mu;
  detail::WaitQueue<void> waiters{mu};
  std::size_t out = 0;
  std::map<std::string, std::deque<std::uint64_t>> lines;  // each peer's waiting tickets
  std::deque<std::string> rotation;  // the peers with a ticket waiting, in the order served
  std::set<std::uint64_t> granted;   // tickets handed a turn, not yet taken up
  std::uint64_t next_ticket = 1;
};

PoolTurns::Turn& PoolTurns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void PoolTurns::Turn::release() {
  if (auto state = std::move(state_)) state->give_back();
}

PoolTurns::PoolTurns(std::size_t slots) : state_(std::make_shared<State>(slots)) {}

std::size_t PoolTurns::slots() const { return state_->slots; }

std::size_t PoolTurns::out() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::size_t PoolTurns::waiting(const std::string& peer) const {
  std::lock_guard lock(state_->mu);
  auto line = state_->lines.find(peer);
  return line == state_->lines.end() ? 0 : line->second.size();
}

asio::awaitable<Result<PoolTurns::Turn>> PoolTurns::take(std::string peer) {
  std::shared_ptr<State> state = state_;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state->mu);
    ticket = state->next_ticket++;
    auto [line, fresh] = state->lines.try_emplace(peer);
    if (fresh) state->rotation.push_back(peer);
    line->second.push_back(ticket);
    state->dispatch();
  }
  detail::WaitQueue<void>::Attempt attempt =
      [s = state.get(), peer,
       ticket](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
    const bool handed = s->granted.erase(ticket) > 0;
    if (call == detail::WaitCall::kTry) {
      if (handed) return detail::WaitOutcome<void>{};
      return std::nullopt;
    }
    // Cancelled: a turn handed to it goes to the next in rotation.
    if (handed) {
      --s->out;
    } else {
      s->leave(peer, ticket);
    }
    s->dispatch();
    return std::nullopt;
  };
  auto [ec] =
      co_await state->waiters.async_wait(std::move(attempt), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(Errc::kCancelled, "pool turn wait cancelled", ec);
  Turn turn;
  turn.state_ = std::move(state);
  co_return turn;
}

}  // namespace tarnbeck::datachannel
