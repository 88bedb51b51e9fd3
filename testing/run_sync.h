// Runs a coroutine until it completes: for tests of awaitable APIs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace tarnbeck::testkit {

// Returns |task|'s value; an exception escaping the coroutine is rethrown here.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Runs |task| on |io| until it completes, serving the context's other work meanwhile (work that
// outlives |task| stays queued for the next call); returns |task|'s value. An exception escaping
// the coroutine is rethrown here.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  while (!out) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return std::move(*out);
}

}  // namespace tarnbeck::testkit
