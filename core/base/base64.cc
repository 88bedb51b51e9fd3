/*
 * Turns bytes into Base64 text and back, for the standard alphabet with padding and the URL
 * alphabet without. One encoder and one decoder serve both forms, each public function passing its
 * own alphabet or the reverse table built from it at compile time. The standard decoder checks the
 * length and strips the padding first, so the shared loop treats any "=" it still meets as an
 * error.
 */
#include "core/base/base64.h"

#include <fmt/format.h>

#include <array>

namespace tarnbeck {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // Zero is a valid digit value ("A"), so characters outside the alphabet are marked -1 instead.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(ByteSpan in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One leftover byte fills two characters; the second carries its low 2 bits followed by four
  // zero bits, which the decoder insists on.
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes |text| that holds no padding; |text.size() % 4| must not be 1.
Result<Bytes> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table,
                              std::size_t offset_base) {
  if (text.size() % 4 == 1) return Error(Errc::kInvalidInput, "invalid base64 length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') return Error(Errc::kInvalidInput, "invalid base64 padding");
      return Error(Errc::kInvalidInput,
                   fmt::format("invalid base64 character at offset {}", offset_base + i));
    }
    // At most 12 bits are ever pending, so the mask drops only bits already written out and keeps
    // the shift from overflowing.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // 2 or 4 bits remain after a partial group; they must be zero for the text to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QQ" gives 16, 16: acc is 1040, byte 65 comes out and the low 4 bits are 0. "QR" leaves 1
    // there and is refused.
    return Error(Errc::kInvalidInput, "non-canonical base64: trailing bits are not zero");
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteSpan bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(ByteSpan bytes) { return encode(bytes, kUrl, false); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error(Errc::kInvalidInput, "invalid base64 length");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    // The length is a nonzero multiple of four here, so this index is in range. A third "=" stays
    // in the body and fails in the decoder.
    if (text[text.size() - 2] == '=') pad = 2;
  }
  std::string_view body = text.substr(0, text.size() - pad);
  // With the padding stripped, a group of one character (4n+1) would mean three "=".
  if (body.size() % 4 == 1) return Error(Errc::kInvalidInput, "invalid base64 padding");
  return decode_unpadded(body, kStdTable, 0);
}

Result<Bytes> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlTable, 0);
}

}  // namespace tarnbeck
