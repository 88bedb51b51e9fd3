/*
 * Runs whole key rotations against a real configuration file in a temporary directory and a real
 * gate, then checks three results together: the file, the gate's flags and the log. The fixture
 * builds signed rotations from three organisation keys and applies them at a fixed time. Two
 * wrappers around the configuration store replace or observe the save, and a fault hook makes a
 * chosen pool job throw, so the order of gate changes and file writes can be tested. Cases that
 * share a gate within one test set its flags back before each run.
 */
#include "core/tasks/key_rotation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/async/blocking_job.h"
#include "core/config/config_store.h"
#include "core/tasks/config_epk_access.h"
#include "core/tasks/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;
using testing::OrgKey;
using testing::run_sync;
using testkit::run_sync;

// Serves both as the base for signing timestamps and as the local clock in apply(), so a
// rotation's age is exact however long the test takes.
constexpr std::uint64_t kNow = 1'760'000'000'000;

// The configuration store with its saves failing, as on a full disk.
class FailingSave final : public crypto::EpkConfigAccess {
 public:
  explicit FailingSave(fs::path path) : inner_(std::move(path)) {}
  Result<void> lock() override { return inner_.lock(); }
  void unlock() override { inner_.unlock(); }
  Result<crypto::EpkPinState> load() override { return inner_.load(); }
  // Never reaches inner_, so the file stays byte for byte as it was, while locking and loading
  // still work on the real file.
  Result<void> save(const crypto::EpkPinState&) override {
    return Error(Errc::kIo, "IO error: No space left on device");
  }

 private:
  ConfigEpkAccess inner_;
};

// The configuration store that notes what the gate answers at the moment of each save.
class WatchedSave final : public crypto::EpkConfigAccess {
 public:
  // Holds the gate by reference, so the gate must outlive this object.
  WatchedSave(fs::path path, const EpkGateState& gate) : inner_(std::move(path)), gate_(gate) {}
  Result<void> lock() override { return inner_.lock(); }
  void unlock() override { inner_.unlock(); }
  Result<crypto::EpkPinState> load() override { return inner_.load(); }
  Result<void> save(const crypto::EpkPinState& state) override {
    // Runs inside the save job while the rotation is suspended waiting for it, so the answer
    // reflects just the gate changes made before the write. The test reads the vector after
    // apply() has returned.
    seen.push_back(run_sync(gate_.epk_block_reason()));
    return inner_.save(state);
  }
  std::vector<std::optional<std::string>> seen;

 private:
  ConfigEpkAccess inner_;
  const EpkGateState& gate_;
};

class KeyRotationTest : public ::testing::Test {
 protected:
  KeyRotationTest() : gate_(path_) {}

  // Replaces the whole file. The comment line and the unknown key are there so that tests can
  // check that a save keeps content the program does not itself use.
  void write_config(const std::string& epk_lines) {
    std::ofstream(path_) << "# my notes\n"
                            "endpoint_id = \"ep-1\"\n"
                            "mystery = 'kept'\n"
                         << epk_lines;
  }
  // With an empty argument only the pin is written. Otherwise all three pending fields are set,
  // with the managed flag true so that a later false proves the rotation reset it. The pending
  // text must be a valid key, since its fingerprint is dereferenced unchecked.
  void write_pinned(std::string_view pending = {}) {
    std::string lines = "epk_pinned_key = \"" + pinned_.public_b64() + "\"\n";
    if (!pending.empty()) {
      lines += "epk_pending_key = \"" + std::string(pending) + "\"\n";
      lines += "epk_pending_fingerprint = \"" + *crypto::key_fingerprint(pending) + "\"\n";
      lines += "epk_pending_heartbeat_managed = true\n";
    }
    write_config(lines);
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  config::EndpointConfig config() const { return *config::ConfigStore(path_).read_config_file(); }

  // A rotation to |to| signed by |signer| |age_ms| before now.
  EpkRotation rotation(const OrgKey& to, const OrgKey& signer, std::int64_t age_ms = 0) const {
    // A negative age gives a timestamp in the future: the subtraction is unsigned and wraps, so
    // -31'000 yields 1'760'000'031'000, while 31'000 yields 1'759'999'969'000.
    const std::uint64_t ts = kNow - age_ms;
    // The signature is made over the key and timestamp but not the fingerprint, so a test can swap
    // the fingerprint and still pass signature verification.
    return {to.public_b64(), to.fingerprint(), signer.sign_rotation(to.public_b64(), ts), ts};
  }

  // Uses the real store unless a wrapper is given; a null access therefore does not test the
  // missing-configuration path.
  void apply(EpkRotation r, crypto::EpkConfigAccess* access = nullptr) {
    ConfigEpkAccess real(path_);
    run_sync(apply_epk_rotation(access ? access : &real, pool_, gate_, std::move(r),
                                [] { return kNow; }));
  }

  struct Flags {
    bool required, pending;
    bool operator==(const Flags&) const = default;
  };
  // The pending flag is inferred from the gate's block reason, so it reads true only when that
  // reason is the pending-accept text.
  Flags flags() {
    auto reason = run_sync(gate_.epk_block_reason());
    return {run_sync(gate_.epk_enforced()), reason == kEpkPendingAcceptText};
  }

  // Declaration order matters: path_ is built from dir_, and the constructor passes path_ to
  // gate_, so both must be initialised before it.
  testkit::TempDir dir_;
  fs::path path_ = dir_ / "config.toml";
  OrgKey pinned_{1}, next_{2}, third_{3};
  BlockingPool pool_{1, 4};
  EpkGateState gate_;
};

TEST_F(KeyRotationTest, SignedRotationIsStoredPendingAndThenBlocks) {
  write_pinned();
  testkit::LogCapture log;
  apply(rotation(next_, pinned_));

  auto cfg = config();
  EXPECT_EQ(cfg.epk_pinned_key, pinned_.public_b64());
  EXPECT_EQ(cfg.epk_pending_key, next_.public_b64());
  EXPECT_EQ(cfg.epk_pending_fingerprint, next_.fingerprint());
  EXPECT_FALSE(cfg.epk_pending_heartbeat_managed);
  EXPECT_NE(contents().find("mystery = 'kept'"), std::string::npos);
  EXPECT_NE(contents().find("# my notes"), std::string::npos);
  // The gate started with both flags off, so both were set by this rotation.
  EXPECT_EQ(flags(), (Flags{true, true}));

  EXPECT_EQ(log.matching("[Agent] EPK pending-accept state → true").size(), 1u);
  EXPECT_EQ(log.matching("[EPK] Key rotation verified and stored pending local accept (new "
                         "fingerprint: " +
                         next_.fingerprint() + ")")
                .size(),
            1u);
  // Ed25519 signing is deterministic and the timestamp is fixed, so this rebuilt rotation carries
  // the same signature as the one applied above.
  const auto r = rotation(next_, pinned_);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(next_.public_b64()), std::string::npos) << line;
    EXPECT_EQ(line.find(pinned_.public_b64()), std::string::npos) << line;
    EXPECT_EQ(line.find(r.rotation_signature), std::string::npos) << line;
  }

  // A later rotation to a third key replaces the pending one; the pin stays.
  apply(rotation(third_, pinned_));
  // The third key is signed by the pinned key, not by the pending one: a pending key gains no
  // authority to sign until it is accepted.
  EXPECT_EQ(config().epk_pending_key, third_.public_b64());
  EXPECT_EQ(config().epk_pinned_key, pinned_.public_b64());
}

TEST_F(KeyRotationTest, RefusedRotationsChangeNeitherFileNorGate) {
  struct Case {
    const char* name;
    EpkRotation rotation;
    std::string warn;
  };
  // Has a valid signature, so it gets past verification and is stopped by the fingerprint
  // comparison alone.
  auto wrong_fingerprint = rotation(next_, pinned_);
  wrong_fingerprint.new_fingerprint = third_.fingerprint();
  auto not_base64 = rotation(next_, pinned_);
  not_base64.rotation_signature = "!!";
  // An offset of 31 s lies just outside the 30 s window, tried in both directions. A key that
  // signs its own announcement is refused because only the pinned key may vouch for a new one.
  const Case cases[] = {
      {"31 s old", rotation(next_, pinned_, 31'000),
       "[EPK] Rotation signature verification failed: EPK_ROTATION_EXPIRED"},
      {"31 s ahead", rotation(next_, pinned_, -31'000),
       "[EPK] Rotation signature verification failed: EPK_ROTATION_EXPIRED"},
      {"signed by the new key itself", rotation(next_, next_),
       "[EPK] Rotation signature verification failed: EPK_SIGNATURE_INVALID"},
      {"signature not base64", not_base64,
       "[EPK] Rotation signature verification failed: EPK_SIGNATURE_INVALID"},
      {"fingerprint of another key", wrong_fingerprint,
       "[EPK] Rotation fingerprint mismatch: got " + third_.fingerprint() + ", computed " +
           next_.fingerprint()},
  };
  write_pinned();
  const std::string before = contents();
  for (const Case& c : cases) {
    // A new capture for each case ties the single warning to that case. The file and gate are not
    // reset, since every refusal must leave them as they were.
    testkit::LogCapture log;
    apply(c.rotation);
    EXPECT_EQ(contents(), before) << c.name;
    EXPECT_EQ(flags(), (Flags{false, false})) << c.name;
    EXPECT_EQ(log.matching(c.warn).size(), 1u) << c.name;
    // No gate state change may be logged, whichever form of arrow the message uses.
    EXPECT_TRUE(log.matching("state →").empty()) << c.name;
    EXPECT_TRUE(log.matching("state ->").empty()) << c.name;
  }
}

TEST_F(KeyRotationTest, WithoutPinnedKeyOrConfigurationNothingHappens) {
  write_config("");
  const std::string before = contents();
  testkit::LogCapture log;
  apply(rotation(next_, pinned_));
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(log.matching("[EPK] Rotation received but no pinned key exists — ignoring").size(), 1u);

  // Called directly because apply() would substitute the real store for null. The default clock
  // does no harm here, as the null check returns before the time is read.
  run_sync(apply_epk_rotation(nullptr, pool_, gate_, rotation(next_, pinned_)));
  EXPECT_EQ(log.matching("[EPK] Cannot process rotation: config_path not set").size(), 1u);
  EXPECT_EQ(flags(), (Flags{false, false}));
}

TEST_F(KeyRotationTest, RotationToThePinnedKeyClearsThePendingKey) {
  write_pinned(next_.public_b64());
  // Set by hand to match the stored pending key, so that the cleared flag at the end is a visible
  // change.
  run_sync(gate_.set_epk_pending_accept(true));
  testkit::LogCapture log;
  apply(rotation(pinned_, pinned_));
  auto cfg = config();
  EXPECT_EQ(cfg.epk_pending_key, std::nullopt);
  EXPECT_EQ(cfg.epk_pending_fingerprint, std::nullopt);
  EXPECT_FALSE(cfg.epk_pending_heartbeat_managed);
  EXPECT_EQ(cfg.epk_pinned_key, pinned_.public_b64());
  // Required goes on even though no new key arrived: a verified rotation to the pinned key
  // confirms the pin and lifts only the pending-accept block.
  EXPECT_EQ(flags(), (Flags{true, false}));
  EXPECT_EQ(log.matching("[EPK] Key rotation matches the current pin (fingerprint: " +
                         pinned_.fingerprint() + ")")
                .size(),
            1u);
}

// A failed write keeps the file as it was. A rotation to a new key still blocks work pending
// the operator's decision; clearing a redundant pending key leaves the gate as it was.
TEST_F(KeyRotationTest, FailedWriteKeepsTheFileAndBlocksOnlyForANewKey) {
  struct Case {
    const char* name;
    std::string pending;  // pending key already stored
    bool pending_flag;    // the gate's flag before
    const OrgKey* to;
    std::string warn;
    Flags after;
  };
  // The new key sets its flags before the save, so they survive the failure as {true, true}. The
  // pinned key sets them after it, so the failure leaves the earlier {false, true}.
  const Case cases[] = {
      {"new key", "", false, &next_, "[EPK] Failed to save pending rotated key: ", {true, true}},
      {"pinned key",
       next_.public_b64(),
       true,
       &pinned_,
       "[EPK] Failed to clear redundant rotated key: ",
       {false, true}},
  };
  for (const Case& c : cases) {
    write_pinned(c.pending);
    // The gate is shared by the cases and the first one leaves both flags on, so each case starts
    // by setting its own state.
    run_sync(gate_.update_epk_verifier(std::nullopt));
    run_sync(gate_.set_epk_required(false));
    run_sync(gate_.set_epk_pending_accept(c.pending_flag));
    const std::string before = contents();
    testkit::LogCapture log;
    FailingSave failing(path_);
    apply(rotation(*c.to, pinned_), &failing);
    EXPECT_EQ(contents(), before) << c.name;
    EXPECT_EQ(flags(), c.after) << c.name;
    EXPECT_EQ(log.matching(c.warn).size(), 1u) << c.name;
    // Both success messages start with this text, so its absence shows that neither was logged
    // after the failed save.
    EXPECT_TRUE(log.matching("[EPK] Key rotation").empty()) << c.name;
  }
}

// A new key blocks work before its pending key is written; clearing a redundant pending key
// writes first and opens the gate only afterwards.
TEST_F(KeyRotationTest, TheGateBlocksBeforeANewPendingKeyIsWritten) {
  struct Case {
    const char* name;
    std::string pending;
    const OrgKey* to;
    std::optional<std::string> at_write;
    Flags after;
  };
  // For a new key the gate already answers pending-accept during the write. For the pinned key it
  // still gives no reason, because required is switched on only once the save has succeeded.
  const Case cases[] = {
      {"new key", "", &next_, std::string(kEpkPendingAcceptText), {true, true}},
      {"pinned key", next_.public_b64(), &pinned_, std::nullopt, {true, false}},
  };
  for (const Case& c : cases) {
    write_pinned(c.pending);
    run_sync(gate_.update_epk_verifier(std::nullopt));
    run_sync(gate_.set_epk_required(false));
    run_sync(gate_.set_epk_pending_accept(false));
    WatchedSave watched(path_, gate_);
    apply(rotation(*c.to, pinned_), &watched);
    // A list of exactly one entry also proves that the rotation saved once.
    EXPECT_EQ(watched.seen, (std::vector<std::optional<std::string>>{c.at_write})) << c.name;
    EXPECT_EQ(flags(), c.after) << c.name;
  }
}

// A job of the rotation that throws ends it with its warning: before the flags the file and the
// gate stay as they were; a throwing write of a new key leaves the gate blocking.
TEST_F(KeyRotationTest, AJobThatThrowsEndsTheRotationWithItsWarning) {
  // Clears the process-wide fault hook even if the test is left early, so that it cannot leak into
  // later tests.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  struct Case {
    const char* label;
    std::string warn;
    Flags after;
  };
  // The labels must equal the job names that apply_epk_rotation passes to the pool. A throwing
  // check is reported with the load warning, and only the save comes after the flags, hence {true,
  // true} there.
  const Case cases[] = {
      {"epk rotation lock", "[EPK] Failed to lock config for rotation: injected", {false, false}},
      {"epk rotation check", "[EPK] Failed to load config for rotation: injected", {false, false}},
      {"epk rotation save", "[EPK] Failed to save pending rotated key: injected", {true, true}},
  };
  for (const Case& c : cases) {
    write_pinned();
    run_sync(gate_.update_epk_verifier(std::nullopt));
    run_sync(gate_.set_epk_required(false));
    run_sync(gate_.set_epk_pending_accept(false));
    const std::string before = contents();
    // Throws for the named job alone, so the jobs before it run normally and the rotation really
    // reaches the step under test.
    set_blocking_job_fault_for_testing([label = std::string(c.label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    testkit::LogCapture log;
    apply(rotation(next_, pinned_));
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(contents(), before) << c.label;
    EXPECT_EQ(flags(), c.after) << c.label;
    EXPECT_EQ(log.matching(c.warn).size(), 1u) << c.label;
    EXPECT_TRUE(log.matching("[EPK] Key rotation").empty()) << c.label;
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
