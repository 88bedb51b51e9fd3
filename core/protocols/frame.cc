#include "core/protocols/frame.h"

#include "core/base/bytes.h"

namespace tarnbeck::protocols {

std::string frame_too_large_text(const FrameLimit& limit, std::uint32_t n) {
  std::string m = limit.too_large;
  if (limit.with_length) {
    m += ": ";
    m += std::to_string(n);
    m += " bytes";
  }
  return m;
}

asio::awaitable<Result<std::string>> read_frame(ByteStream& s, FrameLimit limit) {
  auto n = co_await read_u32_be(s);
  if (!n) co_return std::move(n).error();
  if (*n > limit.max_length) co_return invalid_data(frame_too_large_text(limit, *n));
  // Grown as the body arrives: an announced length alone allocates nothing.
  std::string body;
  auto r = co_await read_growing(s, *n, body);
  if (!r) co_return std::move(r).error();
  co_return body;
}

asio::awaitable<Result<void>> write_frame(ByteStream& s, std::string_view body) {
  // A body beyond 4 GiB has no length word; the record writers never produce one.
  if (body.size() > UINT32_MAX) co_return invalid_data("frame longer than 4294967295 bytes");
  if (body.size() <= kWholeFrameWriteMax) {
    // The length word and a small body in one write: one message on the stream below, not two.
    const std::string framed = encode_frame(body);
    auto whole = co_await write_all(s, as_bytes(framed));
    if (!whole) co_return std::move(whole).error();
    co_return co_await s.flush();
  }
  auto r = co_await write_u32_be(s, static_cast<std::uint32_t>(body.size()));
  if (!r) co_return std::move(r).error();
  r = co_await write_all(s, as_bytes(body));
  if (!r) co_return std::move(r).error();
  co_return co_await s.flush();
}

std::string encode_frame(std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  append_u32_be(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

}  // namespace tarnbeck::protocols
