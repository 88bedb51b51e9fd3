/*
 * Converts between bytes and base58 text by treating the input as one large number. Both
 * directions keep the result least significant digit first, multiply it by the source base for
 * each input digit, add that digit, and reverse the result at the end. Leading zero bytes add
 * nothing to the number, so they are counted apart and stand as one leading '1' each.
 */
#include "core/peer/base58.h"

#include <array>

namespace tarnbeck::p2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_index() {
  std::array<std::int8_t, 128> idx{};
  for (auto& v : idx) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    idx[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return idx;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(ByteView in) {
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  // One byte needs log 256 / log 58, about 1.366 digits, so 138/100 is enough to avoid a
  // reallocation.
  digits.reserve(in.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < in.size(); ++i) {
    std::uint32_t carry = in[i];
    // For the bytes 1, 0 the digits are first {1}; then 1 * 256 = 256 leaves 24 and carries 4,
    // giving {24, 4}, written "5R".
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return Error(Errc::kInvalidInput, "empty base58 text");
  if (text.size() > max_chars) return Error(Errc::kInvalidInput, "base58 text too long");
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Base-256 bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size());
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The table has 128 entries, so the bound is tested before the lookup.
    const int value = c < 128 ? kIndex[c] : -1;
    if (value < 0) return Error(Errc::kInvalidInput, "invalid base58 character");
    std::uint32_t carry = static_cast<std::uint32_t>(value);
    for (auto& b : bytes) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace tarnbeck::p2p
