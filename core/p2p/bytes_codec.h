// BytesCodec: a request-response codec whose request and response are raw bytes running to the
// end of the stream (the writer half-closes after them). Used for echo-style protocols in tests,
// tools and benchmarks. Reading stops with an error past |kLimit| bytes.
#pragma once

#include <vector>

#include "core/peer/transport.h"

namespace tarnbeck::p2p {

struct BytesCodec {
  using Request = Bytes;
  using Response = Bytes;
  static constexpr std::size_t kLimit = 64 * 1024 * 1024;

  static asio::awaitable<Result<Bytes>> read_to_end(Stream& s) {
    Bytes out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return out;
      if (out.size() + *n > kLimit) co_return Error(Errc::kProtocol, "message too large");
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  asio::awaitable<Result<Bytes>> read_request(Stream& s) { return read_to_end(s); }
  asio::awaitable<Result<Bytes>> read_response(Stream& s) { return read_to_end(s); }
  asio::awaitable<Result<void>> write_request(Stream& s, Bytes b) { co_return co_await s.write(b); }
  asio::awaitable<Result<void>> write_response(Stream& s, Bytes b) {
    co_return co_await s.write(b);
  }
};

}  // namespace tarnbeck::p2p
