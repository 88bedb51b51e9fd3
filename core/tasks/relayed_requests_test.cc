// Relayed endpoint requests over real share folders: dispatch and answers with no key pinned,
// the key-pinning refusals with a key pinned, and the share handlers' confinement.
#include "core/tasks/relayed_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/crypto/epk_payloads.h"
#include "core/protocols/browse.h"
#include "core/protocols/serving/browse_handler.h"
#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace ev = signaling::events;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::OrgKey;
using testing::RecordingSender;
using testing::run_sync;
using testkit::run_sync;

void write_file(const fs::path& p, const std::string& text) {
  // Missing parents are made first, as std::ofstream does not create folders. The temporary stream
  // below closes at the end of its statement, so the file is complete when the function returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// nlohmann::json reads a list of pairs that start with a string as an object, so this is the full
// refusal; comparing with it also rules out extra members.
json refused(const std::string& text) { return {{"error", text}, {"success", false}}; }

// The id is always "r", which the log checks below search for, and there is no envelope unless a
// test adds one.
ev::EndpointRequest relayed(std::string protocol, json request) {
  return ev::EndpointRequest{"r", std::move(protocol), std::move(request), std::nullopt};
}

json browse_list(const std::string& path) {
  return {{"action", "list"}, {"shareId", "s1"}, {"path", path}};
}

// The object keys of |text| at its top level, in the order they are written.
std::vector<std::string> written_keys(const std::string& text) {
  std::vector<std::string> keys;
  // The keys are collected while parsing, because a parsed json object is sorted and would hide
  // the order in the text. Depth 1 is the outermost object: {"b":{"a":1},"c":2} gives b and c.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  json parsed = json::parse(text, cb);
  (void)parsed;
  return keys;
}

// Gives each test a share with two files, an empty folder and a symlink that leads to a folder
// beside the share, plus one pool and one recording sender. relay() builds a relay over these,
// with no key pinned unless a gate is passed. The files are real, since the confinement checks
// depend on how paths and links resolve.
class RelayedRequestsTest : public ::testing::Test {
 protected:
  RelayedRequestsTest() {
    write_file(share() / "b.txt", "bb");
    write_file(share() / "a.txt", "a");
    fs::create_directories(share() / "sub");
    write_file(dir_ / "outside" / "secret.txt", "secret");
    // The target lies outside the share but inside the temporary folder, so a handler that
    // followed the link would reach secret.txt and the tests could see it.
    fs::create_directory_symlink(dir_ / "outside", share() / "link");
    // The intake has a recorder of its own, so what it sends does not appear in sent_.
    shares_ = std::make_shared<HandlerShares>(
        std::make_shared<UnavailableShareLinkIntake>(std::make_shared<RecordingSender>()));
    run_sync(shares_->register_share_and_replay("s1", "Docs", share().string()));
  }

  fs::path share() const { return dir_ / "share"; }

  CloudRelay relay(EpkGateState gate = EpkGateState()) {
    CloudRelay::Parts parts;
    // Must equal the id used in sign(), because the signed payload includes it.
    parts.endpoint_id = "ep-1";
    parts.replies = sent_;
    parts.share_table = shares_;
    parts.pool = pool_;
    parts.gate = std::move(gate);
    // Paths in the temporary folder keep the test away from the configuration of the machine it
    // runs on.
    parts.share_management.config_path = dir_ / "config.toml";
    parts.share_management.machine_root = dir_ / "machine";
    parts.share_management.pool = pool_;
    return CloudRelay(std::move(parts));
  }

  // A gate with |key| pinned, its replay store beside a configuration file in the test folder.
  EpkGateState pinned_gate(const OrgKey& key) {
    EpkGateState gate(dir_ / "config.toml");
    run_sync(gate.update_epk_verifier(key.public_b64()));
    return gate;
  }

  // Builds an envelope that passes verification when |key| is the pinned one and |nonce| has the
  // right form and is unused. The signature comes last because its payload covers time and nonce
  // as well as protocol and request; changing one of them afterwards would invalidate it.
  static crypto::EpkAuthEnvelope sign(const OrgKey& key, const ev::EndpointRequest& r,
                                      std::string nonce) {
    crypto::EpkAuthEnvelope env;
    env.ts = static_cast<std::uint64_t>(crypto::now_millis());
    env.nonce = std::move(nonce);
    env.signature =
        key.sign(crypto::epk_request_payload("ep-1", r.protocol, r.request, env.ts, env.nonce));
    return env;
  }

  testkit::TempDir dir_;
  std::shared_ptr<HandlerShares> shares_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(1, 16);
  std::shared_ptr<RecordingSender> sent_ = std::make_shared<RecordingSender>();
};

TEST_F(RelayedRequestsTest, RefusalsWithoutAKeyPinned) {
  struct Case {
    std::string protocol;
    json request;
    std::string error_prefix;
  };
  // A trailing slash and upper case must count as unknown, so the protocol match is exact. The
  // last three have a known protocol and a body its parser rejects: a missing action, an unknown
  // operation and again a missing action.
  const std::vector<Case> cases = {
      {"/x", json::object(), "Unknown protocol: /x"},
      {"/tarnbeck/browse/1.0.0/", browse_list(""), "Unknown protocol: /tarnbeck/browse/1.0.0/"},
      {"/TARNBECK/browse/1.0.0", browse_list(""), "Unknown protocol: /TARNBECK/browse/1.0.0"},
      {std::string(kBrowseProtocol), {{"shareId", "s1"}, {"path", ""}}, "Invalid browse request: "},
      {std::string(kFileOpsProtocol), {{"operation", "shred"}}, "Invalid fileops request: "},
      {std::string(kCommandProtocol), {{"payload", 1}}, "Invalid command request: "},
  };
  testkit::LogCapture log;
  CloudRelay r = relay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.request.dump());
    json answer = run_sync(r.answer(relayed(c.protocol, c.request)));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << answer.dump();
    EXPECT_EQ(written_keys(answer.dump()), (std::vector<std::string>{"error", "success"}));
  }
  // Each reached dispatch and is logged as handled.
  EXPECT_EQ(log.matching("[Agent] Endpoint request r (").size(), cases.size());
}

TEST_F(RelayedRequestsTest, BrowseAnswersWithMembersInKeyOrder) {
  json answer = run_sync(relay().answer(relayed(std::string(kBrowseProtocol), browse_list(""))));
  ASSERT_EQ(answer["success"], true) << answer.dump();
  // The peer handler's own answer over the same share.
  RegisteredShares table = run_sync(shares_->snapshot());
  auto request = protocols::deserialize_browse_request(browse_list(""));
  ASSERT_TRUE(request);
  // Equality with a direct call shows that the relay adds and drops nothing on the way.
  EXPECT_EQ(answer, protocols::serialize_browse_response(
                        protocols::handle_browse_request(*request, table)));
  std::vector<std::string> names;
  for (const json& f : answer["files"]) names.push_back(f["name"]);
  // The folder comes before the files. The link is listed by name although the share handlers
  // refuse to go through it.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "b.txt", "link"}));
  std::vector<std::string> keys = written_keys(answer.dump());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << answer.dump();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "files"), 1);
}

TEST_F(RelayedRequestsTest, ShareHandlersStayInsideTheShare) {
  struct Case {
    std::string protocol;
    json request;
  };
  // Two ways out of the share are tried, ".." in the path and a symlink, against reading (list,
  // stat) and changing (delete, copy). The copy has its target inside the share, so it is the
  // source that must be refused.
  const std::vector<Case> cases = {
      {std::string(kBrowseProtocol), browse_list("../outside")},
      {std::string(kBrowseProtocol), browse_list("link")},
      {std::string(kBrowseProtocol),
       {{"action", "stat"}, {"shareId", "s1"}, {"path", "link/secret.txt"}}},
      {std::string(kFileOpsProtocol),
       {{"operation", "delete"}, {"shareId", "s1"}, {"path", "link/secret.txt"}}},
      {std::string(kFileOpsProtocol),
       {{"operation", "delete"}, {"shareId", "s1"}, {"path", "../outside/secret.txt"}}},
      {std::string(kFileOpsProtocol),
       {{"operation", "copy"},
        {"shareId", "s1"},
        {"sourcePath", "link/secret.txt"},
        {"destPath", "copied.txt"}}},
  };
  CloudRelay r = relay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    json answer = run_sync(r.answer(relayed(c.protocol, c.request)));
    EXPECT_EQ(answer["success"], false) << answer.dump();
  }
  json traversal =
      run_sync(r.answer(relayed(std::string(kBrowseProtocol), browse_list("../outside"))));
  EXPECT_EQ(traversal["error"], "Path traversal not allowed");
  // A failure answer is not enough: the outside file must still exist and nothing may have been
  // copied in.
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "secret.txt"));
  EXPECT_FALSE(fs::exists(share() / "copied.txt"));
}

TEST_F(RelayedRequestsTest, CommandsDispatchOnTheExactAction) {
  CloudRelay r = relay();
  json status = run_sync(r.answer(
      relayed(std::string(kCommandProtocol), {{"action", "get-share-management-status"}})));
  // Compares the text, so it also shows that no error member is written and that "data" precedes
  // "success".
  EXPECT_EQ(status.dump(), R"({"data":{"enabled":false,"supported":false},"success":true})");
  // Not the exact action: the relayed command handler answers it, as an unknown command.
  for (std::string action : {"Sync-Shares", "sync-shares ", "Get-Share-Management-Status"}) {
    json other = run_sync(r.answer(relayed(std::string(kCommandProtocol), {{"action", action}})));
    EXPECT_EQ(other["success"], false) << action;
    EXPECT_EQ(other["error"].get<std::string>().find("shares array"), std::string::npos);
  }
  json ping = run_sync(r.answer(relayed(std::string(kCommandProtocol), {{"action", "ping"}})));
  EXPECT_EQ(ping["success"], true) << ping.dump();
}

TEST_F(RelayedRequestsTest, WithNoKeyPinnedAnEnvelopeIsNotLookedAt) {
  ev::EndpointRequest r = relayed(std::string(kBrowseProtocol), browse_list(""));
  r.epk_auth = crypto::EpkAuthEnvelope{1, "not-a-nonce", "not-a-signature", std::nullopt};
  EXPECT_EQ(run_sync(relay().answer(r))["success"], true);
}

TEST_F(RelayedRequestsTest, KeyPinningRefusals) {
  OrgKey org(7);
  OrgKey other(8);
  crypto::EpkDelegationGrantV1 grant;
  grant.version = 1;
  grant.org_id = "org-1";
  // The grant names the key that signs and allows "browse", which fits the request, so the missing
  // organisation id is what gets it refused.
  grant.agent_public_key = other.public_b64();
  grant.scope.kinds = {"browse"};

  ev::EndpointRequest unsigned_req = relayed(std::string(kBrowseProtocol), browse_list(""));
  ev::EndpointRequest unknown_unsigned = relayed("/x", json::object());
  ev::EndpointRequest delegated = relayed(std::string(kBrowseProtocol), browse_list(""));
  delegated.epk_auth = sign(other, delegated, "0123456789abcdef");
  delegated.epk_auth->grant = grant;
  ev::EndpointRequest wrong_key = relayed(std::string(kBrowseProtocol), browse_list(""));
  // A well-formed nonce, the current time, the wrong key and no grant: the signature is the one
  // thing that fails.
  wrong_key.epk_auth = sign(other, wrong_key, "1123456789abcdef");
  ev::EndpointRequest bad_nonce = relayed(std::string(kBrowseProtocol), browse_list(""));
  // Signed with the pinned key, so the refusal comes from the nonce alone: "xyz" is neither 16
  // characters long nor hexadecimal.
  bad_nonce.epk_auth = sign(org, bad_nonce, "xyz");

  struct Case {
    ev::EndpointRequest request;
    std::string error;
    std::string log_line;
  };
  // The "/x" case is refused for its signature and not as an unknown protocol, which shows that
  // key pinning is checked before dispatch.
  const std::vector<Case> cases = {
      {unsigned_req, "TarnSignet signature required",
       "[Agent] EPK required but no auth envelope for request r"},
      {unknown_unsigned, "TarnSignet signature required",
       "[Agent] EPK required but no auth envelope for request r"},
      {delegated, "EPK_GRANT_INVALID: organization identity is unavailable",
       "[Agent] EPK delegated request r, rejected: organization identity unavailable"},
      {wrong_key, "EPK_SIGNATURE_INVALID: Ed25519 signature verification failed",
       "[Agent] EPK verification failed for request r: EPK_SIGNATURE_INVALID"},
      {bad_nonce, "EPK_INVALID_NONCE: Nonce must be 16 hex characters",
       "[Agent] EPK verification failed for request r: EPK_INVALID_NONCE"},
  };
  CloudRelay r = relay(pinned_gate(org));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testkit::LogCapture log;
    EXPECT_EQ(run_sync(r.answer(c.request)), refused(c.error));
    EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    EXPECT_TRUE(log.matching("[Agent] Endpoint request r").empty());
  }
}

TEST_F(RelayedRequestsTest, ASignedRequestRunsOnceAndItsReplayIsRefused) {
  OrgKey org(7);
  // One relay serves both calls, so the second meets the gate that recorded the nonce.
  CloudRelay r = relay(pinned_gate(org));
  ev::EndpointRequest request = relayed(std::string(kBrowseProtocol), browse_list(""));
  request.epk_auth = sign(org, request, "00112233445566aa");
  json first = run_sync(r.answer(request));
  EXPECT_EQ(first["success"], true) << first.dump();
  // The same request again, with a signature that still matches: the repeated nonce is the reason
  // for the refusal.
  EXPECT_EQ(run_sync(r.answer(request)), refused("EPK_REPLAY_DETECTED: Duplicate nonce detected"));
}

TEST_F(RelayedRequestsTest, GateStatesBlockBeforeAnyCheck) {
  OrgKey org(7);
  // Has a valid key pinned; the pending accept set on top of it is what blocks.
  EpkGateState pending = pinned_gate(org);
  run_sync(pending.set_epk_pending_accept(true));
  EpkGateState invalid(dir_ / "config.toml");
  run_sync(invalid.update_epk_verifier("not a key"));
  EpkGateState required(dir_ / "config.toml");
  run_sync(required.set_epk_required(true));
  struct Case {
    EpkGateState gate;
    std::string_view error;
  };
  const std::vector<Case> cases = {{pending, kEpkPendingAcceptText},
                                   {invalid, kEpkInvalidConfigurationText},
                                   {required, kEpkNotAcceptedText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testkit::LogCapture log;
    // Unsigned and with an unknown protocol, so later steps would refuse it with other texts in
    // the pending case. The log line matters for the invalid key, because the envelope check
    // returns the same text but logs a different line.
    json answer = run_sync(relay(c.gate).answer(relayed("/x", json::object())));
    EXPECT_EQ(answer, refused(std::string(c.error)));
    EXPECT_EQ(log.matching("[Agent] TarnSignet state blocks request r: ").size(), 1u);
  }
}

TEST_F(RelayedRequestsTest, TheAnswerGoesOutAsOneEndpointResponse) {
  testing::run_sync(relay().handle_relayed_request(relayed("/x", json::object())));
  ASSERT_EQ(sent_->sent().size(), 1u);
  // Parsed before comparing, so member order does not count here; the refusal sits under
  // "response" and the request id is carried over.
  EXPECT_EQ(json::parse(sent_->sent()[0]), (json{{"type", "endpoint-response"},
                                                 {"requestId", "r"},
                                                 {"response", refused("Unknown protocol: /x")}}));
}

// A protocol handler's job that throws on the pool is answered as a refusal naming the job, and
// is still logged as handled; the handler it belongs to does not run on.
TEST_F(RelayedRequestsTest, AJobThatThrowsIsAnsweredAsItsRefusal) {
  // The fault is set outside this test's own objects, so the destructor clears it even when the
  // test returns early; otherwise it would reach the jobs of later tests.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  set_blocking_job_fault_for_testing([](std::string_view) { throw std::runtime_error("boom"); });
  struct Case {
    std::string_view protocol;
    json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kBrowseProtocol, browse_list(""), "Browse request task failed: boom"},
      {kFileOpsProtocol,
       {{"operation", "mkdir"}, {"shareId", "s1"}, {"path", "made"}},
       "Fileops request task failed: boom"},
      {kCommandProtocol, {{"action", "ping"}}, "Command request task failed: boom"},
  };
  testkit::LogCapture log;
  CloudRelay r = relay();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol));
    EXPECT_EQ(run_sync(r.answer(relayed(std::string(c.protocol), c.request))), refused(c.error));
  }
  EXPECT_FALSE(fs::exists(share() / "made"));
  EXPECT_EQ(log.matching("[Agent] Endpoint request r (").size(), cases.size());
}

}  // namespace
}  // namespace tarnbeck::tasks
