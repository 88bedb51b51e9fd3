/*
 * Exercises the verifier through its public functions, with real keys, real files in temporary
 * folders and a clock the tests move by hand. The fixture class loads shared interop data, signs
 * grants, tasks and requests with the organisation or agent key, and builds verifiers on store
 * paths the test may share or keep apart. Records signed by openssl pin the payload bytes, while
 * records signed on the spot cover scopes, time limits and revisions. The store tests build a
 * second verifier over the same files to stand for a restart, and damage those files to see that
 * construction or acceptance is refused.
 */
#include "core/crypto/epk_verifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/epk_payloads.h"
#include "core/crypto/interop_fixture.h"
#include "core/crypto/strict_base64.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::crypto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::interop;
using testing::key_from;

std::string msg(EpkError e) { return std::string(epk_error_text(e)); }

// A settable clock shared with the verifier.
struct TestClock {
  // Held by shared pointer because the verifier keeps its own copy of the function: a later set()
  // must still reach it.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(0);
  EpkClock fn() const {
    return [now = now] { return *now; };
  }
  void set(std::uint64_t v) { *now = v; }
};

class VerifierTest : public ::testing::Test {
 protected:
  // The clock starts at the fixture's own time, so the prepared signatures fall inside their
  // windows unless a test moves it.
  VerifierTest()
      : fx_(interop()),
        org_(key_from(fx_["org_seed"])),
        agent_(key_from(fx_["agent_seed"])),
        now_(fx_["now_ms"].get<std::uint64_t>()) {
    clock_.set(now_);
  }

  // A verifier with its stores at |path|, or in a folder of its own when none is given.
  EpkVerifier make(std::optional<fs::path> path = std::nullopt) {
    // The counter gives each verifier a new folder name, so a nonce or revision accepted by one
    // cannot cause a refusal in another within the same test.
    if (!path) path = stores_ / std::to_string(++made_) / kNonceStoreFileName;
    auto v = new_epk_verifier(fx_["org_public_key"].get<std::string>(), *path, clock_.fn());
    EXPECT_TRUE(v);
    return std::move(*v);
  }

  static std::string sign(const Ed25519SigningKey& key, std::string_view payload) {
    return encode_base64(key.sign(as_bytes(payload)));
  }

  EpkDelegationGrantV1 grant(EpkGrantScopeV1 scope, std::uint64_t not_before,
                             std::uint64_t expires_at) {
    // The agent key is the fixture's agent throughout; scope and period are what tests vary.
    EpkDelegationGrantV1 g{1,
                           "org-1",
                           "g-2",
                           encode_base64(agent_.public_key()),
                           std::move(scope),
                           not_before,
                           expires_at,
                           "test",
                           ""};
    // The organisation signs the fields as they stand here. A test that changes one afterwards
    // must sign again if it wants to get past the signature check.
    g.signature = sign(org_, epk_grant_payload(g));
    return g;
  }

  EpkTaskAuthV1 task(const EpkTaskView& view, const Ed25519SigningKey& signer,
                     std::optional<EpkDelegationGrantV1> g = std::nullopt) {
    // All fields are copied from |view|, so the record matches what the caller expects, and
    // |signer| is independent of |g|, which lets a test pair a grant with the wrong key.
    return EpkTaskAuthV1{view.version,
                         view.org_id,
                         view.kind,
                         view.task_id,
                         view.revision,
                         view.scope,
                         sign(signer, epk_task_payload(view)),
                         std::move(g)};
  }

  EpkResult<void> request(EpkVerifier& v, std::string_view nonce, const Ed25519SigningKey& signer,
                          const json& body = json::object(),
                          const EpkDelegationContext* delegation = nullptr,
                          std::string_view endpoint = "ep-1") {
    // The request is stamped with the current test clock, so it sits in the middle of the time
    // window and any refusal must come from another rule.
    const std::uint64_t ts = *clock_.now;
    const std::string sig =
        sign(signer, epk_request_payload(endpoint, "/tarnbeck/browse/1.0.0", body, ts, nonce));
    return verify_epk_request(v, endpoint, "/tarnbeck/browse/1.0.0", body, ts, nonce, sig,
                              delegation);
  }

  // Members are initialised in the order they are declared, and the two keys and |now_| are read
  // from |fx_|, so it has to stay first.
  const json& fx_;
  Ed25519SigningKey org_, agent_;
  std::uint64_t now_;
  TestClock clock_;
  testkit::TempDir stores_;
  int made_ = 0;
};

TEST_F(VerifierTest, RefusesKeysThatAreNotValidPointsWhenBuilt) {
  Key32 off_curve{};
  off_curve[0] = 2;  // y = 2 has no point
  // The cases are a point off the curve, a key one byte short, and texts that do not give 32
  // bytes: "nope" is well-formed base64 but decodes to only three.
  const std::string cases[] = {encode_base64(off_curve), encode_base64(Bytes(31, 1)), "nope", ""};
  for (const std::string& key : cases) {
    // The key is refused before the clock or the stores are consulted, so the default clock and an
    // unused path do no harm here.
    auto v = new_epk_verifier(key, stores_ / kNonceStoreFileName);
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(v.error(), EpkError::kSignatureInvalid);
  }
  auto v = make();
  EXPECT_EQ(encode_public_key(v), fx_["org_public_key"]);
  // The fingerprint computed from the decoded bytes must agree with the one computed from the
  // base64 text.
  EXPECT_EQ(v.fingerprint(), key_fingerprint(fx_["org_public_key"].get<std::string>()));
}

TEST_F(VerifierTest, RequestSignedByOpensslVerifiesOnceThenIsAReplay) {
  const json& r = fx_["request"];
  auto v = make();
  // The lambda sends the identical signed request each time, so the second answer can differ only
  // through what the verifier remembered from the first.
  auto check = [&] {
    return verify_epk_request(v, r["endpoint_id"].get<std::string>(),
                              r["protocol"].get<std::string>(), r["body"], r["ts"],
                              r["nonce"].get<std::string>(), r["signature"].get<std::string>());
  };
  EXPECT_TRUE(check());
  auto replay = check();
  ASSERT_FALSE(replay);
  EXPECT_EQ(msg(replay.error()), "EPK_REPLAY_DETECTED: Duplicate nonce detected");
  EXPECT_EQ(v.replay_cache().count(v.fingerprint() + ":0123456789abcdef"), 1u);

  // Outside the window by one millisecond, either way; at the edge it passes.
  for (std::int64_t offset : {-30001, 30001}) {
    // A fresh verifier has no record of this nonce, so only the timestamp can decide the outcome.
    auto fresh = make();
    // The negative offset converts to unsigned and the sum wraps round to the intended value: a
    // timestamp of 100000 with -30001 gives 69999.
    clock_.set(r["ts"].get<std::uint64_t>() + offset);
    auto late = verify_epk_request(
        fresh, r["endpoint_id"].get<std::string>(), r["protocol"].get<std::string>(), r["body"],
        r["ts"], r["nonce"].get<std::string>(), r["signature"].get<std::string>());
    ASSERT_FALSE(late);
    EXPECT_EQ(msg(late.error()), "EPK_TIMESTAMP_EXPIRED: Request timestamp outside allowed window");
  }
  for (std::int64_t offset : {-30000, 30000}) {
    auto fresh = make();
    clock_.set(r["ts"].get<std::uint64_t>() + offset);
    EXPECT_TRUE(verify_epk_request(
        fresh, r["endpoint_id"].get<std::string>(), r["protocol"].get<std::string>(), r["body"],
        r["ts"], r["nonce"].get<std::string>(), r["signature"].get<std::string>()));
  }
  // Any change to what was signed breaks the signature.
  clock_.set(now_);
  auto other = make();
  json body = r["body"];
  // The prepared signature covers the original body, so one altered member is enough to make it
  // fail while timestamp and nonce remain acceptable.
  body["depth"] = 3;
  EXPECT_EQ(verify_epk_request(other, "ep-1", r["protocol"].get<std::string>(), body, r["ts"],
                               r["nonce"].get<std::string>(), r["signature"].get<std::string>())
                .error(),
            EpkError::kSignatureInvalid);
  EXPECT_TRUE(other.replay_cache().empty());  // a refused request records nothing
}

TEST_F(VerifierTest, NonceFormAndReplayKeys) {
  auto v = make();
  // One digit too few, one too many, sixteen characters with a "g" among them, and no characters
  // at all.
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    EXPECT_EQ(request(v, bad, org_).error(), EpkError::kInvalidNonce) << bad;
  }
  EXPECT_TRUE(request(v, "0123456789abcdef", org_));
  // The helper signs the upper-case text afresh, so the signature would hold; the request is
  // stopped because both spellings lower to the same replay key.
  EXPECT_EQ(request(v, "0123456789ABCDEF", org_).error(), EpkError::kReplayDetected);
  // The same nonce from another signer is a different replay key.
  auto g = grant({{"browse"}, std::nullopt, std::nullopt}, now_ - 1000, now_ + 1000);
  // The context keeps a pointer to |g|, which must therefore outlive each request made with it.
  const EpkDelegationContext ctx{"org-1", &g, "browse"};
  EXPECT_TRUE(request(v, "0123456789abcdef", agent_, json::object(), &ctx));
  EXPECT_EQ(request(v, "0123456789abcdef", agent_, json::object(), &ctx).error(),
            EpkError::kReplayDetected);
  // A grant does not let the organisation key's signature pass as the agent's.
  EXPECT_EQ(request(v, "1111111111111111", org_, json::object(), &ctx).error(),
            EpkError::kSignatureInvalid);
}

TEST_F(VerifierTest, DelegatedRequestScope) {
  const json& d = fx_["delegated_request"];
  const json& r = fx_["request"];
  auto fixture_grant = codec::read_json_value<EpkDelegationGrantV1>(fx_["grant"]);
  ASSERT_TRUE(fixture_grant) << fixture_grant.error().message;
  auto v = make();
  const EpkDelegationContext browse{"org-1", &*fixture_grant, "browse"};
  // This request was signed in advance by the agent key, so it shows that a parsed grant and a
  // prepared signature work together, with no signing code of the test involved.
  EXPECT_TRUE(verify_epk_request(v, "ep-1", r["protocol"].get<std::string>(), r["body"], r["ts"],
                                 d["nonce"].get<std::string>(), d["signature"].get<std::string>(),
                                 &browse));

  // "command" is listed on purpose: its refusal below then comes from the rule for requests and
  // not from a missing kind.
  auto shares = grant({{"browse", "fileops", "command"},
                       std::vector<std::string>{"ep-1"},
                       std::vector<std::string>{"sh-1", "sh-2"}},
                      now_ - 1000, now_ + 1000);
  struct Case {
    const char* kind;
    json body;
    const char* endpoint;
    bool covered;
  };
  // Each refused row breaks one rule only. In the row with shareId 5, the valid destShareId beside
  // it does not make up for the number.
  const Case cases[] = {
      {"browse", {{"shareId", "sh-1"}}, "ep-1", true},
      {"fileops", {{"shareId", "sh-1"}, {"destShareId", "sh-2"}}, "ep-1", true},
      {"command", {{"shareId", "sh-1"}}, "ep-1", false},  // never covered by a grant
      {"browse", {{"path", "/"}}, "ep-1", false},         // names no share
      {"browse", json::array(), "ep-1", false},
      {"browse", {{"shareId", "sh-1"}, {"destShareId", "sh-9"}}, "ep-1", false},
      {"browse", {{"shareId", 5}, {"destShareId", "sh-1"}}, "ep-1", false},
      {"browse", {{"shareId", "sh-1"}}, "ep-2", false},  // endpoint not listed
      {"sync", {{"shareId", "sh-1"}}, "ep-1", false},    // kind not listed
  };
  int n = 0;
  for (const Case& c : cases) {
    const EpkDelegationContext ctx{"org-1", &shares, c.kind};
    // Counting up gives every case its own nonce, starting at 0000000000abc000, so none is refused
    // as a replay of an earlier one.
    const std::string nonce = fmt::format("{:016x}", 0xabc000 + n++);
    auto result = request(v, nonce, agent_, c.body, &ctx, c.endpoint);
    if (c.covered) {
      EXPECT_TRUE(result) << c.kind << " " << c.body.dump();
    } else {
      EXPECT_EQ(result.error(), EpkError::kGrantScopeExceeded) << c.kind << " " << c.body.dump();
    }
  }
  // The organisation is compared while the grant itself is checked, before its scope, hence
  // kGrantInvalid and not kGrantScopeExceeded.
  const EpkDelegationContext wrong_org{"org-2", &shares, "browse"};
  EXPECT_EQ(request(v, "2222222222222222", agent_, {{"shareId", "sh-1"}}, &wrong_org).error(),
            EpkError::kGrantInvalid);
}

TEST_F(VerifierTest, GrantValidity) {
  auto v = make();
  const EpkGrantScopeV1 scope{{"sync"}, std::nullopt, std::nullopt};
  // A span of exactly 30 days is still allowed; the next check adds one millisecond and is
  // refused.
  EXPECT_TRUE(
      verify_epk_grant(v, "org-1", grant(scope, now_, now_ + kEpkMaxGrantSpanMs), true, now_));
  EXPECT_EQ(
      verify_epk_grant(v, "org-1", grant(scope, now_, now_ + kEpkMaxGrantSpanMs + 1), true, now_)
          .error(),
      EpkError::kGrantInvalid);
  // An empty period is refused although the time check is switched off, because the order of the
  // two times is part of the grant's form.
  EXPECT_EQ(verify_epk_grant(v, "org-1", grant(scope, now_, now_), false, now_).error(),
            EpkError::kGrantInvalid);
  // Ended 299000 ms ago, which is inside the tolerance of 300000 ms. The grant after it ended
  // 301000 ms ago and is outside.
  const auto expired = grant(scope, now_ - 1'000'000, now_ - 299'000);
  EXPECT_TRUE(verify_epk_grant(v, "org-1", expired, true, now_));
  EXPECT_EQ(verify_epk_grant(v, "org-1", grant(scope, now_ - 1'000'000, now_ - 301'000), true, now_)
                .error(),
            EpkError::kGrantExpired);
  // The tolerance works the same way before the start: 301000 ms early is refused, 299000 ms early
  // passes.
  EXPECT_EQ(verify_epk_grant(v, "org-1", grant(scope, now_ + 301'000, now_ + 400'000), true, now_)
                .error(),
            EpkError::kGrantExpired);
  EXPECT_TRUE(
      verify_epk_grant(v, "org-1", grant(scope, now_ + 299'000, now_ + 400'000), true, now_));
  // The same period that was refused above as expired passes once check_time is false.
  EXPECT_TRUE(
      verify_epk_grant(v, "org-1", grant(scope, now_ - 1'000'000, now_ - 301'000), false, now_));

  auto tampered = grant(scope, now_, now_ + 1000);
  // Changed after signing, which shows that the label, though it grants nothing, is covered by the
  // signature.
  tampered.label = "changed";
  EXPECT_EQ(verify_epk_grant(v, "org-1", tampered, true, now_).error(), EpkError::kGrantInvalid);
  auto version2 = grant(scope, now_, now_ + 1000);
  version2.version = 2;
  // Signed again after the change, so the refusal comes from the version and not from a broken
  // signature.
  version2.signature = sign(org_, epk_grant_payload(version2));
  EXPECT_EQ(verify_epk_grant(v, "org-1", version2, true, now_).error(), EpkError::kGrantInvalid);
  EXPECT_EQ(verify_epk_grant(v, "org-2", grant(scope, now_, now_ + 1000), true, now_).error(),
            EpkError::kGrantInvalid);
  // An agent key that is not a curve point is refused even with a valid signature over it.
  auto bad_agent = grant(scope, now_, now_ + 1000);
  Key32 off_curve{};
  off_curve[0] = 2;
  bad_agent.agent_public_key = encode_base64(off_curve);
  // With a valid organisation signature in place, the check of the agent key is the only one left
  // to refuse this grant.
  bad_agent.signature = sign(org_, epk_grant_payload(bad_agent));
  EXPECT_EQ(verify_epk_grant(v, "org-1", bad_agent, true, now_).error(), EpkError::kGrantInvalid);
}

TEST_F(VerifierTest, GrantCoverageOfTasks) {
  const std::vector<std::string> eps = {"ep-1", "ep-2"};
  const std::vector<std::string> shs = {"sh-1"};
  struct Case {
    EpkGrantScopeV1 scope;
    const char* kind;
    json task_scope;
    bool covered;
  };
  // The first rows show that without restriction lists the task scope is not looked at, so even
  // null is covered, while an empty list of kinds covers nothing. The row with an empty endpoint
  // list shows that it forbids every endpoint and does not lift the restriction.
  const Case cases[] = {
      {{{"sync"}, std::nullopt, std::nullopt}, "sync", json::object(), true},
      {{{"sync"}, std::nullopt, std::nullopt}, "sync", nullptr, true},
      {{{}, std::nullopt, std::nullopt}, "sync", json::object(), false},
      {{{"file-request"}, std::nullopt, std::nullopt}, "file-request", json::object(), false},
      {{{"sync"}, eps, std::nullopt},
       "sync",
       {{"sourceEndpointId", "ep-1"}, {"targetEndpointId", "ep-2"}},
       true},
      {{{"sync"}, eps, std::nullopt},
       "sync",
       {{"sourceEndpointId", "ep-1"}, {"targetEndpointId", "ep-3"}},
       false},
      // A restricted grant never covers a task whose scope names no id of that kind.
      {{{"sync"}, eps, std::nullopt}, "sync", json::object(), false},
      {{{"sync"}, eps, std::nullopt}, "sync", {{"shareId", "sh-1"}}, false},
      {{{"sync"}, eps, std::nullopt}, "sync", nullptr, false},
      {{{"sync"}, eps, std::nullopt}, "sync", json::array({"ep-1"}), false},
      {{{"sync"}, eps, std::nullopt},
       "sync",
       {{"endpointId", 7}, {"sourceEndpointId", "ep-1"}},
       false},
      {{{"sync"}, std::vector<std::string>{}, std::nullopt},
       "sync",
       {{"endpointId", "ep-1"}},
       false},
      {{{"sync"}, std::nullopt, shs},
       "sync",
       {{"sourceShareId", "sh-1"}, {"targetShareId", "sh-1"}},
       true},
      {{{"sync"}, std::nullopt, shs},
       "sync",
       {{"sourceShareId", "sh-1"}, {"targetShareId", "sh-2"}},
       false},
      {{{"sync"}, std::nullopt, shs}, "sync", {{"endpointId", "ep-1"}}, false},
      {{{"sync"}, eps, shs}, "sync", {{"endpointId", "ep-2"}, {"shareId", "sh-1"}}, true},
  };
  for (const Case& c : cases) {
    // The message prints the kind and both scopes, since the rows have no names to tell them
    // apart.
    EXPECT_EQ(epk_grant_covers_task(c.scope, c.kind, c.task_scope), c.covered)
        << c.kind << " " << c.task_scope.dump() << " " << codec::write(c.scope);
  }
}

TEST_F(VerifierTest, TaskAuthorisationSignedByOpenssl) {
  testkit::TempDir dir;
  const json& t = fx_["task"];
  const EpkTaskView view{1,
                         t["view"]["orgId"],
                         t["view"]["kind"],
                         t["view"]["taskId"],
                         t["view"]["revision"],
                         t["view"]["scope"]};
  auto v = make(dir / "epk-nonces.json");
  EpkTaskAuthV1 auth{1,          view.org_id,        view.kind,   view.task_id, view.revision,
                     view.scope, t["org_signature"], std::nullopt};
  ASSERT_TRUE(verify_epk_task_auth(v, auth, view));
  // The hash is compared with one from the fixture, so a change in how the payload is put together
  // shows up here even if signing and verifying still agree with each other.
  const DurableTaskAcceptance& stored = v.revision_store().at(view.task_id);
  EXPECT_EQ(stored.payload_hash, t["payload_hash"]);
  EXPECT_EQ(stored.signer_fingerprint, v.fingerprint());

  // Delegated: the agent's openssl signature under the fixture grant.
  auto g = codec::read_json_value<EpkDelegationGrantV1>(fx_["grant"]);
  ASSERT_TRUE(g);
  // A second verifier starts without the revision |v| has just recorded, so the delegated record
  // is judged as new, including its grant's time window.
  auto v2 = make();
  EpkTaskAuthV1 delegated = auth;
  delegated.signature = t["agent_signature"];
  delegated.grant = *g;
  EXPECT_TRUE(verify_epk_task_auth(v2, delegated, view));
  // What is recorded is the fingerprint of the agent that signed, not that of the organisation
  // behind the grant.
  EXPECT_EQ(v2.revision_store().at(view.task_id).signer_fingerprint,
            key_fingerprint(fx_["agent_public_key"].get<std::string>()));
}

TEST_F(VerifierTest, TaskRevisions) {
  testkit::TempDir dir;
  const fs::path nonces = dir / "epk-nonces.json";
  const fs::path revisions = dir / "epk-task-revisions.json";
  auto v = make(nonces);
  // Revision 3 is the starting point, which leaves room for an older and a newer one. The grant
  // made next runs out 60000 ms from now.
  EpkTaskView view{1, "org-1", "sync", "pair-1", 3, {{"sourceEndpointId", "ep-1"}}};
  auto g =
      grant({{"sync"}, std::vector<std::string>{"ep-1"}, std::nullopt}, now_ - 1000, now_ + 60'000);
  ASSERT_TRUE(verify_epk_task_auth(v, task(view, agent_, g), view));
  ASSERT_TRUE(fs::exists(revisions));

  EpkTaskView older = view;
  older.revision = 2;
  EXPECT_EQ(verify_epk_task_auth(v, task(older, agent_, g), older).error(),
            EpkError::kTaskRevisionSuperseded);
  EpkTaskView changed = view;
  // The added endpoint is one the grant allows and the record is properly signed, so the only
  // thing wrong is a different payload under a revision already accepted.
  changed.scope["targetEndpointId"] = "ep-1";
  EXPECT_EQ(verify_epk_task_auth(v, task(changed, agent_, g), changed).error(),
            EpkError::kTaskRevisionConflict);

  // The same revision again from the same signer is a repeat: accepted after the grant
  // expired, and nothing is written.
  fs::remove(revisions);
  // The grant expired at 60000 and its tolerance ended at 360000 ms after the start; the clock now
  // stands at 460000. With the file just deleted, any write would make it reappear.
  clock_.set(now_ + 60'000 + 400'000);
  EXPECT_TRUE(verify_epk_task_auth(v, task(view, agent_, g), view));
  EXPECT_FALSE(fs::exists(revisions));
  // A newer revision needs a grant that is valid now.
  EpkTaskView newer = view;
  // Revision 4 has no stored entry to repeat, so the same grant that just served for revision 3 is
  // now held against the clock.
  newer.revision = 4;
  EXPECT_EQ(verify_epk_task_auth(v, task(newer, agent_, g), newer).error(),
            EpkError::kGrantExpired);
  // The same payload signed by the organisation key replaces the signer.
  EXPECT_TRUE(verify_epk_task_auth(v, task(view, org_), view));
  EXPECT_EQ(v.revision_store().at("pair-1").signer_fingerprint, v.fingerprint());
  EXPECT_TRUE(fs::exists(revisions));

  // A new verifier over the same files continues the history.
  auto again = make(nonces);
  // The revisions path is derived from the nonces path, so the new verifier finds revision 3 on
  // disk and refuses revision 2 even from the organisation key.
  EXPECT_EQ(verify_epk_task_auth(again, task(older, org_), older).error(),
            EpkError::kTaskRevisionSuperseded);
}

TEST_F(VerifierTest, TaskMustMatchWhatTheCallerExpects) {
  auto v = make();
  const EpkTaskView view{1, "org-1", "sync", "pair-1", 3, {{"n", 1}, {"z", nullptr}}};
  const EpkTaskAuthV1 good = task(view, org_);
  // Each call changes a fresh copy of the good record, so one case cannot affect the next, while
  // |view| stays what the caller expects.
  auto with = [&](auto change) {
    EpkTaskAuthV1 a = good;
    change(a);
    return verify_epk_task_auth(v, a, view);
  };
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.version = 2; }).error(), EpkError::kSignatureInvalid);
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.org_id = "org-2"; }).error(),
            EpkError::kSignatureInvalid);
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.kind = "transfer"; }).error(),
            EpkError::kSignatureInvalid);
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.task_id = "pair-2"; }).error(),
            EpkError::kSignatureInvalid);
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.revision = 4; }).error(), EpkError::kSignatureInvalid);
  // The library's == would take 1 and 1.0 as equal; json_equal tells them apart, which this line
  // and the null against 0 below depend on.
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.scope["n"] = 1.0; }).error(),
            EpkError::kSignatureInvalid);
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.scope["z"] = 0; }).error(), EpkError::kSignatureInvalid);
  // 63 bytes encode to proper base64, so the length of the signature is what is refused.
  EXPECT_EQ(with([](EpkTaskAuthV1& a) { a.signature = encode_base64(Bytes(63)); }).error(),
            EpkError::kSignatureInvalid);
  // A grant that does not cover the task, and a file-request signed under a grant.
  auto g = grant({{"transfer"}, std::nullopt, std::nullopt}, now_ - 1000, now_ + 1000);
  // Replaces the whole record with one the agent signed under a grant for "transfer", while the
  // task is a "sync".
  EXPECT_EQ(with([&](EpkTaskAuthV1& a) { a = task(view, agent_, g); }).error(),
            EpkError::kGrantScopeExceeded);
  const EpkTaskView revocation{1, "org-1", "file-request", "fr-1", 1, json::object()};
  auto fr_grant = grant({{"file-request"}, std::nullopt, std::nullopt}, now_ - 1000, now_ + 1000);
  // The grant names "file-request" explicitly and is still refused; the next line shows the
  // organisation key signing the same task with success.
  EXPECT_EQ(verify_epk_task_auth(v, task(revocation, agent_, fr_grant), revocation).error(),
            EpkError::kGrantScopeExceeded);
  EXPECT_TRUE(verify_epk_task_auth(v, task(revocation, org_), revocation));
  // The untouched record passes at the end, so the refusals above came from the changes made and
  // left nothing behind that blocks it.
  EXPECT_TRUE(with([](EpkTaskAuthV1&) {}));
}

TEST_F(VerifierTest, StoresLoadAndPrune) {
  testkit::TempDir dir;
  const fs::path nonces = dir / "epk-nonces.json";
  const fs::path revisions = dir / "epk-task-revisions.json";
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // Against an age limit of 60000 ms, "a" is 59999 old and stays, "b" is exactly 60000 old and
  // goes, and "c" lies 5000 in the future, counts as age 0 and stays. Doubled braces are literal
  // ones in a format string.
  write(nonces, fmt::format(R"({{"version":1,"entries":{{"a":{},"b":{},"c":{}}}}})", now_ - 59'999,
                            now_ - 60'000, now_ + 5'000));
  // The older store form holds a bare revision number per task, so the loaded entry has neither
  // payload hash nor signer.
  write(revisions, R"({"version":1,"entries":{"t":3}})");
  write(dir / ".epk-nonces.json.1.2.tmp", "garbage");  // leftovers are ignored
  auto v = make(nonces);
  EXPECT_EQ(v.replay_cache().size(), 2u);
  EXPECT_TRUE(v.replay_cache().contains("a") && v.replay_cache().contains("c"));
  EXPECT_EQ(v.revision_store().at("t"), (DurableTaskAcceptance{3, std::nullopt, std::nullopt}));

  // The same revision over an upgraded entry is accepted and rewritten in the current form.
  EpkTaskView view{1, "org-1", "sync", "t", 3, json::object()};
  // With no stored hash to compare, the same revision cannot conflict; accepting it fills in the
  // missing values and saves the file.
  ASSERT_TRUE(verify_epk_task_auth(v, task(view, org_), view));
  auto text = platform::read_file(revisions);
  // rfind with position 0 tests only the start of the text, so this checks the version the file
  // opens with.
  EXPECT_EQ(text->rfind("{\"version\":2,", 0), 0u) << *text;

  // A file that exists must parse and carry a known version; none of these is treated as an empty
  // store.
  for (const char* bad_nonces : {"", "not json", R"({"version":2,"entries":{}})"}) {
    write(nonces, bad_nonces);
    auto failed = new_epk_verifier(fx_["org_public_key"].get<std::string>(), nonces, clock_.fn());
    ASSERT_FALSE(failed) << bad_nonces;
    EXPECT_EQ(failed.error(), EpkError::kReplayStoreUnavailable);
  }
  fs::remove(nonces);
  // The damaged nonce file was removed first, so the unknown version in the revision store is the
  // only cause of this failure.
  write(revisions, R"({"version":3,"entries":{}})");
  EXPECT_EQ(new_epk_verifier(fx_["org_public_key"].get<std::string>(), nonces, clock_.fn()).error(),
            EpkError::kReplayStoreUnavailable);
  fs::remove(revisions);
  EXPECT_TRUE(new_epk_verifier(fx_["org_public_key"].get<std::string>(), nonces, clock_.fn()));
}

// Only a store file that does not exist starts empty: one that cannot be looked at or read
// refuses the verifier, so a replayed request is never admitted against a forgotten store.
TEST_F(VerifierTest, StoresThatCannotBeReadFailClosed) {
  testkit::TempDir dir;
  const fs::path nonces = dir / "epk-nonces.json";
  const fs::path revisions = dir / "epk-task-revisions.json";
  {
    auto v = make(nonces);
    // Accepting the request writes the nonce file that the end of the test brings back; the block
    // then drops this verifier and its memory.
    ASSERT_TRUE(request(v, "aaaaaaaaaaaaaaaa", org_));
  }
  const fs::path kept = dir / "kept.json";
  // Moving the good file aside frees its path for the broken entries to be put there.
  fs::rename(nonces, kept);
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& store);
  };
  const Case cases[] = {
      {"a link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("gone.json", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  // While one store is spoiled the other does not exist, which is acceptable by itself, so each
  // failure is due to the spoiled one.
  for (const fs::path& store : {nonces, revisions}) {
    for (const Case& c : cases) {
      c.spoil(store);
      auto v = new_epk_verifier(fx_["org_public_key"].get<std::string>(), nonces, clock_.fn());
      ASSERT_FALSE(v) << c.what << " at " << store;
      EXPECT_EQ(v.error(), EpkError::kReplayStoreUnavailable) << c.what << " at " << store;
      // Removes the link itself or the empty folder, so that the next case finds the path free.
      fs::remove(store);
    }
  }
  // Readable again: the nonce accepted before the trouble is still refused as a replay.
  fs::rename(kept, nonces);
  auto v = make(nonces);
  EXPECT_EQ(request(v, "aaaaaaaaaaaaaaaa", org_).error(), EpkError::kReplayDetected);
}

TEST_F(VerifierTest, ReplayCacheIsDurableAndPrunedAfterAQuietMinute) {
  testkit::TempDir dir;
  const fs::path nonces = dir / "epk-nonces.json";
  {
    auto v = make(nonces);
    ASSERT_TRUE(request(v, "aaaaaaaaaaaaaaaa", org_));
  }
  auto v = make(nonces);  // a restart remembers the nonce
  EXPECT_EQ(request(v, "aaaaaaaaaaaaaaaa", org_).error(), EpkError::kReplayDetected);
  clock_.set(now_ + 30'000);
  // Only 30000 ms have passed since this verifier was built, which is short of the more than 60000
  // that pruning needs.
  ASSERT_TRUE(request(v, "bbbbbbbbbbbbbbbb", org_));
  EXPECT_EQ(v.replay_cache().size(), 2u);  // not pruned: less than a minute since the last
  // 90001 - 30000 = 60001 ms since the last accepted request, just past the limit. The entries are
  // then 90001 and 60001 ms old, so both are dropped.
  clock_.set(now_ + 90'001);
  ASSERT_TRUE(request(v, "cccccccccccccccc", org_));
  // More than a minute after the last accepted request: every older entry is dropped.
  EXPECT_EQ(v.replay_cache().size(), 1u);
  EXPECT_TRUE(v.replay_cache().contains(v.fingerprint() + ":cccccccccccccccc"));
  auto reread = read_nonce_store(*platform::read_file(nonces));
  // The pruned copy is what was saved, so the file has to hold the same number of entries as the
  // cache.
  EXPECT_EQ(reread->entries.size(), v.replay_cache().size());
}

TEST_F(VerifierTest, UnwritableStoreRefusesAndRemembersNothing) {
  testkit::TempDir dir;
  const fs::path nonces = dir / "epk-nonces.json";
  auto v = make(nonces);
  // A folder that is not empty now stands where the file should go, so saving fails although the
  // request itself is valid.
  fs::create_directories(nonces / "blocker");  // the store file cannot be replaced now
  auto refused = request(v, "dddddddddddddddd", org_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(msg(refused.error()),
            "EPK_REPLAY_STORE_UNAVAILABLE: Durable replay protection is unavailable");
  EXPECT_TRUE(v.replay_cache().empty());
  EpkTaskView view{1, "org-1", "sync", "t", 1, json::object()};
  // The same obstacle for the other store shows that a task is also refused, and not remembered,
  // when its record cannot be saved.
  fs::create_directories(dir / "epk-task-revisions.json" / "blocker");
  EXPECT_EQ(verify_epk_task_auth(v, task(view, org_), view).error(),
            EpkError::kReplayStoreUnavailable);
  EXPECT_TRUE(v.revision_store().empty());
  // Once the store is writable again, the same request is judged afresh.
  fs::remove_all(nonces);
  fs::remove_all(dir / "epk-task-revisions.json");
  // The same nonce is accepted now; had the failed attempt been remembered, this would be a
  // replay.
  EXPECT_TRUE(request(v, "dddddddddddddddd", org_));
  EXPECT_TRUE(verify_epk_task_auth(v, task(view, org_), view));
}

TEST_F(VerifierTest, Rotation) {
  const json& r = fx_["rotation"];
  const std::string pinned = fx_["org_public_key"];
  const std::uint64_t ts = r["timestamp"];
  // Exactly 30000 ms after signing is still inside the window, and the next check is one
  // millisecond beyond it.
  EXPECT_TRUE(verify_epk_rotation(pinned, r["new_public_key"].get<std::string>(), ts,
                                  r["signature"].get<std::string>(), ts + 30'000));
  EXPECT_EQ(verify_epk_rotation(pinned, r["new_public_key"].get<std::string>(), ts,
                                r["signature"].get<std::string>(), ts + 30'001)
                .error(),
            EpkError::kRotationExpired);
  // The signature is genuine but belongs to another key than the one given as pinned, so it does
  // not verify.
  EXPECT_EQ(verify_epk_rotation(fx_["agent_public_key"].get<std::string>(),
                                r["new_public_key"].get<std::string>(), ts,
                                r["signature"].get<std::string>(), ts)
                .error(),
            EpkError::kSignatureInvalid);
  // The new key is part of the signed payload, so a genuine signature cannot be used to bring in a
  // different key.
  EXPECT_EQ(verify_epk_rotation(pinned, fx_["agent_public_key"].get<std::string>(), ts,
                                r["signature"].get<std::string>(), ts)
                .error(),
            EpkError::kSignatureInvalid);
}

TEST(EpkErrorTest, TextsAndCodes) {
  EXPECT_EQ(epk_error_code(EpkError::kGrantScopeExceeded), "EPK_GRANT_SCOPE_EXCEEDED");
  // Texts and numbers are compared literally, so a changed wording or code fails here even if the
  // names of the errors stay the same.
  EXPECT_EQ(to_error(EpkError::kTaskRevisionConflict).message,
            "EPK_TASK_REVISION_CONFLICT: This task revision was already accepted with a different "
            "payload");
  EXPECT_EQ(to_error(EpkError::kReplayStoreUnavailable).code, Errc::kUnavailable);
  EXPECT_EQ(epk_outcome_code(std::unexpected(EpkError::kGrantInvalid)), 6);
  EXPECT_EQ(epk_outcome_code(std::unexpected(EpkError::kTaskRevisionConflict)), 10);
  EXPECT_EQ(epk_outcome_code({}), 11);
}

}  // namespace
}  // namespace tarnbeck::crypto
