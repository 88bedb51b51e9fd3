#include "apps/endpoint/cli/executor/epk_sign.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_payloads.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

std::string seed_b64(std::size_t size = 32) { return base64_encode(std::string(size, '\x07')); }

std::string token_text(const json& doc, bool url_safe = true) {
  const std::string text = doc.dump();
  if (!url_safe) return base64_encode(text);
  std::string encoded = base64url_encode(text);
  return encoded;
}

const json kGrant = {{"grantId", "g-1"}, {"orgId", "org-1"}};

AutomationToken valid_token() {
  return *parse_automation_token(token_text({{"grant", kGrant}, {"agentSecretKey", seed_b64()}}));
}

bool verifies(const AutomationToken& token, std::string_view payload, const std::string& sig) {
  crypto::Ed25519SigningKey key(token.seed);
  auto verifier = crypto::Ed25519VerifyingKey::from_bytes(key.public_key());
  auto raw = base64_decode(sig);
  return verifier && raw && verifier->verify(as_bytes(payload), *raw);
}

TEST(EpkSignTest, TokenForms) {
  const json doc = {{"grant", kGrant}, {"agentSecretKey", seed_b64()}, {"other", 1}};
  const std::string url = token_text(doc);
  for (const std::string& text : {url, url + "==", "  \n" + url + "\n", token_text(doc, false)}) {
    auto token = parse_automation_token(text);
    ASSERT_TRUE(token) << text;
    EXPECT_EQ(token->grant, kGrant);
  }
  struct Row {
    std::string text;
    std::string message;
  };
  const Row rows[] = {
      {"%%%", "automation token is not valid base64"},
      {base64url_encode(std::string("not json")), "automation token payload is not valid JSON"},
      {token_text(json::array({1})), "automation token is missing the grant"},
      {token_text({{"grant", "g"}, {"agentSecretKey", seed_b64()}}),
       "automation token is missing the grant"},
      {token_text({{"grant", kGrant}, {"agentSecretKey", 5}}),
       "automation token is missing the agent secret key"},
      {token_text({{"grant", kGrant}, {"agentSecretKey", seed_b64(31)}}),
       "automation token agent secret key must be 32 bytes"},
      {token_text({{"grant", kGrant}, {"agentSecretKey", seed_b64(33)}}),
       "automation token agent secret key must be 32 bytes"},
      {token_text({{"grant", kGrant}, {"agentSecretKey", "-_-_"}}),
       "automation token agent secret key is not valid base64"},
  };
  for (const auto& row : rows) {
    auto token = parse_automation_token(row.text);
    ASSERT_FALSE(token) << row.text;
    const Error& e = token.error();
    EXPECT_EQ(e.context.empty() ? e.message : e.context.back(), row.message) << row.text;
  }
}

TEST(EpkSignTest, TaskAuthorisationCopiesSixMembersAndSignsTheirCanonicalText) {
  const AutomationToken token = valid_token();
  const json challenge = json::parse(
      R"({"version":1,"orgId":"o","kind":"transfer","taskId":"t","revision":3.0,
          "scope":{"z":1,"a":"line\nbreak"},"extra":true})");
  auto auth = sign_epk_task(token, challenge);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->size(), 8u);
  EXPECT_EQ(auth->begin().key(), "grant");
  EXPECT_FALSE(auth->contains("extra"));
  const std::string payload =
      "tarnbeck-epk-task-v1\n"
      // A float keeps its fraction digit: 3.0 and the integer 3 sign differently, as the
      // verifiers compute them.
      R"({"kind":"transfer","orgId":"o","revision":3.0,"scope":{"a":"line\nbreak","z":1},)"
      R"("taskId":"t","version":1})";
  const std::string signature = (*auth)["signature"];
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(verifies(token, payload, signature));

  EXPECT_EQ(sign_epk_task(token, json::array()).error().message,
            "TarnSignet task challenge must be a JSON object");
  EXPECT_EQ(sign_epk_task(token, json{{"orgId", "o"}}).error().message,
            "TarnSignet task challenge is missing 'version'");
}

TEST(EpkSignTest, RequestAuthorisation) {
  const AutomationToken token = valid_token();
  auto auth = sign_epk_request_at(token, "ep-1", "/tarnbeck/fileops/1.0.0", json::object(), 42,
                                  "0123456789abcdef");
  EXPECT_EQ(auth.dump().substr(0, 9), R"({"grant":)");
  EXPECT_EQ(auth["ts"], 42);
  const std::string payload =
      "tarnbeck-epk-request-v2\nep-1\n/tarnbeck/fileops/1.0.0\n{}\n42\n0123456789abcdef";
  EXPECT_EQ(std::count(payload.begin(), payload.end(), '\n'), 5);
  EXPECT_TRUE(verifies(token, payload, auth["signature"]));

  auto a = sign_epk_request(token, "e", "p", json::object());
  auto b = sign_epk_request(token, "e", "p", json::object());
  const std::string nonce = a["nonce"];
  EXPECT_NE(nonce, b["nonce"].get<std::string>());
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce[12], '4');
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(EpkSignTest, ChallengeMustMatchTheRequest) {
  const json challenge = json::parse(
      R"({"kind":"transfer","orgId":"org-1","scope":{"sourceEndpointId":"ep-a",
          "targetEndpointId":["ep-b"],"sourceShareId":"sh-1"}})");
  const std::vector<std::string> sent = {"ep-a", "ep-b", "sh-1", "docs/x"};
  struct Row {
    std::string name;
    json challenge;
    std::string path;
    std::vector<std::string> texts;
    bool ok;
  };
  json other_kind = challenge;
  other_kind["kind"] = "sync";
  json numeric_id = challenge;
  numeric_id["scope"]["shareId"] = 7;
  json other_org = challenge;
  other_org["orgId"] = "org-2";
  json no_org = challenge;
  no_org.erase("orgId");
  json no_ids = challenge;
  no_ids["scope"] = {{"direction", "upload"}};
  json direction = challenge;
  direction["scope"]["direction"] = "bidirectional";
  json role = challenge;
  role["scope"]["role"] = "sender";
  json staging = challenge;
  staging["kind"] = "share-link";
  std::vector<std::string> with_direction = sent;
  with_direction.push_back("bidirectional");
  const Row rows[] = {
      {"matches", challenge, "/api/transfers", sent, true},
      {"subpath and query", challenge, "/api/transfers/dispatch?x=1", sent, true},
      {"other kind", other_kind, "/api/transfers", sent, false},
      {"unknown path", challenge, "/api/widgets", sent, false},
      {"endpoint not sent", challenge, "/api/transfers", {"ep-a", "sh-1"}, false},
      {"share not sent", challenge, "/api/transfers", {"ep-a", "ep-b"}, false},
      {"id of another form", numeric_id, "/api/transfers", sent, false},
      {"another organisation than the token's", other_org, "/api/transfers", sent, false},
      {"no organisation", no_org, "/api/transfers", sent, false},
      {"scope naming no endpoint or share", no_ids, "/api/transfers", sent, false},
      {"direction the request asks for", direction, "/api/transfers", with_direction, true},
      {"direction the request does not ask for", direction, "/api/transfers", sent, false},
      {"role the request does not name", role, "/api/transfers", sent, false},
      {"share-link staging upload", staging, "/api/cloud-staging/st-1/dispatch-upload", sent, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check_task_challenge(row.challenge, row.path, row.texts, kGrant).has_value(), row.ok)
        << row.name;
  }
  EXPECT_EQ(task_kind_for_path("/api/sync/pairs"), "sync");
}

// A challenge that names the request's ids in swapped roles stands for the work the other way
// round: each side's id must be in its own role wherever the request tells the roles.
TEST(EpkSignTest, EachSideIdInItsRole) {
  const json body = json::parse(
      R"({"orgId":"org-1","sourceShareId":"sh-1","targetShareId":"sh-2",
          "options":[{"targetEndpointId":["ep-b"]}]})");
  std::vector<std::string> texts;
  collect_texts(body, texts);
  texts.insert(texts.end(), {"ep-a"});
  std::vector<PlacedId> placed;
  collect_placed_ids(body, placed);
  EXPECT_EQ(placed, (std::vector<PlacedId>{{"targetEndpointId", "ep-b"},
                                           {"sourceShareId", "sh-1"},
                                           {"targetShareId", "sh-2"}}));
  const auto scope = [](const char* text) {
    json challenge = {{"kind", "sync"}, {"orgId", "org-1"}};
    challenge["scope"] = json::parse(text);
    return challenge;
  };
  struct Row {
    const char* name;
    const char* scope;
    bool ok;
  };
  const Row rows[] = {
      {"each in its role",
       R"({"sourceShareId":"sh-1","targetShareId":"sh-2","targetEndpointId":"ep-b"})", true},
      {"shares swapped", R"({"sourceShareId":"sh-2","targetShareId":"sh-1"})", false},
      {"one share in the other's role", R"({"targetShareId":["sh-2","sh-1"]})", false},
      {"endpoint in the other side's role", R"({"sourceEndpointId":"ep-b"})", false},
      // The request tells no source endpoint: an id it names only as a text may fill it.
      {"role the request does not tell", R"({"sourceEndpointId":"ep-a"})", true},
      {"role-less members", R"({"endpointId":"ep-b","shareId":"sh-1"})", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(check_task_challenge(scope(row.scope), "/api/sync/pairs", texts, kGrant, placed)
                  .has_value(),
              row.ok)
        << row.name;
  }
  EXPECT_EQ(task_kind_for_path("/api/synced"), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::cli
