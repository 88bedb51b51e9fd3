// OVERVIEW: ByteStream, the byte stream every peer-protocol codec reads and writes, its error
// kinds, exact reads and whole writes, and adapters from the stream shapes the transports give.
//
// A codec operation reads or writes one frame on one stream and may wait on the stream any
// number of times. Errors carry a kind in Error::cause (stream_error_category()):
//   kInvalidData    Errc::kCorrupt       a frame or record breaks its format; message = the text
//   kInvalidInput   Errc::kInvalidInput  the caller handed in something the codec cannot send
//   kUnexpectedEof  Errc::kIo            "unexpected end of stream"
//   kWriteZero      Errc::kIo            "write returned zero"
// Any other error of the stream itself passes through unchanged (stream_error_kind: kOther).
//
// Threading: a stream is used by one coroutine at a time; operations resume on the caller's
// executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::protocols {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into |buf| (REQUIRES: !buf.empty()); 0 means end of stream.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes some of |data| (REQUIRES: !data.empty()) and returns how many bytes were taken; 0
  // means the stream takes nothing more.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Pushes buffered bytes on to the layer below.
  virtual asio::awaitable<Result<void>> flush() = 0;
};

enum class StreamErrorKind : int {
  kOther = 0,
  kInvalidData = 1,
  kInvalidInput = 2,
  kUnexpectedEof = 3,
  kWriteZero = 4,
};

const std::error_category& stream_error_category();
StreamErrorKind stream_error_kind(const Error& e);

Error invalid_data(std::string message);
Error invalid_input(std::string message);
Error unexpected_eof();
Error write_zero();

// Reads exactly |buf.size()| bytes, repeating short reads. Errors: kUnexpectedEof when the
// stream ends first; the stream's own errors.
asio::awaitable<Result<void>> read_exact(ByteStream& s, std::span<std::uint8_t> buf);
// Appends exactly |n| bytes read from |s| to |out|, growing |out| only as bytes arrive (at most
// kGrowPiece beyond what has been read), so an announced length costs nothing until it is
// sent. Errors as read_exact; on an error |out| holds what was read.
inline constexpr std::size_t kGrowPiece = 65536;
asio::awaitable<Result<void>> read_growing(ByteStream& s, std::size_t n, std::string& out);
asio::awaitable<Result<void>> read_growing(ByteStream& s, std::size_t n,
                                           std::vector<std::uint8_t>& out);
// Reads exactly |n| bytes and drops them, through a small fixed buffer.
asio::awaitable<Result<void>> skip_exact(ByteStream& s, std::size_t n);
// Reads a 4-byte big-endian unsigned integer.
asio::awaitable<Result<std::uint32_t>> read_u32_be(ByteStream& s);
// Writes all of |data|, repeating short writes. Errors: kWriteZero; the stream's own errors.
asio::awaitable<Result<void>> write_all(ByteStream& s, std::span<const std::uint8_t> data);
asio::awaitable<Result<void>> write_u32_be(ByteStream& s, std::uint32_t v);

void append_u32_be(std::string& out, std::uint32_t v);
std::uint32_t load_u32_be(const std::uint8_t* p);

// Over a stream with read_some(span) -> awaitable<Result<size_t>> and
// write(span) -> awaitable<Result<void>> (the multiplexed streams of the peer-to-peer layer).
// Writes are whole; flush does nothing (the stream hands bytes on as it takes them).
// |s| must outlive the adapter.
template <class S>
class WholeWriteStreamAdapter final : public ByteStream {
 public:
  explicit WholeWriteStreamAdapter(S& s) : s_(s) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await s_.read_some(buf);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto r = co_await s_.write(data);
    if (!r) co_return std::move(r).error();
    co_return data.size();
  }
  asio::awaitable<Result<void>> flush() override { co_return ok(); }

 private:
  S& s_;
};

// Over an Asio AsyncReadStream + AsyncWriteStream (a TCP socket, for instance). End of file
// reads as 0. |s| must outlive the adapter.
template <class S>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(S& s) : s_(s) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error(Errc::kIo, ec.message(), ec);
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(Errc::kIo, ec.message(), ec);
    co_return n;
  }
  asio::awaitable<Result<void>> flush() override { co_return ok(); }

 private:
  S& s_;
};

}  // namespace tarnbeck::protocols
