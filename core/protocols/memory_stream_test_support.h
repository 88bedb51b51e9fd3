// OVERVIEW: MemoryStream, a ByteStream over bytes in memory, and run_now, which drives a codec
// operation on such a stream to its end on the calling thread.
//
// The memory stream serves the tests of the stream codecs (input handed out a few bytes per
// read, short or refused writes) and their fuzz targets; library tarnbeck_protocols_testsupport.
// Its operations never wait.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocols/byte_stream.h"

namespace tarnbeck::protocols {

class MemoryStream final : public ByteStream {
 public:
  // |input| is what reads return, at most |max_read| bytes per read, then end of stream.
  explicit MemoryStream(std::string input = {},
                        std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), max_read_(max_read) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> flush() override;

  // Each write takes at most |n| bytes; 0 makes every write take nothing.
  void set_max_write(std::size_t n) { max_write_ = n; }

  const std::string& written() const { return written_; }
  std::size_t consumed() const { return consumed_; }
  std::size_t reads() const { return reads_; }
  std::size_t flushes() const { return flushes_; }
  std::size_t writes() const { return writes_; }

 private:
  std::string input_;
  std::size_t max_read_;
  std::size_t max_write_ = std::numeric_limits<std::size_t>::max();
  std::size_t consumed_ = 0;
  std::size_t reads_ = 0;
  std::size_t flushes_ = 0;
  std::size_t writes_ = 0;
  std::string written_;
};

// Runs |op| on a private io_context until it ends and returns its result. For operations that
// never wait on anything but a MemoryStream (or other work on that io_context).
// REQUIRES: |op| does not throw.
template <class T>
T run_now(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T v) {
    if (e) std::terminate();
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

}  // namespace tarnbeck::protocols
