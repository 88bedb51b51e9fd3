/*
 * Copies bytes out of a fixed input and appends writes to a string, finishing each call without
 * suspending. A read returns 0 once consumed_ reaches the input's end, and the counters show a
 * test how often the stream was called.
 */
#include "core/protocols/memory_stream_test_support.h"

#include <algorithm>
#include <cstring>

namespace tarnbeck::protocols {

asio::awaitable<Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buf) {
  ++reads_;
  std::size_t n = std::min({buf.size(), max_read_, input_.size() - consumed_});
  if (n > 0) std::memcpy(buf.data(), input_.data() + consumed_, n);
  consumed_ += n;
  co_return n;
}

asio::awaitable<Result<std::size_t>> MemoryStream::write_some(std::span<const std::uint8_t> data) {
  ++writes_;
  std::size_t n = std::min(data.size(), max_write_);
  written_.append(reinterpret_cast<const char*>(data.data()), n);
  co_return n;
}

asio::awaitable<Result<void>> MemoryStream::flush() {
  ++flushes_;
  co_return ok();
}

}  // namespace tarnbeck::protocols
