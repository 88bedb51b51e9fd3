// Sign-in, registration, endpoint status and share records: reading rules from their edge lists.
#include <gtest/gtest.h>

#include <string>

#include "core/base/base64.h"
#include "core/cloud/records/device_code.h"
#include "core/cloud/records/endpoint_registration.h"
#include "core/cloud/records/endpoint_status.h"
#include "core/cloud/records/records_test_support.h"
#include "core/cloud/records/share.h"
#include "core/codec/api_response.h"

namespace tarnbeck::cloud::testing {
namespace {

const Reader kCode = &outcome<DeviceCodeResponse>;
const Reader kPoll = &outcome<DeviceCodePollResponse>;
const Reader kReg = &outcome<DeviceCodeRegisterResponse>;
const Reader kRegEp = &outcome<RegisteredEndpoint>;
const Reader kAuthReg = &outcome<EndpointRegisterAuthenticatedResponse>;
const Reader kOauth = &outcome<OauthTokenResponse>;

TEST(DeviceCodeRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string code = R"("deviceCode":"d","userCode":"u","verificationUrl":"v")";
  run_cases({
      {kCode, "{" + code + R"(,"expiresIn":4294967295})",
       R"(DeviceCodeResponse { device_code: "d", user_code: "u", verification_url: "v", expires_in: 4294967295 })"},
      {kCode, "{" + code + R"(,"expiresIn":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kCode, "{" + code + R"(,"expiresIn":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {kCode, "{" + code + R"(,"expiresIn":600.0})",
       "error: invalid type: floating point `600.0`, expected u32"},
      {kCode, "{" + code + R"(,"expiresIn":"600"})",
       R"(error: invalid type: string "600", expected u32)"},
      {kCode, "{" + code + "}", "error: missing field `expiresIn`"},
      {kCode, R"({"userCode":"u","verificationUrl":"v","expiresIn":1})",
       "error: missing field `deviceCode`"},
      {kCode, R"({"deviceCode":null,"userCode":"u","verificationUrl":"v","expiresIn":1})",
       "error: invalid type: null, expected a string"},
      {kCode, R"(["d","u","v",1])", "ok"},
      {kCode, R"(["d","u","v"])",
       "error: invalid length 3, expected struct DeviceCodeResponse with 4 elements"},
      {kCode, "5", "error: invalid type: integer `5`, expected struct DeviceCodeResponse"},
      // Poll answer.
      {kPoll, R"({"status":"pending"})",
       R"(DeviceCodePollResponse { status: "pending", token: None })"},
      {kPoll, R"({"status":"approved","token":null,"x":{"y":[1]}})",
       R"(DeviceCodePollResponse { status: "approved", token: None })"},
      {kPoll, R"({"token":"t"})", "error: missing field `status`"},
      {kPoll, R"({"status":"a","status":"a"})", "error: duplicate field `status`"},
      {kPoll, R"(["approved",null])",
       R"(DeviceCodePollResponse { status: "approved", token: None })"},
      {kPoll, R"(["approved"])",
       "error: invalid length 1, expected struct DeviceCodePollResponse with 2 elements"},
      // Registration answer.
      {kReg, R"({"status":"x"})",
       R"(DeviceCodeRegisterResponse { status: "x", endpoint: None, endpoint_token: None, reused: false, user_id: None, email: None, org_id: None, org_name: None })"},
      {kReg, R"({"status":"x","reused":null})", "error: invalid type: null, expected a boolean"},
      {kReg, R"({"status":"x","reused":"true"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {kReg, R"({"status":"x","reused":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {kReg, R"({"status":5})", "error: invalid type: integer `5`, expected a string"},
      {kReg, R"(["x",null])", "ok"},
      {kReg, R"(["x"])",
       "error: invalid length 1, expected struct DeviceCodeRegisterResponse with 8 elements"},
      {kReg, R"(["x",{"id":"i","name":"n","type":"t","status":"s"},"tok",true])", "ok"},
      {kReg, R"({"status":"approved","endpoint":{"id":"i","name":"n","type":"t"}})",
       "error: missing field `status`"},
      {kReg, "[]",
       "error: invalid length 0, expected struct DeviceCodeRegisterResponse with 8 elements"},
      {kReg, "true",
       "error: invalid type: boolean `true`, expected struct DeviceCodeRegisterResponse"},
  });
}

TEST(DeviceCodeRecordsTest, ApprovalIsTheExactWord) {
  for (const char* s : {"Approved", "APPROVED", "", "approved "}) {
    EXPECT_FALSE((DeviceCodePollResponse{s, std::nullopt}.approved())) << s;
    DeviceCodeRegisterResponse r;
    r.status = s;
    EXPECT_FALSE(r.approved()) << s;
  }
  EXPECT_TRUE((DeviceCodePollResponse{"approved", std::nullopt}.approved()));
}

// The credentials these answers carry never show in their debug forms; the record read keeps
// every byte of them.
TEST(DeviceCodeRecordsTest, DebugFormsHideCredentials) {
  auto poll = codec::read<DeviceCodePollResponse>(R"({"status":"approved","token":"SECRETTOK"})");
  auto reg = codec::read<DeviceCodeRegisterResponse>(
      R"({"status":"approved","endpointToken":"SECRETEP","userId":"u"})");
  auto auth = codec::read<EndpointRegisterAuthenticatedResponse>(
      R"({"endpoint":{"id":"i","name":"n","type":"t","status":"s"},"endpointToken":"SECRETAUTH"})");
  ASSERT_TRUE(poll && reg && auth);
  EXPECT_EQ(poll->token, "SECRETTOK");
  EXPECT_EQ(codec::debug(*poll),
            R"(DeviceCodePollResponse { status: "approved", token: Some(<redacted>) })");
  for (const std::string& text : {codec::debug(*reg), codec::debug(*auth),
                                  codec::debug_pretty(*poll), codec::debug_pretty(*reg)}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

TEST(RegistrationRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string ep = R"({"id":"i","name":"n","type":"t","status":"s"})";
  const std::string ep_dbg =
      R"(RegisteredEndpoint { id: "i", name: "n", endpoint_type: "t", status: "s" })";
  run_cases({
      {kRegEp, ep, ep_dbg},
      {kRegEp, R"({"id":"i","name":"n","endpoint_type":"t","status":"s"})", ep_dbg},
      {kRegEp, R"({"id":"i","type":"t","name":"n","endpoint_type":"t","status":"s"})",
       "error: duplicate field `endpoint_type`"},
      {kRegEp, R"({"endpoint_type":"t","type":"t"})", "error: duplicate field `endpoint_type`"},
      {kRegEp, R"({"id":"i","name":"n","status":"s"})", "error: missing field `endpoint_type`"},
      {kRegEp, R"({"id":"i","name":"n","type":"t","status":"s","x":{"a":[1,{}]},"y":[[]]})",
       ep_dbg},
      {kRegEp, R"(["i","n","t","s"])", ep_dbg},
      {kRegEp, R"(["i","n","t"])",
       "error: invalid length 3, expected struct RegisteredEndpoint with 4 elements"},
      {kRegEp, R"({"id":"i","name":5,"type":"t","status":"s"})",
       "error: invalid type: integer `5`, expected a string"},
      {kAuthReg, R"({"endpoint":)" + ep + "}",
       "EndpointRegisterAuthenticatedResponse { endpoint: " + ep_dbg +
           ", endpoint_token: None, reused: false }"},
      {kAuthReg, R"({"endpoint":)" + ep + R"(,"endpointToken":null})", "ok"},
      {kAuthReg, R"({"endpoint":)" + ep + R"(,"reused":null})",
       "error: invalid type: null, expected a boolean"},
      {kAuthReg, R"({"endpoint":null})",
       "error: invalid type: null, expected struct RegisteredEndpoint"},
      {kAuthReg, R"({"endpoint":{"id":"i","name":"n","type":"t"}})",
       "error: missing field `status`"},
      {kAuthReg, R"({"reused":true})", "error: missing field `endpoint`"},
      {kAuthReg, "[" + ep + "]", "ok"},
      {kAuthReg, "[]",
       "error: invalid length 0, expected struct EndpointRegisterAuthenticatedResponse with 3 "
       "elements"},
      {kOauth, R"({"userId":"u"})", "error: missing field `email`"},
      {kOauth, R"({"email":"e"})", "error: missing field `userId`"},
      {kOauth, R"(["u"])",
       "error: invalid length 1, expected struct OauthTokenResponse with 2 elements"},
      {kOauth, R"({"userId":"u","email":"e"})",
       R"(OauthTokenResponse { user_id: "u", email: "e" })"},
  });
}

const Reader kStatus = &outcome<EndpointStatusResponse>;
const Reader kHbEp = &outcome<HeartbeatEndpointState>;
const Reader kSpeed = &outcome<HeartbeatSpeedPolicy>;
const Reader kHint = &outcome<UpdateHint>;
const Reader kSummary = &outcome<EndpointSummary>;

TEST(EndpointStatusRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string endpoint =
      R"({"id":"e","userId":"u","name":"n","type":"t","status":"online","createdAt":"c"})";
  run_cases({
      {kStatus, R"({"endpoint":)" + endpoint + R"(,"shares":[],"shouldShowOnboarding":false})",
       "ok"},
      {kStatus, R"({"endpoint":)" + endpoint + R"(,"shares":[]})",
       "error: missing field `shouldShowOnboarding`"},
      {kStatus, R"({"endpoint":)" + endpoint + R"(,"shares":null,"shouldShowOnboarding":true})",
       "error: invalid type: null, expected a sequence"},
      {kStatus, R"({"endpoint":null,"shares":[],"shouldShowOnboarding":true})",
       "error: invalid type: null, expected struct Endpoint"},
      {kStatus, "[" + endpoint + ",[]]",
       "error: invalid length 2, expected struct EndpointStatusResponse with 3 elements"},
      {kHbEp, R"({"id":"i","name":"n","endpoint_type":"t","status":"s"})",
       "error: missing field `type`"},
      {kHbEp, R"({"id":"i","type":"t","status":"s"})", "error: missing field `name`"},
      {kHbEp, R"(["i","n","t"])",
       "error: invalid length 3, expected struct HeartbeatEndpointState with 4 elements"},
      {kSummary, R"({"id":"i","name":"n","endpoint_type":"t","status":"s"})",
       "error: missing field `type`"},
      {kSummary, R"(["i","n","t"])",
       "error: invalid length 3, expected struct EndpointSummary with 4 elements"},
      {kSpeed, "{}", "HeartbeatSpeedPolicy { max_bytes_per_sec: None, tier: None }"},
      {kSpeed, "[]", "HeartbeatSpeedPolicy { max_bytes_per_sec: None, tier: None }"},
      {kSpeed, "[7]", "HeartbeatSpeedPolicy { max_bytes_per_sec: Some(7), tier: None }"},
      {kSpeed, R"({"maxBytesPerSec":0,"tier":"free"})",
       R"(HeartbeatSpeedPolicy { max_bytes_per_sec: Some(0), tier: Some("free") })"},
      {kSpeed, R"({"maxBytesPerSec":-1})", "error: invalid value: integer `-1`, expected u64"},
      {kSpeed, R"({"maxBytesPerSec":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {kSpeed, R"({"maxBytesPerSec":"5"})", R"(error: invalid type: string "5", expected u64)"},
      {kSpeed, "5", "error: invalid type: integer `5`, expected struct HeartbeatSpeedPolicy"},
      {kHint, R"({"build":"b"})", "error: missing field `manifestUrl`"},
      {kHint, R"(["b"])", "error: invalid length 1, expected struct UpdateHint with 2 elements"},
  });
}

const Reader kShare = &outcome<Share>;
const Reader kShareEp = &outcome<ShareWithEndpoint>;

TEST(ShareRecordsTest, ReadsOrRefusesEachDocument) {
  const std::string head = R"("id":"s","endpointId":"e","userId":"u","name":"n","localPath":"/p")";
  const std::string tail = R"("status":"active","createdAt":"c")";
  const std::string minimal = "{" + head + "," + tail + "}";
  run_cases({
      {kShare, minimal,
       R"(Share { id: "s", endpoint_id: "e", user_id: "u", name: "n", local_path: "/p", total_bytes: None, used_bytes: None, status: "active", is_default: false, last_synced_at: None, created_at: "c" })"},
      {kShare, "{" + head + R"(,"totalBytes":null,"usedBytes":-1,)" + tail + "}", "ok"},
      {kShare, "{" + head + R"(,"usedBytes":9223372036854775808,)" + tail + "}",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {kShare, "{" + head + R"(,"usedBytes":1.5,)" + tail + "}",
       "error: invalid type: floating point `1.5`, expected i64"},
      {kShare, "{" + head + R"(,"usedBytes":1e3,)" + tail + "}",
       "error: invalid type: floating point `1000.0`, expected i64"},
      {kShare, "{" + head + R"(,"usedBytes":"5",)" + tail + "}",
       R"(error: invalid type: string "5", expected i64)"},
      {kShare, "{" + head + R"(,"isDefault":null,)" + tail + "}",
       "error: invalid type: null, expected a boolean"},
      {kShare, "{" + head + R"(,"createdAt":"c"})", "error: missing field `status`"},
      {kShare, R"({"id":"s","userId":"u","name":"n","localPath":"/p","createdAt":"c"})",
       "error: missing field `endpointId`"},
      {kShare, "{}", "error: missing field `id`"},
      {kShare, "{" + head + R"(,"name":"m",)" + tail + "}", "error: duplicate field `name`"},
      {kShare, "{" + head + R"(,"extra":[1],)" + tail + "}", "ok"},
      {kShare, R"(["s","e","u","n","/p",null,null,"a",true,null,"c"])", "ok"},
      {kShare, R"(["s","e","u","n","/p",null,null,"a",true,null])",
       "error: invalid length 10, expected struct Share with 11 elements"},
      {kShareEp, minimal, "ok"},
      {kShareEp, "{" + head + R"(,"endpoint":null,)" + tail + "}", "ok"},
      {kShareEp,
       "{" + head + R"(,"endpoint":{"id":"e","name":"n","type":"t","status":"s"},)" + tail + "}",
       "ok"},
      {kShareEp, "{" + head + R"(,"endpoint":null,"endpoint":null,)" + tail + "}",
       "error: duplicate field `endpoint`"},
      {kShareEp, "{" + head + R"(,"status":"active"})", "error: missing field `createdAt`"},
      {kShareEp, R"(["s","e","u","n","/p",null,null,"a",true,null,"c"])",
       "error: invalid type: sequence, expected struct ShareWithEndpoint"},
  });
}

TEST(ShareRecordsTest, ShareWithEndpointKeepsBothParts) {
  auto r = codec::read<ShareWithEndpoint>(
      R"({"endpoint":{"id":"e","name":"box","type":"nas","status":"online"},"id":"s",)"
      R"("endpointId":"e","userId":"u","name":"n","localPath":"/p","isDefault":true,)"
      R"("status":"active","createdAt":"c"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->share.is_default);
  ASSERT_TRUE(r->endpoint.has_value());
  EXPECT_EQ(r->endpoint->name, "box");
}

TEST(ShareRecordsTest, ListAnswerFailsAsAWhole) {
  const std::string ok_share =
      R"({"id":"s","endpointId":"e","userId":"u","name":"n","localPath":"/p","status":"a","createdAt":"c"})";
  const std::string bad_share =
      R"({"endpointId":"e","userId":"u","name":"n","localPath":"/p","status":"a","createdAt":"c"})";
  auto r = codec::deserialize_api_response<std::vector<Share>>(
      R"({"success":true,"data":[)" + ok_share + "," + bad_share + "," + ok_share + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(strip_position(r.error().message), "missing field `id`");
}

TEST(OauthCallbackParamsTest, ReadsTheQuery) {
  struct QueryCase {
    std::string query;
    std::optional<std::string> code, state, error;
  };
  const QueryCase cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"code=abc&state=xyz&extra=1", "abc", "xyz", std::nullopt},
      {"code=a%2Fb&state=x+y", "a/b", "x y", std::nullopt},
      {"error", std::nullopt, std::nullopt, ""},
      {"code=&&state=s&", "", "s", std::nullopt},
      {"code=%zz%4", "%zz%4", std::nullopt, std::nullopt},
      {"code=%FF", "\xEF\xBF\xBD", std::nullopt, std::nullopt},
      // One U+FFFD for each maximal invalid subpart, not for each byte.
      {"error=%E2%82x", std::nullopt, std::nullopt, "\xEF\xBF\xBDx"},
      {"state=a%F0%9F%98", std::nullopt, "a\xEF\xBF\xBD", std::nullopt},
      {"code=%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt, std::nullopt},
      {"Code=x&co%64e=y", "y", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_oauth_callback_params(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->code, c.code) << c.query;
    EXPECT_EQ(r->state, c.state) << c.query;
    EXPECT_EQ(r->error, c.error) << c.query;
  }
  auto dup = read_oauth_callback_params("state=a&code=c&state=a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `state`");
}

std::string token_with(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload) + ".c2ln";
}

TEST(IdentityClaimsTest, ReadsSubAndEmailOnlyFromAWellFormedToken) {
  auto claims = [](std::optional<std::string> token) {
    return identity_claims_from_poll_answer(DeviceCodePollResponse{"approved", std::move(token)});
  };
  auto full = claims(token_with(R"({"sub":"user-1","email":"a@b.c","exp":5})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (UnverifiedIdentityClaims{"user-1", "a@b.c"}));
  auto partial = claims(token_with(R"({"sub":7,"email":"a@b.c"})"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (UnverifiedIdentityClaims{"", "a@b.c"}));
  EXPECT_FALSE(claims(std::nullopt).has_value());
  EXPECT_FALSE(claims(token_with("[1]")).has_value());
  EXPECT_FALSE(claims(token_with("not json")).has_value());
  EXPECT_FALSE(claims("a.b").has_value());
  EXPECT_FALSE(claims(token_with("{}") + ".x").has_value());
  EXPECT_FALSE(claims("a.!!.c").has_value());
  // A pending answer yields nothing, whatever its token says.
  EXPECT_FALSE(identity_claims_from_poll_answer(
                   DeviceCodePollResponse{"pending", token_with(R"({"sub":"x"})")})
                   .has_value());
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
