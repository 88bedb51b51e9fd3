#include "core/signaling/message.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/base/redact.h"

EP_CODEC_INSTANTIATE(tarnbeck::signaling::SignalingMessage)
EP_CODEC_INSTANTIATE(tarnbeck::signaling::ShareLinkUploadRequest)

namespace tarnbeck::signaling {
namespace {

constexpr std::string_view kAtLine = " at line ";

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Whether an error was found in the text itself (syntax, the kind's tag, trailing characters,
// nesting) rather than by a kind's record reader; only the former keep their position.
bool is_text_error(std::string_view message) {
  if (starts_with(message, "missing field `type`") ||
      starts_with(message, "duplicate field `type`")) {
    return true;
  }
  if (starts_with(message, "invalid type: ")) {
    return message.ends_with("expected variant identifier") ||
           message.ends_with("expected internally tagged enum SignalingMessage");
  }
  if (starts_with(message, "unknown variant ")) {
    // The kind's tag: the list of the 27 tags ends with the last one.
    return message.ends_with(", `ping`, `pong`, `error`");
  }
  return !(starts_with(message, "missing field ") || starts_with(message, "duplicate field ") ||
           starts_with(message, "invalid value: ") || starts_with(message, "invalid length "));
}

// Arrays and objects nest at most this deep, the message's own level included; this holds for
// members of every name, also those a kind's record does not know.
constexpr int kMaxDepth = 127;

// The offset of the bracket that opens a level beyond kMaxDepth (outside strings), or npos.
size_t too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string position_text(std::string_view text, size_t offset) {
  std::string_view head = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  size_t line_start = head.rfind('\n');
  size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return std::string(kAtLine) + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<SignalingMessage> parse_signaling_message(std::string_view text) {
  size_t deep = too_deep_at(text);
  // Too deep: whatever reading finds before that bracket comes first.
  auto read =
      codec::read<SignalingMessage>(deep == std::string_view::npos ? text : text.substr(0, deep));
  // A message that ends before that bracket is followed by trailing characters.
  if (read && deep != std::string_view::npos) read = codec::read<SignalingMessage>(text);
  if (read) return read;
  if (!read && deep != std::string_view::npos &&
      read.error().message.starts_with("EOF while parsing")) {
    return Error(Errc::kCorrupt, "recursion limit exceeded" + position_text(text, deep));
  }
  Error error = std::move(read).error();
  std::string message = std::move(error.message);
  auto at = message.rfind(kAtLine);
  if (at != std::string::npos && !is_text_error(std::string_view(message).substr(0, at))) {
    message.resize(at);
  }
  error.message = redact_secrets(message);
  return error;
}

void serialize_signaling_message(const SignalingMessage& message, std::string& out) {
  codec::append(out, message);
}

std::string signaling_message_to_text(const SignalingMessage& message) {
  std::string out;
  serialize_signaling_message(message, out);
  return out;
}

std::string signaling_message_debug(const SignalingMessage& message) {
  return codec::debug(message);
}

}  // namespace tarnbeck::signaling
