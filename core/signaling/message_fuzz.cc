// Fuzzes the reader of signaling frames: every input reads or yields an error; what reads writes
// back to text that reads as the same message; neither the error text nor the debug form of a
// message shows a presigned-URL credential or a content key that the input held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/signaling/message.h"

namespace {

using tarnbeck::signaling::parse_signaling_message;
using tarnbeck::signaling::signaling_message_debug;
using tarnbeck::signaling::signaling_message_to_text;

bool shows_credential(std::string_view text) {
  return text.find("X-Amz-Signature=") != std::string_view::npos &&
         text.find("X-Amz-Signature=<redacted>") == std::string_view::npos &&
         text.find("?<redacted>") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parse_signaling_message(text);
  if (!message) {
    if (shows_credential(message.error().message)) std::abort();
    return 0;
  }
  std::string again = signaling_message_to_text(*message);
  auto back = parse_signaling_message(again);
  if (!back || signaling_message_to_text(*back) != again) std::abort();
  std::string debug = signaling_message_debug(*message);
  if (shows_credential(debug)) std::abort();
  if (auto* task = std::get_if<tarnbeck::signaling::msg::ShareLinkTask>(&*message)) {
    const auto& key = task->task.encryption_key;
    if (key && key->size() >= 8 && debug.find(*key) != std::string::npos) std::abort();
  }
  return 0;
}
