/*
 * Fills a whole buffer from partial reads; an empty buffer succeeds without reading, and a failure
 * leaves earlier bytes consumed.
 */
#include "core/peer/transport.h"

namespace tarnbeck::p2p {

asio::awaitable<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error(Errc::kIo, "unexpected end of stream");
    done += *n;
  }
  co_return ok();
}

}  // namespace tarnbeck::p2p
