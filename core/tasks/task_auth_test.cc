/*
 * Checks the refusal texts, path and scope rules first as plain functions, then the full transfer
 * and revocation checks against a real gate with a test key. The fixture signs authorisations for
 * tasks it builds, so most negative cases start from something valid and spoil one detail, which
 * shows the rule responsible for the refusal. Gate state persists within one test: an accepted
 * revision affects later calls, so the order of statements in the revocation tests is part of what
 * they check. Texts are mostly compared in full, since the codes at their beginning drive
 * categories and log levels.
 */
#include "core/tasks/task_auth.h"

#include <gtest/gtest.h>

#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

using nlohmann::json;
using testing::OrgKey;
using testing::run_sync;
using testkit::run_sync;

// The lower-case text and the one behind a blank fall to the default category, which pins the
// match as case-sensitive and tied to the first character. Empty text still gets a category, and
// the output then ends in the blank after the bracket. The verifier and grant texts show that a
// known code without a table entry also takes the default.
TEST(CodedRefusalTest, CategoryComesFromTheBeginningOfTheText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kEpkPendingAcceptText, "endpoint_lock_pending"},
      {kEpkRemovalPendingText, "endpoint_lock_removal_pending"},
      {kEpkInvalidConfigurationText, "endpoint_lock_invalid_config"},
      {kEpkNotAcceptedText, "endpoint_lock_not_accepted"},
      {kTransferAuthRequiredText, "epk_task_auth_required"},
      {"EPK_FILE_REQUEST_REVOKED: this inbox authorization has been revoked",
       "epk_file_request_scope"},
      {"EPK_FILE_REQUEST_SCOPE_INVALID: x", "epk_file_request_scope"},
      {kEpkVerifierUnavailableText, "epk_task_auth_invalid"},
      {"EPK_GRANT_EXPIRED: delegation grant is expired or not yet valid", "epk_task_auth_invalid"},
      {"epk_pending_accept in lower case", "epk_task_auth_invalid"},
      {" EPK_PENDING_ACCEPT behind a blank", "epk_task_auth_invalid"},
      {"", "epk_task_auth_invalid"},
  };
  for (const auto& [text, category] : cases) {
    EXPECT_EQ(coded_refusal_message(text),
              "[code:" + std::string(category) + "] " + std::string(text));
  }
}

// Covers both sides of each rule: "..a" and "b.." are ordinary names while ".." alone is refused,
// and C2 85 is refused while C2 A0 passes. One bad component voids the whole path; no partial list
// comes back.
TEST(InboxPathTest, SplitsSafePathsOnly) {
  using Parts = std::vector<std::string>;
  const std::pair<std::string_view, std::optional<Parts>> cases[] = {
      {"a", Parts{"a"}},
      {"a/b c/d.txt", Parts{"a", "b c", "d.txt"}},
      {"..a/b..", Parts{"..a", "b.."}},
      {"é/ü", Parts{"é", "ü"}},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a\\b", std::nullopt},
      {"a/b\tc", std::nullopt},
      {"a/\x7f", std::nullopt},
      {"a/\xc2\x85", std::nullopt},            // U+0085
      {"a/\xc2\xa0", Parts{"a", "\xc2\xa0"}},  // U+00A0 is no control character
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_inbox_path(text), want) << text;
}

// The near misses each fail a different condition: wrong value, wrong type, a second key, no key,
// and a container or value that is not an object. The bare true and the array must be turned away
// before any key lookup.
TEST(InboxPathTest, RevocationScopeIsExactlyRevokedTrue) {
  const std::pair<json, bool> cases[] = {
      {json{{"revoked", true}}, true},
      {json{{"revoked", false}}, false},
      {json{{"revoked", 1}}, false},
      {json{{"revoked", "true"}}, false},
      {json{{"revoked", true}, {"targetPath", ""}}, false},
      {json::object(), false},
      {json::array({true}), false},
      {json(true), false},
  };
  for (const auto& [scope, want] : cases) EXPECT_EQ(is_revocation_scope(scope), want) << scope;
}

// A public inbox receipt for endpoint "ep-1" into share "sh-1".
cloud::TransferTask inbox_task(std::string dest_path) {
  // Fields not set here, such as the source share, source path and delete_source_after_transfer,
  // rely on their empty or false defaults; the receipt check needs them that way.
  cloud::TransferTask t;
  t.transfer_id = "t-1";
  t.role = "receiver";
  t.transfer_method = "r2";
  t.requested_via = "shuttle";
  t.receive_claim_required = true;
  t.is_folder = true;
  t.source_peer.endpoint_id = "ep-1";
  t.target_peer.endpoint_id = "ep-1";
  t.dest_share_id = "sh-1";
  t.dest_path = std::move(dest_path);
  return t;
}

// The endpoint and Share match inbox_task, so by default only the root decides whether a
// destination is accepted.
json inbox_scope(std::string root) {
  return json{{"targetEndpointId", "ep-1"}, {"targetShareId", "sh-1"}, {"targetPath", root}};
}

// Each change breaks one condition of the receipt while the scope and destination stay valid, so
// the refusal can only come from the task. Resetting the optional fields shows that an absent
// value does not count as a match: no method is not "r2", and no claim flag is not true.
TEST(FileRequestScopeTest, OnlyPublicInboxReceiptsQualify) {
  using Change = void (*)(cloud::TransferTask&);
  const Change changes[] = {
      [](cloud::TransferTask& t) { t.role = "sender"; },
      [](cloud::TransferTask& t) { t.transfer_method = "p2p"; },
      [](cloud::TransferTask& t) { t.transfer_method.reset(); },
      [](cloud::TransferTask& t) { t.requested_via = "web"; },
      [](cloud::TransferTask& t) { t.receive_claim_required = false; },
      [](cloud::TransferTask& t) { t.receive_claim_required.reset(); },
      [](cloud::TransferTask& t) { t.is_folder = false; },
      [](cloud::TransferTask& t) { t.delete_source_after_transfer = true; },
      [](cloud::TransferTask& t) { t.source_share_id = "sh-9"; },
      [](cloud::TransferTask& t) { t.source_path = "x"; },
      [](cloud::TransferTask& t) { t.source_paths = std::vector<std::string>{"x"}; },
      [](cloud::TransferTask& t) { t.source_peer.endpoint_id = "ep-2"; },
      [](cloud::TransferTask& t) { t.target_peer.endpoint_id = "ep-2"; },
  };
  for (Change change : changes) {
    // A fresh task for each change, so that breaks do not add up and hide one another.
    auto task = inbox_task("in/file");
    change(task);
    auto r = check_file_request_scope(task, "ep-1", inbox_scope("in"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r),
              "EPK_FILE_REQUEST_TASK_INVALID: task is not a public R2 inbox receipt");
  }
  // A present but empty list is accepted like an absent one, the counterpart of the {"x"} case
  // above.
  auto task = inbox_task("in/file");
  task.source_paths = std::vector<std::string>{};
  EXPECT_TRUE(
      std::holds_alternative<json>(check_file_request_scope(task, "ep-1", inbox_scope("in"))));
}

// The refusals are listed in the order the checks run, and each scope is built to pass the earlier
// checks and fail at its own. Moving a check in check_file_request_scope can therefore change
// which text a case gets.
TEST(FileRequestScopeTest, ScopeRulesInOrder) {
  struct Case {
    std::string dest;
    json scope;
    std::optional<std::string> refusal;  // none: the inbox scope is returned
  };
  json extra = inbox_scope("in");
  extra["more"] = 1;
  // The filler key keeps the count at three; without it the size check would answer first and the
  // missing endpoint would never be reached.
  json no_endpoint = inbox_scope("in");
  no_endpoint.erase("targetEndpointId");
  no_endpoint["x"] = 1;
  // A number in place of the Share id, and below it a null root, are reported as missing, because
  // a member that is not a string is treated as not there. An empty string root is different: it
  // is valid and means the whole Share.
  json share_number = inbox_scope("in");
  share_number["targetShareId"] = 5;
  json root_null = inbox_scope("in");
  root_null["targetPath"] = nullptr;
  json other_endpoint = inbox_scope("in");
  other_endpoint["targetEndpointId"] = "ep-2";
  json other_share = inbox_scope("in");
  other_share["targetShareId"] = "sh-2";
  // The path cases turn on components. "inbox/f" shares letters with root "in" but not a
  // component; "a/bc/f" matches "a" and then fails on "bc" against "b"; "a" is shorter than root
  // "a/b"; "in" equals its root and has nothing below it. An empty destination is refused even
  // under the empty root, since it names no file.
  const Case cases[] = {
      {"in/f", json{{"revoked", true}},
       "EPK_FILE_REQUEST_REVOKED: this inbox authorization has been revoked"},
      {"in/f", json::array(),
       "EPK_FILE_REQUEST_SCOPE_INVALID: authorization scope is not an object"},
      {"in/f", extra, "EPK_FILE_REQUEST_SCOPE_INVALID: authorization scope has unexpected fields"},
      {"in/f", no_endpoint, "EPK_FILE_REQUEST_SCOPE_INVALID: target endpoint is missing"},
      {"in/f", share_number, "EPK_FILE_REQUEST_SCOPE_INVALID: target Share is missing"},
      {"in/f", root_null, "EPK_FILE_REQUEST_SCOPE_INVALID: target root is missing"},
      {"in/f", other_endpoint,
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: endpoint or Share is outside the authorized inbox"},
      {"in/f", other_share,
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: endpoint or Share is outside the authorized inbox"},
      {"in/f", inbox_scope("/in"), "EPK_FILE_REQUEST_SCOPE_INVALID: target root is unsafe"},
      {"in/../f", inbox_scope("in"), "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination path is unsafe"},
      {"", inbox_scope(""), "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination path is unsafe"},
      {"in", inbox_scope("in"),
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside the authorized inbox root"},
      {"inbox/f", inbox_scope("in"),
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside the authorized inbox root"},
      {"a/bc/f", inbox_scope("a/b"),
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside the authorized inbox root"},
      {"a", inbox_scope("a/b"),
       "EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside the authorized inbox root"},
      {"a/b/c", inbox_scope("a/b"), std::nullopt},
      {"f", inbox_scope(""), std::nullopt},
      {"x/y/z", inbox_scope(""), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_file_request_scope(inbox_task(c.dest), "ep-1", c.scope);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.dest << " " << c.scope;
      EXPECT_EQ(std::get<std::string>(r), *c.refusal) << c.dest << " " << c.scope;
    } else {
      // The refusal is read only when the assertion fails, and then the variant does hold a
      // string.
      ASSERT_TRUE(std::holds_alternative<json>(r)) << std::get<std::string>(r);
      // The scope is rebuilt key by key from the accepted strings, so equality also shows that
      // nothing was added or lost.
      EXPECT_EQ(std::get<json>(r), c.scope);
    }
  }
}

// Transfer tasks checked against a gate with a pinned key and organisation "org-1".
class TransferAuthTest : public ::testing::Test {
 protected:
  // Both settings are needed before a signature can be judged; RevocationUnavailableTest shows the
  // refusals when either is absent.
  TransferAuthTest() : gate_(dir_ / "config.toml") {
    run_sync(gate_.update_epk_verifier(org_.public_b64()));
    run_sync(gate_.set_epk_org_id("org-1"));
  }

  // An outgoing file from ep-1 to ep-2. sourcePaths, the target's public key and requestedVia stay
  // absent, so the signed scope carries nulls for them.
  static cloud::TransferTask transfer() {
    cloud::TransferTask t;
    t.transfer_id = "tr-1";
    t.role = "sender";
    t.file_name = "a.txt";
    t.source_share_id = "sh-s";
    t.source_path = "docs/a.txt";
    t.dest_share_id = "sh-d";
    t.dest_path = "in/a.txt";
    t.source_peer.endpoint_id = "ep-1";
    t.target_peer.endpoint_id = "ep-2";
    return t;
  }

  // Signs the scope that transfer_auth_scope produces, the same function the check uses. A changed
  // key would therefore alter both sides and go unnoticed here; the literal JSON in the twelve-key
  // test is what guards the format. Callers must sign after setting the fields they want covered.
  crypto::EpkTaskAuthV1 auth_for(const cloud::TransferTask& t, std::uint64_t revision = 1) const {
    crypto::EpkTaskView v;
    v.org_id = "org-1";
    v.kind = "transfer";
    v.task_id = t.transfer_id;
    v.revision = revision;
    v.scope = transfer_auth_scope(t);
    return org_.authorise(v);
  }

  // Used for inbox authorisations and revocations alike, which differ only in scope. The
  // organisation is fixed to org-1, so a foreign one has to be built by hand.
  crypto::EpkTaskAuthV1 inbox_auth(std::string task_id, std::uint64_t revision, json scope) const {
    crypto::EpkTaskView v;
    v.org_id = "org-1";
    v.kind = "file-request";
    v.task_id = std::move(task_id);
    v.revision = revision;
    v.scope = std::move(scope);
    return org_.authorise(v);
  }

  // Plays the part of endpoint ep-1, which inbox_task names as both peers. run_sync finishes the
  // coroutine before returning, so the references to the task and gate stay valid.
  std::optional<std::string> refusal(const cloud::TransferTask& t) {
    return run_sync(transfer_task_auth_refusal(gate_, t, "ep-1"));
  }

  // Must stay declared before gate_: members are built in this order, and the gate's constructor
  // argument uses the directory. On teardown the gate goes first and the directory last.
  testkit::TempDir dir_;
  OrgKey org_{3};
  EpkGateState gate_;
};

// The literal pins key names and the null for each absent value, since a signer elsewhere has to
// arrive at the same scope. The second half sets the three optional fields and expects [] rather
// than null for a list that is present but empty.
TEST_F(TransferAuthTest, TransferScopeHasTwelveKeysWithNullsForAbsentValues) {
  auto t = transfer();
  EXPECT_EQ(transfer_auth_scope(t), json::parse(R"({
    "sourceEndpointId": "ep-1", "sourceShareId": "sh-s", "sourcePath": "docs/a.txt",
    "sourcePaths": null, "targetEndpointId": "ep-2", "targetShareId": "sh-d",
    "targetPath": "in/a.txt", "targetX25519PublicKey": null, "requestedVia": null,
    "fileName": "a.txt", "isFolder": false, "deleteSourceAfterTransfer": false})"));
  t.source_paths = std::vector<std::string>{};
  t.target_peer.x25519_public_key = "k";
  t.requested_via = "web";
  const json scope = transfer_auth_scope(t);
  EXPECT_EQ(scope["sourcePaths"], json::array());
  EXPECT_EQ(scope["targetX25519PublicKey"], "k");
  EXPECT_EQ(scope["requestedVia"], "web");
}

TEST_F(TransferAuthTest, TransferTasksNeedTheirOwnAuthorisation) {
  const std::string invalid =
      "[code:epk_task_auth_invalid] " + std::string(kEpkTaskAuthInvalidText);
  auto signed_task = transfer();
  signed_task.epk_task_auth = auth_for(signed_task);
  // Accepted once before the negative cases, which proves that the key, organisation and scope in
  // use are good, so the later refusals come from what each case changes.
  EXPECT_EQ(refusal(signed_task), std::nullopt);

  struct Case {
    const char* name;
    cloud::TransferTask task;
    std::optional<std::string> want;
  };
  auto missing = transfer();
  auto revision_two = transfer();
  // Signed correctly for revision 2, but an ordinary transfer is expected at revision 1. The
  // separate id keeps it apart from the tr-1 authorisation accepted above.
  revision_two.transfer_id = "tr-2";
  revision_two.epk_task_auth = auth_for(revision_two, 2);
  // Signed without sourcePaths (null), carried with an empty list.
  auto paths_differ = transfer();
  paths_differ.transfer_id = "tr-3";
  paths_differ.epk_task_auth = auth_for(paths_differ);
  // Changed after signing on purpose: the signature covers null while the check now builds [].
  paths_differ.source_paths = std::vector<std::string>{};
  auto other_task = transfer();
  other_task.transfer_id = "tr-4";
  // Both tasks have the same scope, as the transfer id is not part of it. Only the expected task
  // id, tr-4 against the signed tr-1, tells them apart.
  other_task.epk_task_auth = signed_task.epk_task_auth;
  auto inbox_with_grant = inbox_task("in/f");
  inbox_with_grant.epk_task_auth = inbox_auth("fr-1", 1, inbox_scope("in"));
  // An empty grant is enough, because its mere presence is refused before the scope or the
  // signature is looked at.
  inbox_with_grant.epk_task_auth->grant = crypto::EpkDelegationGrantV1{};
  // Properly signed, so the refusal comes from comparing "out" with the root "in" and not from the
  // signature.
  auto inbox_outside = inbox_task("out/f");
  inbox_outside.epk_task_auth = inbox_auth("fr-1", 1, inbox_scope("in"));
  const Case cases[] = {
      {"no authorisation", missing,
       "[code:epk_task_auth_required] EPK_TASK_AUTH_REQUIRED: transfer task is missing TarnSignet "
       "authorization"},
      {"revision 2", revision_two, invalid},
      {"sourcePaths empty instead of absent", paths_differ, invalid},
      {"authorisation of another task", other_task, invalid},
      {"inbox authorisation signed by a delegate", inbox_with_grant,
       "[code:epk_file_request_scope] EPK_FILE_REQUEST_SCOPE_INVALID: standing inbox "
       "authorization must be org-root signed"},
      {"inbox destination outside its root", inbox_outside,
       "[code:epk_file_request_scope] EPK_FILE_REQUEST_SCOPE_EXCEEDED: destination is outside "
       "the authorized inbox root"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.task), c.want) << c.name;
}

// The authorisation is valid, so the refusal stems from the pending state alone. It also shows
// that a text coming back from the gate gets its own category instead of the general invalid one.
TEST_F(TransferAuthTest, GateBlockComesBackCoded) {
  auto t = transfer();
  t.epk_task_auth = auth_for(t);
  run_sync(gate_.set_epk_pending_accept(true));
  EXPECT_EQ(refusal(t), "[code:endpoint_lock_pending] " + std::string(kEpkPendingAcceptText));
}

// Removing the pinned key lifts the check, so even a task without authorisation passes. Setting
// the requirement brings it back with still no key present: the missing authorisation is noticed
// before a verifier is asked for.
TEST_F(TransferAuthTest, NothingIsAskedWhilePinningIsNotEnforced) {
  run_sync(gate_.update_epk_verifier(std::nullopt));
  EXPECT_EQ(refusal(transfer()), std::nullopt);
  run_sync(gate_.set_epk_required(true));
  EXPECT_EQ(refusal(transfer()),
            "[code:epk_task_auth_required] " + std::string(kTransferAuthRequiredText));
}

// Follows one file request through its life: revision 1 accepted, revision 2 revoking it, revision
// 1 refused. Each step depends on the revision recorded by the one before.
TEST_F(TransferAuthTest, RevocationRetiresOlderInboxAuthorisations) {
  // Revision 1 of file request fr-1 admits a receipt.
  auto receipt = inbox_task("in/a");
  receipt.epk_task_auth = inbox_auth("fr-1", 1, inbox_scope("in"));
  // An assertion that stops the test, because the later refusal proves a retirement only if
  // revision 1 was good beforehand.
  ASSERT_EQ(refusal(receipt), std::nullopt);

  testkit::LogCapture log;
  // Same id with a higher revision; 2 over 1 is what retires the earlier one.
  std::vector<crypto::EpkTaskAuthV1> revocations{inbox_auth("fr-1", 2, json{{"revoked", true}})};
  // The list is passed as a copy, so its first entry can be delivered again below.
  run_sync(verify_file_request_revocation(revocations, gate_));
  EXPECT_EQ(log.matching("[Agent] File Request fr-1 authorization retired at revision 2").size(),
            1u);

  // The same receipt under revision 1 is now superseded.
  auto again = inbox_task("in/b");
  // A new destination under the same root and revision: the receipt fits the scope, and the
  // revision alone makes it fail.
  again.epk_task_auth = inbox_auth("fr-1", 1, inbox_scope("in"));
  EXPECT_EQ(refusal(again),
            "[code:epk_task_auth_invalid] EPK_TASK_REVISION_SUPERSEDED: a newer authorization for "
            "this task has already been accepted");
  // The revocation itself, delivered again by a later heartbeat, is a repeat and accepted;
  // an older one is superseded and logged at debug only.
  EXPECT_EQ(run_sync(file_request_revocation_refusal(revocations[0], gate_)), std::nullopt);
  // Well formed and signed, yet revision 1 is below the accepted 2. Being a revocation gives it no
  // precedence over the order of revisions.
  auto older = inbox_auth("fr-1", 1, json{{"revoked", true}});
  EXPECT_EQ(run_sync(file_request_revocation_refusal(older, gate_)),
            "EPK_REVOCATION_SUPERSEDED: a newer revision for this File Request is already "
            "accepted");
}

// All refused revocations use revision 5 of fr-2, so a single check with revision 4 at the end can
// reveal whether any of them was recorded after all.
TEST_F(TransferAuthTest, RevocationRefusalsChangeNothing) {
  struct Case {
    const char* name;
    crypto::EpkTaskAuthV1 revocation;
    std::string want;
  };
  // The kind is altered after signing, which breaks the signature as well, but the kind is checked
  // first and gives the text. The grant added below is likewise caught before verification.
  auto transfer_kind = inbox_auth("fr-2", 5, json{{"revoked", true}});
  transfer_kind.kind = "transfer";
  auto delegated = inbox_auth("fr-2", 5, json{{"revoked", true}});
  delegated.grant = crypto::EpkDelegationGrantV1{};
  // Signed with the pinned key itself, so only the organisation is wrong; a matching key does not
  // make up for org-2.
  crypto::EpkTaskView foreign;
  foreign.org_id = "org-2";
  foreign.kind = "file-request";
  foreign.task_id = "fr-2";
  foreign.revision = 5;
  foreign.scope = json{{"revoked", true}};
  auto badly_signed = inbox_auth("fr-2", 5, json{{"revoked", true}});
  // Only the signature is replaced, by one from another key. Kind, grant, scope and organisation
  // all still fit, which carries this case through to the signature check.
  badly_signed.signature = OrgKey(4).authorise(foreign).signature;
  const Case cases[] = {
      {"another kind", transfer_kind, "EPK_REVOCATION_INVALID: not a File Request revocation"},
      {"delegated", delegated,
       "EPK_REVOCATION_INVALID: revocation must be organization-root signed"},
      {"not a revocation scope", inbox_auth("fr-2", 5, inbox_scope("in")),
       "EPK_REVOCATION_INVALID: scope is not a revocation"},
      {"another organisation", org_.authorise(foreign),
       "EPK_REVOCATION_INVALID: revocation belongs to another organization"},
      {"bad signature", badly_signed, "EPK_REVOCATION_INVALID: revocation signature is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_sync(file_request_revocation_refusal(c.revocation, gate_)), c.want) << c.name;
  }
  // None of them retired revision 4 of fr-2.
  auto receipt = inbox_task("in/a");
  // Would be refused as superseded had revision 5 been accepted.
  receipt.epk_task_auth = inbox_auth("fr-2", 4, inbox_scope("in"));
  EXPECT_EQ(refusal(receipt), std::nullopt);

  testkit::LogCapture log;
  // The refused entry stands first, so the second log line proves that the loop goes on. Revision
  // 6 is above the 4 just accepted and can be retired normally.
  std::vector<crypto::EpkTaskAuthV1> list{transfer_kind,
                                          inbox_auth("fr-2", 6, json{{"revoked", true}})};
  run_sync(verify_file_request_revocation(list, gate_));
  EXPECT_EQ(log.matching("[Agent] Ignoring File Request fr-2 revocation: EPK_REVOCATION_INVALID: "
                         "not a File Request revocation")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[Agent] File Request fr-2 authorization retired at revision 6").size(),
            1u);
}

// The same correctly signed revocation is tried twice. The missing verifier is reported first, and
// once a key is set the missing organisation is reported; neither case is mistaken for a bad
// revocation, since the code says UNAVAILABLE and not INVALID.
TEST(RevocationUnavailableTest, MissingVerifierOrOrganisationRefuses) {
  testkit::TempDir dir;
  OrgKey org(3);
  EpkGateState gate(dir / "config.toml");
  crypto::EpkTaskView v;
  v.org_id = "org-1";
  v.kind = "file-request";
  v.task_id = "fr-1";
  v.revision = 1;
  v.scope = json{{"revoked", true}};
  const auto revocation = org.authorise(v);
  EXPECT_EQ(run_sync(file_request_revocation_refusal(revocation, gate)),
            "EPK_REVOCATION_UNAVAILABLE: TarnSignet verifier is unavailable");
  run_sync(gate.update_epk_verifier(org.public_b64()));
  EXPECT_EQ(run_sync(file_request_revocation_refusal(revocation, gate)),
            "EPK_REVOCATION_UNAVAILABLE: organization identity is unavailable");
}

}  // namespace
}  // namespace tarnbeck::tasks
