/*
 * Pins the exact bytes that get signed: first the canonical JSON text, then the payloads built for
 * tasks, grants, requests and key rotation. Expected texts are either written out here or taken
 * from the interop fixture, whose inputs and results sit side by side. A changed byte in these
 * texts would make signatures from other signers fail, so a failing case points at the writer and
 * not at the expected text.
 */
#include "core/crypto/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/crypto/epk_payloads.h"
#include "core/crypto/interop_fixture.h"

namespace tarnbeck::crypto {
namespace {

using nlohmann::json;
using testing::interop;

TEST(CanonicalJsonTest, WritesTheDocumentedForm) {
  json v = json::object();
  // The members go in as b, a and must come out as a, b. In the raw string below, \n is a
  // backslash and a letter, the escaped form of the real line feed in the value.
  v["b"] = 1;
  v["a"] = json::array({true, nullptr, "x\ny"});
  EXPECT_EQ(canonical_json(v), R"({"a":[true,null,"x\ny"],"b":1})");

  struct Case {
    json value;
    std::string text;
  };
  // The float cases sit on both sides of the switch to scientific form: 1e15 has exponent 15 and
  // becomes "1", fifteen zeros and ".0", while 1e16 has exponent 16 and becomes "1e+16". The
  // strings with control characters are given a length where a NUL would otherwise end them. In
  // the last case the names sort by byte: Z (5A), _ (5F), a (61), then é, whose first UTF-8 byte
  // is C3.
  const Case cases[] = {
      {json(-42), "-42"},
      {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(0.5), "0.5"},
      {json(0.1), "0.1"},
      {json(1e300), "1e+300"},
      // Floats keep a fraction digit, so 3.0 and the integer 3 sign differently; plain form
      // from the fifth place after the point up to 16 digits before it.
      {json(3.0), "3.0"},
      {json(-2.0), "-2.0"},
      {json(0.0), "0.0"},
      {json(-0.0), "-0.0"},
      {json::parse("-0.0"), "-0.0"},
      {json(123.25), "123.25"},
      {json(1e15), "1000000000000000.0"},
      {json(1e16), "1e+16"},
      {json(1.5e16), "1.5e+16"},
      {json(0.00001), "0.00001"},
      {json(0.000012), "0.000012"},
      {json(1e-6), "1e-6"},
      {json(-2.5e-7), "-2.5e-7"},
      {json::parse("3"), "3"},
      {json::parse("3.0"), "3.0"},
      {json(false), "false"},
      {json("q\"b\\s/é"), "\"q\\\"b\\\\s/é\""},
      {json(std::string("\x08\x09\x0a\x0c\x0d\x01\x1f", 7)), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {json(std::string("\0\x7f", 2)), std::string("\"\\u0000\x7f\"")},  // DEL stays raw
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json::parse(R"({"Z":1,"a":2,"é":3,"_":4})"), R"({"Z":1,"_":4,"a":2,"é":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.value), c.text) << c.text;
}

TEST(CanonicalJsonTest, FloatsReadBackExactly) {
  // Includes the smallest subnormal and the largest finite double, the two ends of the range.
  for (double d : {0.1, 1.0 / 3, 123456.789e-20, 5e-324, 1.7976931348623157e308, -0.0}) {
    const std::string text = canonical_json(json(d));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(d)) << text;
  }
}

TEST(EpkPayloadsTest, TaskAndGrantPayloadsMatchIndependentSigners) {
  const auto& fx = interop();
  const json& view_json = fx["task"]["view"];
  EpkTaskView view{static_cast<std::uint8_t>(view_json["version"].get<int>()),
                   view_json["orgId"],
                   view_json["kind"],
                   view_json["taskId"],
                   view_json["revision"],
                   view_json["scope"]};
  EXPECT_EQ(epk_task_payload(view), fx["task"]["payload"]);
  EXPECT_EQ(epk_payload_hash(view), fx["task"]["payload_hash"]);

  const json& g = fx["grant"];
  EpkDelegationGrantV1 grant{
      1,
      g["orgId"],
      g["grantId"],
      g["agentPublicKey"],
      EpkGrantScopeV1{g["scope"]["kinds"],
                      g["scope"]["endpointIds"].get<std::vector<std::string>>(), std::nullopt},
      g["notBefore"],
      g["expiresAt"],
      g["label"],
      g["signature"]};
  EXPECT_EQ(epk_grant_payload(grant), fx["grant_payload"]);

  const json& r = fx["request"];
  EXPECT_EQ(
      epk_request_payload(r["endpoint_id"].get<std::string>(), r["protocol"].get<std::string>(),
                          r["body"], r["ts"], r["nonce"].get<std::string>()),
      r["payload"]);
}

TEST(EpkPayloadsTest, PayloadLayouts) {
  EpkTaskView view{1, "org", "sync", "t1", 7, json::object()};
  EXPECT_EQ(epk_task_payload(view),
            "tarnbeck-epk-task-v1\n"
            R"({"kind":"sync","orgId":"org","revision":7,"scope":{},"taskId":"t1","version":1})");
  // Both absent lists must appear as null instead of being left out, and the signature "sig" must
  // not appear in the payload, as it cannot cover itself.
  EpkDelegationGrantV1 grant{
      1, "o", "g", "K", EpkGrantScopeV1{{"browse"}, std::nullopt, std::nullopt}, 1, 2, "l", "sig"};
  EXPECT_EQ(
      epk_grant_payload(grant),
      "tarnbeck-epk-grant-v1\n"
      R"({"agentPublicKey":"K","expiresAt":2,"grantId":"g","label":"l","notBefore":1,)"
      R"("orgId":"o","scope":{"endpointIds":null,"kinds":["browse"],"shareIds":null},"version":1})");
  // The parts are joined by line feeds with none at the end, and the nonce keeps its mixed case.
  EXPECT_EQ(epk_request_payload("ep", "/p", json::object(), 12, "AbCd"),
            "tarnbeck-epk-request-v2\nep\n/p\n{}\n12\nAbCd");
  EXPECT_EQ(epk_rotation_payload("KEY=", 99), "epk-rotate\nKEY=\n99");
}

}  // namespace
}  // namespace tarnbeck::crypto
