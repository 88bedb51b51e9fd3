#include "core/protocols/byte_stream.h"

#include <array>

namespace tarnbeck::protocols {
namespace {

class StreamErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarnbeck.protocols.stream"; }
  std::string message(int v) const override {
    switch (static_cast<StreamErrorKind>(v)) {
      case StreamErrorKind::kInvalidData:
        return "invalid data";
      case StreamErrorKind::kInvalidInput:
        return "invalid input";
      case StreamErrorKind::kUnexpectedEof:
        return "unexpected end of file";
      case StreamErrorKind::kWriteZero:
        return "write zero";
      case StreamErrorKind::kOther:
        break;
    }
    return "other";
  }
};

std::error_code code(StreamErrorKind k) {
  return std::error_code(static_cast<int>(k), stream_error_category());
}

}  // namespace

const std::error_category& stream_error_category() {
  static const StreamErrorCategory category;
  return category;
}

StreamErrorKind stream_error_kind(const Error& e) {
  if (e.cause.category() != stream_error_category()) return StreamErrorKind::kOther;
  return static_cast<StreamErrorKind>(e.cause.value());
}

Error invalid_data(std::string message) {
  return Error(Errc::kCorrupt, std::move(message), code(StreamErrorKind::kInvalidData));
}
Error invalid_input(std::string message) {
  return Error(Errc::kInvalidInput, std::move(message), code(StreamErrorKind::kInvalidInput));
}
Error unexpected_eof() {
  return Error(Errc::kIo, "unexpected end of stream", code(StreamErrorKind::kUnexpectedEof));
}
Error write_zero() {
  return Error(Errc::kIo, "write returned zero", code(StreamErrorKind::kWriteZero));
}

asio::awaitable<Result<void>> read_exact(ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return unexpected_eof();
    got += *n;
  }
  co_return ok();
}

namespace {

template <class Buffer>
asio::awaitable<Result<void>> read_growing_into(ByteStream& s, std::size_t n, Buffer& out) {
  const std::size_t start = out.size();
  std::size_t got = 0;
  while (got < n) {
    const std::size_t want = std::min(kGrowPiece, n - got);
    out.resize(start + got + want);
    auto* at = reinterpret_cast<std::uint8_t*>(out.data()) + start + got;
    auto r = co_await s.read_some(std::span<std::uint8_t>(at, want));
    if (!r || *r == 0) out.resize(start + got);
    if (!r) co_return std::move(r).error();
    if (*r == 0) co_return unexpected_eof();
    got += *r;
    out.resize(start + got);
  }
  co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> read_growing(ByteStream& s, std::size_t n, std::string& out) {
  co_return co_await read_growing_into(s, n, out);
}

asio::awaitable<Result<void>> read_growing(ByteStream& s, std::size_t n,
                                           std::vector<std::uint8_t>& out) {
  co_return co_await read_growing_into(s, n, out);
}

asio::awaitable<Result<void>> skip_exact(ByteStream& s, std::size_t n) {
  std::array<std::uint8_t, 16384> buf{};
  while (n > 0) {
    const std::size_t take = std::min(n, buf.size());
    auto r = co_await read_exact(s, std::span<std::uint8_t>(buf.data(), take));
    if (!r) co_return std::move(r).error();
    n -= take;
  }
  co_return ok();
}

asio::awaitable<Result<std::uint32_t>> read_u32_be(ByteStream& s) {
  std::array<std::uint8_t, 4> b{};
  auto r = co_await read_exact(s, b);
  if (!r) co_return std::move(r).error();
  co_return load_u32_be(b.data());
}

asio::awaitable<Result<void>> write_all(ByteStream& s, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write_some(data.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return write_zero();
    done += *n;
  }
  co_return ok();
}

asio::awaitable<Result<void>> write_u32_be(ByteStream& s, std::uint32_t v) {
  std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v >> 24),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  co_return co_await write_all(s, b);
}

void append_u32_be(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::uint32_t load_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace tarnbeck::protocols
