/*
 * Vets ids before they enter a request line and narrows 64-bit counts to 32 bits. encode_path_id
 * makes every refusal first and only then hands the id to percent_encode_component, which cannot
 * fail. That order matters: once "/" had become "%2F", no check would find it. checked_chunk_count
 * does the division and leaves the range check to checked_count.
 */
#include "core/cloud/path_ids.h"

#include <fmt/format.h>

#include <limits>

namespace tarnbeck::cloud {

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast keeps bytes from 0x80 up positive where char is signed; a negative value would
    // index outside kHex. Byte 0xC3 gives 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

ApiResult<std::string> encode_path_id(std::string_view what, std::string_view id) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(ApiError::api(fmt::format("invalid {}: {}", what, why)));
  };
  if (id.empty()) return refuse("empty");
  // A "." segment is dropped on the way (the HTTP client and servers remove dot segments), so
  // the request would name the collection instead of one of its members.
  if (id == ".") return refuse("is \".\"");
  // Matches anywhere in the id, so "a..b" is refused too, while "a.b" passes.
  if (id.find("..") != std::string_view::npos) return refuse("contains \"..\"");
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '?' || c == '#' || c == '%') {
      return refuse(fmt::format("contains \"{}\"", ch));
    }
    if (c < 0x20 || c == 0x7f || c == ' ')
      return refuse("contains white space or a control character");
  }
  // Non-ASCII white space (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000) is refused too.
  static constexpr std::string_view kWideSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                     "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view s : kWideSpaces) {
    if (id.find(s) != std::string_view::npos) {
      return refuse("contains white space or a control character");
    }
  }
  // Covers U+2000..U+200A, which are E2 80 80 to E2 80 8A in UTF-8. Writing i + 2 < size, not i <
  // size - 2, keeps ids shorter than three bytes from wrapping the unsigned subtraction.
  for (std::size_t i = 0; i + 2 < id.size(); ++i) {
    if (id[i] == '\xE2' && id[i + 1] == '\x80' && static_cast<unsigned char>(id[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(id[i + 2]) <= 0x8A) {
      return refuse("contains white space or a control character");
    }
  }
  return percent_encode_component(id);
}

std::expected<std::uint32_t, std::string> checked_chunk_count(std::uint64_t file_size,
                                                              std::uint64_t chunk_size) {
  if (chunk_size == 0) return std::unexpected(std::string("chunk size must not be zero"));
  // Rounds up without adding chunk_size - 1 first, a sum that could overflow. 10 bytes in chunks
  // of 4 give 2 + 1 = 3; 8 bytes give 2.
  std::uint64_t count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  return checked_count("chunk count", count);
}

std::expected<std::uint32_t, std::string> checked_count(std::string_view what,
                                                        std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} {} does not fit in 32 bits", what, count));
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace tarnbeck::cloud
