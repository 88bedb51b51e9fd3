// Helpers of the protocol tests: outcomes of pure readers as one comparable text, and frame
// reading through a MemoryStream.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/protocols/memory_stream.h"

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

inline std::string be32(std::uint32_t v) {
  std::string s;
  append_u32_be(s, v);
  return s;
}

}  // namespace tarnbeck::protocols::testing
