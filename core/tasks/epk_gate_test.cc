/*
 * Drives the gate synchronously through run_sync and compares its answers with the fixed refusal
 * texts. The fixture places the configuration path in a temporary directory, so a pinned key gets
 * real store files there, which some tests inspect, delete or corrupt. Each fixture test starts
 * from inactive cells and sets what it needs. The last test builds its own gate, because it is
 * about having no configuration path.
 */
#include "core/tasks/epk_gate.h"

#include <gtest/gtest.h>

#include "core/crypto/epk_stores.h"
#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::OrgKey;
using testing::run_sync;
using testkit::run_sync;

// One value for each verifier state: NotConfigured, Ready and Invalid, in that order.
enum class Key { kNone, kPinned, kGarbage };

class EpkGateTest : public ::testing::Test {
 protected:
  EpkGateTest() : gate_(dir_ / "config.toml") {}

  // Sets all four cells on every call, so a table row inherits nothing from the row before it. The
  // organisation id is left alone, as neither the block reason nor the enforcement reads it.
  void set_cells(bool pending, bool removal, Key key, bool required) {
    run_sync(gate_.set_epk_pending_accept(pending));
    run_sync(gate_.set_epk_removal_pending(removal));
    run_sync(gate_.set_epk_required(required));
    std::optional<std::string> text;
    if (key == Key::kPinned) text = org_.public_b64();
    if (key == Key::kGarbage) text = "not a key";
    run_sync(gate_.update_epk_verifier(text));
  }

  // The content that gets signed. Its defaults equal what check() expects, so a test that changes
  // one field knows which difference caused the refusal.
  crypto::EpkTaskView view(std::uint64_t revision, json scope = {{"endpoint", "ep-1"}}) {
    crypto::EpkTaskView v;
    v.org_id = "org-1";
    v.kind = "share-link";
    v.task_id = "stg-1";
    v.revision = revision;
    v.scope = std::move(scope);
    return v;
  }

  // Asks through the public entry point, block reason included. |revision| and |scope| are what
  // the gate expects, independent of what |auth| was signed for.
  std::optional<std::string> check(const crypto::EpkTaskAuthV1& auth, std::uint64_t revision,
                                   json scope = {{"endpoint", "ep-1"}}) {
    return run_sync(
        gate_.task_auth_error_message(auth, "share-link", "stg-1", std::move(scope), revision));
  }

  // Declared before |gate_|, whose initialiser builds a path inside it; the reverse order would
  // use the directory before it exists.
  testkit::TempDir dir_;
  OrgKey org_{7};
  // Signs authorisations that must fail while the key of |org_| is pinned.
  OrgKey other_{9};
  EpkGateState gate_;
};

TEST_F(EpkGateTest, BlockReasonAndEnforcementFollowTheCellsInTheirOrder) {
  struct Case {
    bool pending, removal;
    Key key;
    bool required;
    std::optional<std::string_view> reason;
    bool enforced;
  };
  // Rows with several causes set pin down the precedence. The fifth row shows that the two answers
  // are independent: a pending removal blocks although no signature is enforced. A garbage key
  // blocks even when pinning is not required.
  const Case cases[] = {
      {false, false, Key::kNone, false, std::nullopt, false},
      {true, true, Key::kPinned, true, kEpkPendingAcceptText, true},
      {true, false, Key::kGarbage, true, kEpkPendingAcceptText, true},
      {false, true, Key::kGarbage, true, kEpkRemovalPendingText, true},
      {false, true, Key::kNone, false, kEpkRemovalPendingText, false},
      {false, false, Key::kGarbage, false, kEpkInvalidConfigurationText, true},
      {false, false, Key::kNone, true, kEpkNotAcceptedText, true},
      {false, false, Key::kPinned, true, std::nullopt, true},
      {false, false, Key::kPinned, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.pending << c.removal << static_cast<int>(c.key) << c.required);
    set_cells(c.pending, c.removal, c.key, c.required);
    EXPECT_EQ(run_sync(gate_.epk_block_reason()), c.reason);
    EXPECT_EQ(run_sync(gate_.epk_enforced()), c.enforced);
  }
}

TEST_F(EpkGateTest, CopiesShareTheCells) {
  EpkGateState copy = gate_;
  run_sync(copy.set_epk_removal_pending(true));
  EXPECT_TRUE(run_sync(gate_.is_epk_removal_pending()));
  EXPECT_EQ(run_sync(gate_.epk_block_reason()), kEpkRemovalPendingText);
}

TEST_F(EpkGateTest, TaskAuthorisationRefusesWithoutVerifierOrOrganisation) {
  // Correctly signed, so each refusal below comes from the state of the gate and not from the
  // authorisation.
  const auto auth = org_.authorise(view(1));
  // Inactive cells: no verifier.
  EXPECT_EQ(check(auth, 1), kEpkVerifierUnavailableText);
  // A pending key change outranks every task-authorisation code.
  run_sync(gate_.set_epk_pending_accept(true));
  EXPECT_EQ(check(auth, 1), kEpkPendingAcceptText);
  run_sync(gate_.set_epk_pending_accept(false));
  // A ready verifier without an organisation id: the verifier is not consulted.
  run_sync(gate_.update_epk_verifier(org_.public_b64()));
  EXPECT_EQ(check(auth, 1), kEpkOrgUnavailableText);
  // An accepted authorisation creates this file, so its absence shows that nothing was recorded.
  EXPECT_FALSE(fs::exists(dir_ / crypto::kTaskRevisionStoreFileName));
}

TEST_F(EpkGateTest, TaskAuthorisationMapsTheVerifierOutcomes) {
  run_sync(gate_.update_epk_verifier(org_.public_b64()));
  run_sync(gate_.set_epk_org_id("org-1"));

  // Makes 3 the accepted revision, which the table below builds on.
  EXPECT_EQ(check(org_.authorise(view(3)), 3), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / crypto::kTaskRevisionStoreFileName));
  // The same authorisation again is a repeat, still accepted.
  EXPECT_EQ(check(org_.authorise(view(3)), 3), std::nullopt);

  struct Case {
    const char* name;
    crypto::EpkTaskAuthV1 auth;
    std::uint64_t revision;
    json scope;
    std::string_view message;
  };
  // Signed with the pinned key but for a foreign organisation. The gate expects "org-1", so the
  // verifier refuses it with the general text.
  auto other_org = view(4);
  other_org.org_id = "org-2";
  // The first four cases are signed for revision 4, above the accepted 3, so the revision store is
  // not what refuses them. The last two need 3 to be still the accepted revision: 2 is older, and
  // 3 with another scope conflicts. Had a refused 4 been recorded, the final case would not report
  // a conflict.
  const Case cases[] = {
      {"signed by another key",
       other_.authorise(view(4)),
       4,
       {{"endpoint", "ep-1"}},
       kEpkTaskAuthInvalidText},
      {"another organisation",
       org_.authorise(other_org),
       4,
       {{"endpoint", "ep-1"}},
       kEpkTaskAuthInvalidText},
      {"scope differs from the expected one",
       org_.authorise(view(4)),
       4,
       {{"endpoint", "ep-2"}},
       kEpkTaskAuthInvalidText},
      {"revision differs from the expected one",
       org_.authorise(view(4)),
       5,
       {{"endpoint", "ep-1"}},
       kEpkTaskAuthInvalidText},
      {"older than the accepted revision",
       org_.authorise(view(2)),
       2,
       {{"endpoint", "ep-1"}},
       "EPK_TASK_REVISION_SUPERSEDED: a newer authorization for this task has already been "
       "accepted"},
      {"accepted revision with another payload",
       org_.authorise(view(3, {{"endpoint", "x"}})),
       3,
       {{"endpoint", "x"}},
       "EPK_TASK_REVISION_CONFLICT: this task revision was already accepted with a different "
       "payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.auth, c.revision, c.scope), std::optional<std::string>(c.message)) << c.name;
  }
}

TEST_F(EpkGateTest, VerifierUpdatesLogOnlyRealChanges) {
  testkit::LogCapture log;
  const std::string fp = org_.fingerprint();
  run_sync(gate_.update_epk_verifier(std::nullopt));       // already NotConfigured
  run_sync(gate_.update_epk_verifier(org_.public_b64()));  // built
  run_sync(gate_.update_epk_verifier(org_.public_b64()));  // unchanged
  run_sync(gate_.update_epk_verifier("not a key"));        // invalid
  run_sync(gate_.update_epk_verifier("not a key"));        // the same invalid text
  run_sync(gate_.update_epk_verifier(std::nullopt));       // removed
  run_sync(gate_.set_epk_required(true));
  run_sync(gate_.set_epk_required(true));
  run_sync(gate_.set_epk_pending_accept(false));
  run_sync(gate_.set_epk_pending_accept(true));
  run_sync(gate_.set_epk_removal_pending(true));

  std::vector<std::string> got;
  for (const std::string& line : log.lines()) {
    // Cuts off whatever the logger puts before the message, so that only the gate's own words are
    // compared.
    if (auto at = line.find("[Agent] EPK"); at != std::string::npos) got.push_back(line.substr(at));
    if (auto at = line.find("[Agent] Invalid"); at != std::string::npos) {
      got.push_back(line.substr(at));
    }
  }
  // Eleven calls, six lines: clearing an empty cell, repeating a key, repeating an invalid text
  // and setting a flag to its present value all stay silent.
  const std::vector<std::string> want = {
      "[Agent] EPK verifier updated (fingerprint: " + fp + ")",
      "[Agent] Invalid EPK public key configured — failing closed",
      "[Agent] EPK verifier removed (org EPK disabled)",
      "[Agent] EPK required state -> true",
      "[Agent] EPK pending-accept state → true",
      "[Agent] EPK removal-pending state → true",
  };
  EXPECT_EQ(got, want);
  // Scans every captured line, not just the filtered ones, for the key text.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(org_.public_b64()), std::string::npos) << line;
  }
}

TEST_F(EpkGateTest, UnchangedKeyKeepsTheVerifierAndItsMemory) {
  run_sync(gate_.update_epk_verifier(org_.public_b64()));
  run_sync(gate_.set_epk_org_id("org-1"));
  // Stops the test on failure, since the rest relies on revision 5 having been accepted.
  ASSERT_EQ(check(org_.authorise(view(5)), 5), std::nullopt);
  // Remove the store file: only the verifier's memory still knows revision 5.
  fs::remove(dir_ / crypto::kTaskRevisionStoreFileName);
  // Returns early because the text is unchanged. A rebuilt verifier would start without the
  // deleted file and accept revision 4 below.
  run_sync(gate_.update_epk_verifier(org_.public_b64()));
  EXPECT_EQ(check(org_.authorise(view(4)), 4),
            "EPK_TASK_REVISION_SUPERSEDED: a newer authorization for this task has already been "
            "accepted");
}

TEST_F(EpkGateTest, UnreadableStoreMakesTheKeyInvalid) {
  { std::ofstream(dir_ / crypto::kNonceStoreFileName) << "{not json"; }
  // The key itself is good; the broken file has to be in place before this call, as the stores are
  // opened when the verifier is built.
  run_sync(gate_.update_epk_verifier(org_.public_b64()));
  EXPECT_EQ(run_sync(gate_.epk_block_reason()), kEpkInvalidConfigurationText);
  EXPECT_TRUE(run_sync(gate_.epk_enforced()));
}

TEST(EpkGateWithoutConfigTest, AKeyWithoutPlaceForItsStoresFailsClosed) {
  testkit::TempDir cwd;
  const fs::path before = fs::current_path();
  // The working directory is where a store with an empty path would land, so an empty temporary
  // one makes any stray file visible.
  fs::current_path(cwd.path());
  EpkGateState gate;
  run_sync(gate.update_epk_verifier(OrgKey(7).public_b64()));
  EXPECT_EQ(run_sync(gate.epk_block_reason()), kEpkInvalidConfigurationText);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // The working directory belongs to the whole process, so it is restored for later tests and
  // before |cwd| is removed.
  fs::current_path(before);
}

}  // namespace
}  // namespace tarnbeck::tasks
