// OVERVIEW: for_each_index_on_threads, a blocking loop whose iterations run on a few threads.
//
//   for_each_index_on_threads(files.size(), 4, [&](std::size_t i) { check(files[i]); });
//
// Calls fn(i) once for every i below |count|, on the calling thread and on up to |threads| - 1
// threads started for the call (never more threads than indices), and returns once every call
// has returned. Each thread takes the next index not yet taken, so the indices start in
// increasing order. fn must be safe to call from several threads at once; to stop early it
// returns at once for the indices left (an atomic flag it sets and reads).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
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
  for (std::size_t t = 1; t < helpers; ++t) started.emplace_back(work);
  work();
}

}  // namespace tarnbeck
