// OVERVIEW: blocking loops whose iterations run on a few threads.
//
//   for_each_index_on_threads(files.size(), 4, [&](std::size_t i) { check(files[i]); });
//   for_each_index_on_kept_threads(4, 3, [&](std::size_t i) { hash_quarter(i); });
//
// for_each_index_on_threads calls fn(i) once for every i below |count|, on the calling thread
// and on up to |threads| - 1 threads started for the call (never more threads than indices),
// and returns once every call has returned. Each thread takes the next index not yet taken, so
// the indices start in increasing order; a thread that cannot be started leaves its indices to
// the ones that did (the calling thread at least). fn must be safe to call from several threads
// at once; to stop early it returns at once for the indices left (an atomic flag it sets and
// reads).
//
// for_each_index_on_kept_threads is the same loop for short, frequent calls (a few
// milliseconds of work each, where starting threads would cost as much as the work): the
// helpers are kept for the process, started when a call finds too few of them idle (at most
// kMaxKeptHelpers in all) and shared by every caller. The caller takes indices too and
// waits only for the ones a helper has already begun, so a caller whose helpers are busy with
// another call's indices runs its own indices itself and never waits behind that call. An
// exception thrown by fn is thrown to the caller once every index has run (the first one
// thrown, when several are). Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnbeck {

template <class Fn>
void for_each_index_on_threads(std::size_t count, std::size_t threads, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  };
  const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), count);
  std::vector<std::jthread> started;
  for (std::size_t t = 1; t < helpers; ++t) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the threads running take its share
    }
  }
  work();
}

inline constexpr std::size_t kMaxKeptHelpers = 8;

// |call|(|ctx|, i) for every i below |count|; the typed form below is the one to use.
void for_each_index_on_kept_threads(std::size_t count, std::size_t helpers, const void* ctx,
                                    void (*call)(const void* ctx, std::size_t i));

template <class Fn>
void for_each_index_on_kept_threads(std::size_t count, std::size_t helpers, const Fn& fn) {
  struct Call {
    const Fn& fn;
    mutable std::mutex mu;
    mutable std::exception_ptr failed;  // the first exception an index threw
  };
  const Call call{fn, {}, {}};
  for_each_index_on_kept_threads(count, helpers, &call, [](const void* ctx, std::size_t i) {
    const Call& c = *static_cast<const Call*>(ctx);
    try {
      c.fn(i);
    } catch (...) {
      std::lock_guard lock(c.mu);
      if (!c.failed) c.failed = std::current_exception();
    }
  });
  if (call.failed) std::rethrow_exception(call.failed);
}

}  // namespace tarnbeck
