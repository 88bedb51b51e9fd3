// OVERVIEW: running awaitables together on one strand, the first to finish deciding the outcome
// (internal; the engine of select.h and on_strand.h).
//
// async_race(strand, ops, token) starts every awaitable of |ops| with co_spawn on |strand|,
// each bound to a cancellation signal of its own, and completes with
// void(std::exception_ptr, std::optional<std::variant<...>>): the exception or the value of the
// first operand to finish (the variant's index says which; a void operand gives
// std::monostate). The others are then cancelled (cancellation_type::all) and the completion
// waits for them to end, so nothing of theirs outlives the operation.
//
// Thread rules. A cancellation_signal and the handler in its slot belong to the executor of the
// operation that installed the handler: emitting the signal from another thread, or after that
// operation has replaced or dropped its handler, calls a destroyed object. So:
//  - the operands, their completions and the cancellation of the losers all run on |strand|;
//  - a cancellation that reaches the race through the token's slot is posted to |strand| and
//    holds only a weak reference, so it reaches only the operands still running, and nothing
//    once the race has ended;
//  - the token's slot is cleared, and the caller resumed, on the caller's executor.
// REQUIRES: |strand| runs one handler at a time (a strand, or a one-thread io_context).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnbeck::detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
using RaceResult = std::variant<RaceValue<Ts>...>;

template <class... Ts>
using RaceSignature = void(std::exception_ptr, std::optional<RaceResult<Ts...>>);

template <class Handler, class... Ts>
class StrandRace : public std::enable_shared_from_this<StrandRace<Handler, Ts...>> {
 public:
  static constexpr std::size_t kCount = sizeof...(Ts);

  StrandRace(boost::asio::any_io_executor strand, Handler handler)
      : strand_(std::move(strand)), handler_(std::move(handler)) {}

  // Runs in the initiating call, on the caller's executor.
  static void start(boost::asio::any_io_executor strand, Handler handler,
                    std::tuple<boost::asio::awaitable<Ts>...> ops) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto race = std::make_shared<StrandRace>(std::move(strand), std::move(handler));
    race->caller_slot_ = slot;
    // The slot is set before anything can finish: the caller's resumption clears it, and that
    // may run on another thread as soon as the operands are started.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<StrandRace>(race)](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto alive = weak.lock();
        if (!alive) return;
        boost::asio::post(alive->strand_, [alive, type] { alive->cancel_running(type); });
      });
    }
    auto ex = race->strand_;
    boost::asio::dispatch(ex, [race = std::move(race), ops = std::move(ops)]() mutable {
      race->launch(std::move(ops), std::index_sequence_for<Ts...>{});
    });
  }

 private:
  template <std::size_t I>
  struct Done {
    std::shared_ptr<StrandRace> race;
    template <class... V>
    void operator()(std::exception_ptr e, V&&... v) {
      race->template finished<I>(std::move(e), std::forward<V>(v)...);
    }
  };

  template <std::size_t... I>
  void launch(std::tuple<boost::asio::awaitable<Ts>...> ops, std::index_sequence<I...>) {
    // On |strand_|: no operand can finish (its completion is posted here) before all started.
    (boost::asio::co_spawn(strand_, std::move(std::get<I>(ops)),
                           boost::asio::bind_cancellation_slot(signals_[I].slot(),
                                                               Done<I>{this->shared_from_this()})),
     ...);
  }

  // On |strand_|.
  template <std::size_t I, class... V>
  void finished(std::exception_ptr e, V&&... v) {
    done_[I] = true;
    --left_;
    if (!decided_) {
      decided_ = true;
      if (e) {
        error_ = std::move(e);
      } else {
        result_.emplace(std::in_place_index<I>, std::forward<V>(v)...);
      }
      cancel_running(boost::asio::cancellation_type::all);
    }
    if (left_ == 0 && !completed_) complete();
  }

  // On |strand_|. Only operands still running are reached: an ended one has dropped the
  // handlers its signal leads to.
  void cancel_running(boost::asio::cancellation_type_t type) {
    if (completed_) return;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!done_[i]) signals_[i].emit(type);
    }
  }

  void complete() {
    completed_ = true;
    auto ex = boost::asio::get_associated_executor(handler_, strand_);
    boost::asio::post(ex, [h = std::move(handler_), slot = caller_slot_, e = error_,
                           r = std::move(result_)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(e, std::move(r));
    });
  }

  boost::asio::any_io_executor strand_;
  Handler handler_;
  typename boost::asio::associated_cancellation_slot<Handler>::type caller_slot_;
  std::array<boost::asio::cancellation_signal, kCount> signals_;
  std::array<bool, kCount> done_{};
  std::size_t left_ = kCount;
  bool decided_ = false;
  bool completed_ = false;
  std::exception_ptr error_;
  std::optional<RaceResult<Ts...>> result_;
};

// |ex| itself when it is a strand, else a new strand of it: the operands of a race started from
// a strand stay serialised with that strand's other work, as they would be had they been
// awaited one by one.
inline boost::asio::any_io_executor race_strand(const boost::asio::any_io_executor& ex) {
  if (ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr) return ex;
  return boost::asio::make_strand(ex);
}

// See the overview. Call from the caller's executor.
template <class... Ts, class Token>
auto async_race(boost::asio::any_io_executor strand, std::tuple<boost::asio::awaitable<Ts>...> ops,
                Token&& token) {
  return boost::asio::async_initiate<Token, RaceSignature<Ts...>>(
      [](auto handler, boost::asio::any_io_executor s,
         std::tuple<boost::asio::awaitable<Ts>...> o) {
        using H = std::decay_t<decltype(handler)>;
        StrandRace<H, Ts...>::start(std::move(s), std::move(handler), std::move(o));
      },
      token, std::move(strand), std::move(ops));
}

}  // namespace tarnbeck::detail
