#include "core/base/async/on_strand.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/async/notify.h"
#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<int> answer_on(Strand strand) {
  if (!strand.running_in_this_thread()) throw std::logic_error("not on the strand");
  co_return 7;
}

asio::awaitable<int> fail_on(Strand) {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<std::string> call_on(Strand strand, bool fail) {
  auto op = fail ? fail_on(strand) : answer_on(strand);
  auto hop = on_strand(strand, std::move(op));
  std::string out;
  try {
    out = std::to_string(co_await std::move(hop));
  } catch (const std::exception& e) {
    out = e.what();
  }
  if (strand.running_in_this_thread()) out += " (still on the strand)";
  co_return out;
}

TEST(OnStrandTest, RunsThereAndResumesTheCallerOnItsOwnExecutor) {
  struct Case {
    bool fail;
    std::string want;
  };
  for (const Case& c : {Case{false, "7"}, Case{true, "boom"}}) {
    asio::io_context io;
    Strand strand = asio::make_strand(io.get_executor());
    auto r = start(io, call_on(strand, c.fail));
    io.run();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, c.want);
  }
}

// An operation that ends only when cancelled and records whether its cancellation handler ran
// on |strand| (where the operation runs and owns its state).
struct CancelSpy {
  Strand strand;
  std::optional<bool> ran_on_strand;
};

template <class Token>
auto until_cancelled(CancelSpy* spy, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [spy](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        slot.assign([spy, held](asio::cancellation_type_t) {
          spy->ran_on_strand = spy->strand.running_in_this_thread();
          auto ex = asio::get_associated_executor(**held);
          asio::post(ex, [held] {
            H h = std::move(**held);
            held->reset();
            std::move(h)(asio::error::operation_aborted);
          });
        });
      },
      token);
}

asio::awaitable<std::string> wait_on_strand(CancelSpy* spy) {
  auto [ec] = co_await until_cancelled(spy, asio::as_tuple(asio::use_awaitable));
  co_return ec.message();
}

asio::awaitable<std::string> wait_through(CancelSpy* spy) {
  auto op = wait_on_strand(spy);
  auto hop = on_strand(spy->strand, std::move(op));
  co_return co_await std::move(hop);
}

TEST(OnStrandTest, CancellingTheCallerCancelsTheOperationOnItsStrand) {
  // The caller runs on the plain executor; its cancellation must reach the operation's
  // handlers on the strand, not on the caller's thread while the strand may be busy.
  asio::io_context io;
  CancelSpy spy{asio::make_strand(io.get_executor()), std::nullopt};
  asio::cancellation_signal cancel;
  std::optional<std::string> out;
  asio::co_spawn(
      io, wait_through(&spy),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string text) {
        EXPECT_FALSE(e);
        out = std::move(text);
      }));
  io.poll();
  ASSERT_FALSE(out);
  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(out, boost::system::error_code(asio::error::operation_aborted).message());
  EXPECT_EQ(spy.ran_on_strand, true);
}

asio::awaitable<int> seven() { co_return 7; }

// Hops to |strand| and, once back, waits on |later| (a timer or a Notify): that wait installs
// its own cancellation handler where the hop's was, in the caller's slot.
template <class Later>
asio::awaitable<std::string> hop_then_wait(Strand strand, Later* later) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto op = seven();
  auto hop = on_strand(strand, std::move(op));
  const int got = co_await std::move(hop);
  auto [ec] = co_await later->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::to_string(got) + (ec ? " then cancelled" : " then woken");
}

template <class Later>
void cancel_in_the_gap(Later& later, asio::io_context& caller_io) {
  // Two io_contexts stepped by hand put the caller's cancellation exactly in the gap between
  // the operation's end on the strand and the caller's resumption: nothing of it may be left
  // to run on the strand later, when the caller's next wait has replaced the hop's handler.
  asio::io_context strand_io;
  auto keep_caller = asio::make_work_guard(caller_io);
  auto keep_strand = asio::make_work_guard(strand_io);
  Strand strand = asio::make_strand(strand_io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<std::string> out;
  asio::co_spawn(
      caller_io, hop_then_wait(strand, &later),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string text) {
        EXPECT_FALSE(e);
        out = std::move(text);
      }));
  caller_io.poll();  // the caller starts the hop
  // Queued on the caller's executor ahead of the resumption that the operation's end queues.
  asio::post(caller_io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  strand_io.poll();  // the operation runs and ends
  caller_io.poll();  // the cancellation, then the caller resumed with 7: it now waits
  strand_io.poll();  // whatever the cancellation left for the strand
  caller_io.poll();
  ASSERT_FALSE(out) << *out;  // the wait began after the cancellation: it still waits
  if constexpr (std::is_same_v<Later, Notify>) {
    later.notify_one();
  } else {
    later.cancel();
  }
  keep_caller.reset();
  keep_strand.reset();
  caller_io.run();
  strand_io.run();
  EXPECT_TRUE(out);
}

TEST(OnStrandTest, ACancellationInTheGapBeforeTheCallerResumesReachesNothingLater) {
  {
    SCOPED_TRACE("the next wait is a Notify");
    asio::io_context caller_io;
    Notify later;
    cancel_in_the_gap(later, caller_io);
  }
  {
    SCOPED_TRACE("the next wait is a timer");
    asio::io_context caller_io;
    asio::steady_timer later(caller_io, std::chrono::hours(1));
    cancel_in_the_gap(later, caller_io);
  }
}

}  // namespace
}  // namespace tarnbeck
