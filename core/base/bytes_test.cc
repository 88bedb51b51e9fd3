#include "core/base/bytes.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/hex.h"

namespace tarnbeck {
namespace {

TEST(BytesTest, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(std::string_view("secret"), std::string_view("secret")));
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secreT")));
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secret2")));
  EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
  EXPECT_EQ(to_string(as_bytes("a\0b")), std::string("a\0b", 1));  // literal ends at the NUL
}

TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = hex_decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_EQ(*hex_decode("ABcd"), (Bytes{0xab, 0xcd}));
}

TEST(HexTest, RefusesMalformedText) {
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "0\n"}) {
    auto r = hex_decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Errc::kInvalidInput);
  }
  EXPECT_EQ(hex_decode("00zz").error().message, "invalid hex digit at offset 2");
}

struct Vector {
  std::string_view plain;
  std::string_view std_text;
  std::string_view url_text;
};

// RFC 4648 section 10 vectors, with the unpadded url form beside them.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xfe", "+//+", "-__-"},
};

TEST(Base64Test, KnownVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.plain), v.std_text);
    EXPECT_EQ(base64url_encode(v.plain), v.url_text);
    auto a = base64_decode(v.std_text);
    ASSERT_TRUE(a) << v.std_text << ": " << a.error().message;
    EXPECT_EQ(to_string(*a), v.plain);
    auto b = base64url_decode(v.url_text);
    ASSERT_TRUE(b) << v.url_text;
    EXPECT_EQ(to_string(*b), v.plain);
  }
  Bytes key(32, 0x5a);
  EXPECT_EQ(base64_encode(key).size(), 44u);  // a 32-byte public key as shown to users
}

TEST(Base64Test, RefusesWhatLenientDecodersAccept) {
  const std::string_view bad_std[] = {
      "Zg",         // missing padding
      "Zg=",        // short padding
      "Zg===",      // surplus padding
      "Zh==",       // non-zero trailing bits (lenient decoders give "f")
      "Zm9=",       // non-zero trailing bits in a two-byte group
      "Zm9v\n",     // line break
      "Zm9v YmFy",  // blank inside
      " Zm9v",      // leading blank
      "Zm9vYmFy\r\n",
      "-__-",      // url-safe alphabet
      "Zg==Zg==",  // padding in the middle
      "Z===",      // a lone character in the last group
      "====",
      "Zm9v=",    // padding after a full group
      "Zm\x80v",  // byte outside ASCII
  };
  for (auto text : bad_std) {
    auto r = base64_decode(text);
    EXPECT_FALSE(r) << "accepted '" << text << "'";
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::kInvalidInput);
    }
  }
  const std::string_view bad_url[] = {"Zg==", "Zg=", "Zh", "Z", "Zm9vY", "+//+", "Zm9v\n", "Zm 9v"};
  for (auto text : bad_url) EXPECT_FALSE(base64url_decode(text)) << "accepted '" << text << "'";
}

}  // namespace
}  // namespace tarnbeck
