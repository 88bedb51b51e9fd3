// OVERVIEW: the one way a plain thread (a reader or sealer that blocks on files or bounded
// queues) hands values to, or takes them from, a Channel that coroutines use.
//
//   if (!send_from_thread(*channel, std::move(chunk))) return;   // the receiver went away
//   std::optional<T> next = receive_on_thread(*channel);          // none once closed
//
// Both calls block the calling thread until the channel completes the operation; the completion
// itself runs on the system executor. Never call them on an io_context thread that also serves
// the channel's other side: that thread would wait on itself.
#pragma once

#include <boost/system/error_code.hpp>
#include <future>
#include <optional>
#include <utility>

#include "core/base/async/channel.h"

namespace tarnbeck {

// Queues |value|, waiting for room. Returns false when the channel is closed (or the send was
// aborted); the value is then dropped.
template <class T>
bool send_from_thread(Channel<T>& ch, T value) {
  std::promise<boost::system::error_code> done;
  auto result = done.get_future();
  ch.async_send(std::move(value), [&done](boost::system::error_code ec) { done.set_value(ec); });
  return !result.get();
}

// The next value, waiting for one; none once the channel is closed and drained.
template <class T>
std::optional<T> receive_on_thread(Channel<T>& ch) {
  std::promise<std::optional<T>> done;
  auto result = done.get_future();
  ch.async_receive([&done](boost::system::error_code ec, T value) {
    done.set_value(ec ? std::nullopt : std::optional<T>(std::move(value)));
  });
  return result.get();
}

}  // namespace tarnbeck
