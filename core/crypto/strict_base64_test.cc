#include "core/crypto/strict_base64.h"

#include <gtest/gtest.h>

namespace tarnbeck::crypto {
namespace {

TEST(StrictBase64Test, RoundTripsAllLengths) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 97 + n);
    const std::string text = encode_base64(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), data) << n;
  }
  EXPECT_EQ(encode_base64(as_bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(as_bytes("fo")), "Zm8=");
}

TEST(StrictBase64Test, RefusesNonCanonicalText) {
  const char* bad[] = {
      "Zm8",       // missing padding
      "Zm9=",      // non-zero trailing bits
      "Zg==x",     // trailing character
      "Zh==",      // non-zero trailing bits with two pad characters
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Z===",      // too much padding
      "====",      // padding only
      "Zm=v",      // padding inside
      "Zm8=Zm8=",  // padding before the end
      "Zm 8",      // whitespace
  };
  for (const char* t : bad) EXPECT_FALSE(decode_base64(t)) << t;
  EXPECT_TRUE(decode_base64(""));
  EXPECT_FALSE(decode_base64_key32(encode_base64(Bytes(31))));
  EXPECT_FALSE(decode_base64_key32(encode_base64(Bytes(33))));
  EXPECT_TRUE(decode_base64_key32(encode_base64(Bytes(32))));
}

}  // namespace
}  // namespace tarnbeck::crypto
