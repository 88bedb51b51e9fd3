// Helpers of the protocol tests: outcomes of pure readers as one comparable text, and frame
// reading through a MemoryStream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/protocols/memory_stream_test_support.h"

namespace tarnbeck::protocols::testing {

// The debug form of what |r| holds, or "error: <message>" (without the position suffix).
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return codec::debug(*r);
  std::string m = r.error().message;
  auto at = m.rfind(" at line ");
  if (at != std::string::npos) m.resize(at);
  return "error: " + m;
}

// The stream error kind name and message of a failed operation, "ok" otherwise.
inline std::string stream_outcome(const Error& e) {
  switch (stream_error_kind(e)) {
    case StreamErrorKind::kInvalidData: {
      std::string m = e.message;
      auto at = m.rfind(" at line ");
      if (at != std::string::npos) m.resize(at);
      return "invalid data: " + m;
    }
    case StreamErrorKind::kInvalidInput:
      return "invalid input: " + e.message;
    case StreamErrorKind::kUnexpectedEof:
      return "unexpected eof";
    case StreamErrorKind::kWriteZero:
      return "write zero";
    case StreamErrorKind::kOther:
      break;
  }
  return "other: " + e.message;
}

template <class T>
std::string stream_outcome(const Result<T>& r) {
  if (r) return "ok";
  return stream_outcome(r.error());
}

// A MemoryStream that remembers the largest buffer a reader handed to read_some: what a reader
// had allocated for the bytes it was waiting for.
class ReadSizeProbe final : public ByteStream {
 public:
  explicit ReadSizeProbe(std::string input) : inner_(std::move(input)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    largest_ = std::max(largest_, buf.size());
    co_return co_await inner_.read_some(buf);
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    co_return co_await inner_.write_some(data);
  }
  asio::awaitable<Result<void>> flush() override { co_return co_await inner_.flush(); }
  std::size_t largest_read() const { return largest_; }
  std::size_t consumed() const { return inner_.consumed(); }

 private:
  MemoryStream inner_;
  std::size_t largest_ = 0;
};

inline std::string be32(std::uint32_t v) {
  std::string s;
  append_u32_be(s, v);
  return s;
}

}  // namespace tarnbeck::protocols::testing
