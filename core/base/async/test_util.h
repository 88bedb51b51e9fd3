// Test helpers for the async primitives: run a coroutine to completion on an io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace tarnbeck::testkit {

// Starts |a| on |io| and returns a slot that holds its result once it finished.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  return out;
}

inline std::shared_ptr<bool> start(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, std::move(a), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  return done;
}

}  // namespace tarnbeck::testkit
