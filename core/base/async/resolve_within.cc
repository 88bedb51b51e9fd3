#include "core/base/async/resolve_within.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/async/select.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Results = udp::resolver::results_type;

// One caller's wait. It lives in the caller's frame and is listed in its flight until the
// caller leaves; the look-up thread sends to it only while it is listed, under the lock.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : done(ex, 1) {}
  // Thread-safe, holds the one result until it is taken.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Results)> done;
};

// One look-up of a host and port, shared by every caller asking for it while it is queued or
// running. Its fields are guarded by Lookups::mu_.
struct Flight {
  Flight(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host;
  const std::string port;
  bool started = false;
  std::vector<Waiter*> waiters;
};

// The system resolver's blocking call, on a look-up thread.
UdpLookup look_up(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  try {
    // A synchronous resolve runs on the calling thread; the context only carries the resolver.
    asio::io_context ctx;
    udp::resolver resolver(ctx);
    Results results = resolver.resolve(host, port, ec);
    return UdpLookup(ec, std::move(results));
  } catch (const std::bad_alloc&) {
    ec = asio::error::no_memory;
  } catch (const std::system_error& e) {
    ec = boost::system::error_code(e.code().value(), boost::system::system_category());
  }
  return UdpLookup(ec, Results());
}

// The process's look-up threads and the flights they serve. Never destroyed: a thread still
// waiting for a name server when the process ends finds it in place.
class Lookups {
 public:
  static Lookups& instance() {
    static Lookups* const lookups = new Lookups();
    return *lookups;
  }

  // Lists |waiter| in the flight of |host| and |port|, starting one (and a thread for it) when
  // none runs.
  std::shared_ptr<Flight> join(const std::string& host, const std::string& port, Waiter* waiter) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(host, port);
    if (auto it = flights_.find(key); it != flights_.end()) {
      it->second->waiters.push_back(waiter);
      return it->second;
    }
    auto flight = std::make_shared<Flight>(host, port);
    flight->waiters.push_back(waiter);
    flights_.emplace(std::move(key), flight);
    queue_.push_back(flight);
    if (threads_ < kMaxLookupThreads) start_thread_locked();
    return flight;
  }

  // Unlists |waiter|; a queued flight nobody waits for any more is dropped.
  void leave(const std::shared_ptr<Flight>& flight, Waiter* waiter) {
    std::lock_guard lock(mu_);
    auto& list = flight->waiters;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    if (!list.empty() || flight->started) return;
    auto it = std::find(queue_.begin(), queue_.end(), flight);
    if (it == queue_.end()) return;
    queue_.erase(it);
    flights_.erase(std::make_pair(flight->host, flight->port));
  }

 private:
  Lookups() = default;

  void start_thread_locked() {
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      if (threads_ > 0) return;  // a running thread takes the queued flights in turn
      const boost::system::error_code ec(e.code().value(), boost::system::system_category());
      while (!queue_.empty()) {
        finish_locked(*queue_.front(), UdpLookup(ec, Results()));
        queue_.pop_front();
      }
    }
  }

  // Takes queued flights until none is left, then ends.
  void serve() {
    std::unique_lock lock(mu_);
    while (!queue_.empty()) {
      std::shared_ptr<Flight> flight = std::move(queue_.front());
      queue_.pop_front();
      flight->started = true;
      lock.unlock();
      UdpLookup got = look_up(flight->host, flight->port);
      lock.lock();
      finish_locked(*flight, std::move(got));
    }
    --threads_;
  }

  void finish_locked(Flight& flight, UdpLookup got) {
    flights_.erase(std::make_pair(flight.host, flight.port));
    auto& [ec, results] = got;
    for (Waiter* waiter : flight.waiters) waiter->done.try_send(ec, results);
    flight.waiters.clear();
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Flight>> flights_;
  std::deque<std::shared_ptr<Flight>> queue_;
  std::size_t threads_ = 0;
};

// A caller's place in a flight, from the start of its wait to the end of its frame however it
// ends (a result, the deadline, a cancelled caller).
class Joined {
 public:
  Joined(const asio::any_io_executor& ex, const std::string& host, const std::string& port)
      : waiter_(ex), flight_(Lookups::instance().join(host, port, &waiter_)) {}
  ~Joined() { Lookups::instance().leave(flight_, &waiter_); }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

  Waiter& waiter() { return waiter_; }

 private:
  Waiter waiter_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace

asio::awaitable<std::optional<UdpLookup>> resolve_udp_within(std::string host, std::string port,
                                                             std::chrono::milliseconds timeout) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Joined joined(ex, host, port);
  asio::steady_timer timer(ex, timeout);
  auto finished = joined.waiter().done.async_receive(kTuple);
  auto expired = timer.async_wait(kTuple);
  auto first = co_await select(std::move(finished), std::move(expired));
  if (first.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(first);
  co_return UdpLookup(ec, std::move(results));
}

}  // namespace tarnbeck
