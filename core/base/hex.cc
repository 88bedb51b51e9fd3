/*
 * Converts bytes to hex text and back, high half of each byte first; decoding gives up at the
 * first bad digit and returns no partial bytes.
 */
#include "core/base/hex.h"

#include <fmt/format.h>

#include "core/base/ascii.h"

namespace tarnbeck {

std::string hex_encode(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // Checked first so that text[i + 1] stays in range; empty text passes and decodes to empty
  // Bytes.
  if (text.size() % 2 != 0) return Error(Errc::kInvalidInput, "odd number of hex digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The earlier bad digit is reported: "00zz" gives offset 2, "0g" gives 1.
      return Error(Errc::kInvalidInput,
                   fmt::format("invalid hex digit at offset {}", hi < 0 ? i : i + 1));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tarnbeck
