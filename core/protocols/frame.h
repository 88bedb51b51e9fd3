// OVERVIEW: the length-prefixed JSON frame of the request-response peer protocols: a 4-byte
// big-endian length N, then N bytes of UTF-8 JSON holding exactly one record. No magic, version,
// checksum or terminator; nothing follows the JSON.
//
// The reading side checks N against its limit before it reads or allocates anything of the
// body (a length equal to the limit is accepted) and grows the body as its bytes arrive; the
// writing side applies no limit. Each
// protocol binds the frame to its records with its own limits (browse.h, file_ops.h, ...).
//
// Errors (byte_stream.h kinds): kInvalidData with the limit's text ("Request too large", ...)
// or the record reader's text; kUnexpectedEof when the stream ends inside the length or the
// body; kWriteZero; the stream's own errors. A failed read leaves the bytes after the frame
// unread and keeps nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/protocols/byte_stream.h"

namespace tarnbeck::protocols {

struct FrameLimit {
  std::uint32_t max_length = 0;
  // The refusal text of a longer frame.
  const char* too_large = "";
  // Appends ": {N} bytes" to the refusal text.
  bool with_length = false;
};

// The refusal text for an announced length |n| over |limit|.
std::string frame_too_large_text(const FrameLimit& limit, std::uint32_t n);

// Reads one frame's body.
asio::awaitable<Result<std::string>> read_frame(ByteStream& s, FrameLimit limit);
// A frame whose body is at most this long is handed to the stream in one write.
inline constexpr std::size_t kWholeFrameWriteMax = 262144;

// Writes |body| behind its length (one write up to kWholeFrameWriteMax, else two), then
// flushes. |body| must stay alive until the operation ends.
asio::awaitable<Result<void>> write_frame(ByteStream& s, std::string_view body);
// The frame of |body| as bytes: the length, then the body.
std::string encode_frame(std::string_view body);

// Reads |body| as one T; a refusal is kInvalidData carrying the reader's text.
template <class T>
Result<T> parse_record(std::string_view body) {
  auto r = codec::read<T>(body);
  if (!r) return invalid_data(std::move(r).error().message);
  return r;
}

template <class T>
asio::awaitable<Result<T>> read_record_frame(ByteStream& s, FrameLimit limit) {
  auto body = co_await read_frame(s, limit);
  if (!body) co_return std::move(body).error();
  co_return parse_record<T>(*body);
}

template <class T>
asio::awaitable<Result<void>> write_record_frame(ByteStream& s, const T& record) {
  std::string body = codec::write(record);
  co_return co_await write_frame(s, body);
}

}  // namespace tarnbeck::protocols
