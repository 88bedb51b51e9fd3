#include "core/base/redact.h"

#include <gtest/gtest.h>

namespace tarnbeck {
namespace {

TEST(RedactTest, MaskSecretShowsAShortPrefixOfLongSecretsOnly) {
  EXPECT_EQ(mask_secret("abc_0123456789abcdefXYZ"), "abc_<redacted>");
  EXPECT_EQ(mask_secret("hunter2"), "<redacted>");
  EXPECT_EQ(mask_secret(""), "<redacted>");
}

TEST(RedactTest, UrlToken) {
  EXPECT_EQ(redact_url_token("wss://h/api/user-channel?token=abc123"),
            "wss://h/api/user-channel?token=<redacted>");
  EXPECT_EQ(redact_url_token("wss://h/ws?token=abc&v=2&token=x"),
            "wss://h/ws?token=<redacted>&v=2&token=x");
  EXPECT_EQ(redact_url_token("wss://h/ws?v=2"), "wss://h/ws?v=2");
  EXPECT_EQ(redact_url_token("wss://h/ws?token="), "wss://h/ws?token=<redacted>");
}

TEST(RedactTest, PresignedCredentials) {
  EXPECT_EQ(redact_presigned_credentials(
                "https://b.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F2024&"
                "X-Amz-Signature=deadbeef"),
            "https://b.example/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=<redacted>&"
            "X-Amz-Signature=<redacted>");
  EXPECT_EQ(redact_presigned_credentials(R"({"url":"https://b/k?X-Amz-Signature=ab\u0026x=1"})"),
            R"({"url":"https://b/k?X-Amz-Signature=<redacted>\u0026x=1"})");
  EXPECT_EQ(redact_presigned_credentials("no secrets"), "no secrets");
}

TEST(RedactTest, UrlQueries) {
  EXPECT_EQ(redact_url_queries("apply failed: GET https://b.example/o?X-Amz-Signature=ab  404 ?q"),
            "apply failed: GET https://b.example/o?<redacted>  404 ?q");
  EXPECT_EQ(redact_url_queries("see http://h/p and ftp://h/p?x=1\n"),
            "see http://h/p and ftp://h/p?x=1\n");
}

struct RedactCase {
  std::string_view in;
  std::string_view out;
};

TEST(RedactTest, RedactSecretsTable) {
  const RedactCase cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <redacted>"},
      {"authorization=bearer abc", "authorization=bearer <redacted>"},
      {"sent bearer  tok123 to cloud", "sent bearer  <redacted> to cloud"},
      {R"({"token": "ept_abc", "name": "pc"})", R"({"token": "<redacted>", "name": "pc"})"},
      {R"({"endpoint_token":"x\"y","n":1})", R"({"endpoint_token":"<redacted>","n":1})"},
      {R"({"refresh_token": null})", R"({"refresh_token": null})"},
      {"password=hunter2&user=bob", "password=<redacted>&user=bob"},
      {"X-Endpoint-Token: abcd1234", "X-Endpoint-Token: <redacted>"},
      {"client_secret = s3cr3t;", "client_secret = <redacted>;"},
      {"signing private_key: AAAA", "signing private_key: <redacted>"},
      {"public_key: AAAA", "public_key: AAAA"},
      {"token_count=5", "token_count=5"},
      {"Token rejected: retrying", "Token rejected: retrying"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt <redacted> end"},
      {"eyJonly.two", "eyJonly.two"},
      {"PUT https://bucket.example/a/b?X-Amz-Algorithm=A&X-Amz-Signature=ff done",
       "PUT https://bucket.example/a/b?<redacted> done"},
      {"GET https://cdn.example/f?sig=ab&se=2024\"", "GET https://cdn.example/f?<redacted>\""},
      {"GET https://example.com/search?q=files", "GET https://example.com/search?q=files"},
      {"-----BEGIN PRIVATE KEY-----\nMIIE\nabcd\n-----END PRIVATE KEY-----\nafter",
       "-----BEGIN PRIVATE KEY-----\n<redacted>\n-----END PRIVATE KEY-----\nafter"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHc", "-----BEGIN EC PRIVATE KEY-----\n<redacted>\n"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactTest, RedactSecretsIsIdempotent) {
  std::string once = redact_secrets("token=a Bearer b https://h/p?X-Amz-Signature=c password: d");
  EXPECT_EQ(once, "token=<redacted> Bearer <redacted> https://h/p?<redacted> password: <redacted>");
  EXPECT_EQ(redact_secrets(once), once);
}

}  // namespace
}  // namespace tarnbeck

namespace tarnbeck {
namespace {

TEST(RedactTest, PresignedSecurityToken) {
  EXPECT_EQ(redact_presigned_credentials(
                "https://b.example/k?X-Amz-Security-Token=FQoG%2Fabc&X-Amz-Date=20240101"),
            "https://b.example/k?X-Amz-Security-Token=<redacted>&X-Amz-Date=20240101");
}

TEST(RedactTest, JsonMemberTable) {
  const RedactCase cases[] = {
      // A string value, with escapes inside, in well-formed JSON.
      {R"({"encryptionKey":"k1\"x","n":1})", R"({"encryptionKey":"<redacted>","n":1})"},
      {R"({ "encryptionKey" : "k1" })", R"({ "encryptionKey" : "<redacted>" })"},
      // Every occurrence, nested ones too.
      {R"([{"encryptionKey":"a"},{"b":{"encryptionKey":"c"}}])",
       R"([{"encryptionKey":"<redacted>"},{"b":{"encryptionKey":"<redacted>"}}])"},
      // null stays; other kinds of value go whole.
      {R"({"encryptionKey":null,"x":2})", R"({"encryptionKey":null,"x":2})"},
      {R"({"encryptionKey":12345,"x":2})", R"({"encryptionKey":"<redacted>","x":2})"},
      {R"({"encryptionKey":[1,"]",3],"x":2})", R"({"encryptionKey":"<redacted>","x":2})"},
      {R"({"encryptionKey":{"a":"}"},"x":2})", R"({"encryptionKey":"<redacted>","x":2})"},
      // Text that is not JSON: cut off, unquoted name, escaped inside a string.
      {R"({"encryptionKey":"abcdef)", R"({"encryptionKey":"<redacted>")"},
      {R"({encryptionKey: "abc", x)", R"({encryptionKey: "<redacted>", x)"},
      {R"("{\"encryptionKey\":\"abc\"}")", R"("{\"encryptionKey\":"<redacted>"}")"},
      // Other names and the name as a value stay.
      {R"({"encryptionKeyId":"k","myencryptionKey":"k"})",
       R"({"encryptionKeyId":"k","myencryptionKey":"k"})"},
      {R"({"field":"encryptionKey","v":"k"})", R"({"field":"encryptionKey","v":"k"})"},
      {R"({"encryptionKey")", R"({"encryptionKey")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_json_member(c.in, "encryptionKey"), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarnbeck
