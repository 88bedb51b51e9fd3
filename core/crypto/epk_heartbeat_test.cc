/*
 * Runs apply_epk_from_heartbeat against a store held in memory and checks the outcome, the stored
 * state and the number of saves together. A table covers one heartbeat per starting state; further
 * tests chain heartbeats on one store, make the store fail, and check the time text. The store
 * replaces its state only on a successful save, so what a test reads there is what was really
 * saved.
 */
#include "core/crypto/epk_heartbeat.h"

#include <gtest/gtest.h>

#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::crypto {
namespace {

using K = EpkHeartbeatOutcomeKind;

// The configuration store seen through its interface; counts saves and can fail on demand.
class MemoryConfig : public EpkConfigAccess {
 public:
  // What load() hands out as a copy and a successful save() replaces. Tests also set it directly
  // as their starting point.
  EpkPinState state;
  // Counts successful saves only, since a refused one returns before the increment.
  int saves = 0;
  bool fail_lock = false, fail_load = false, fail_save = false;
  // True between lock() and unlock(). load() and save() expect it, and tests read it afterwards to
  // see that the lock was released.
  bool locked = false;

  Result<void> lock() override {
    if (fail_lock) return Error(Errc::kIo, "lock refused");
    locked = true;
    return ok();
  }
  void unlock() override { locked = false; }
  Result<EpkPinState> load() override {
    EXPECT_TRUE(locked);
    if (fail_load) return Error(Errc::kCorrupt, "bad toml");
    return state;
  }
  Result<void> save(const EpkPinState& s) override {
    EXPECT_TRUE(locked);
    // Checked before the state is assigned, so a refused save leaves the earlier state in place.
    if (fail_save) return Error(Errc::kIo, "disk full");
    state = s;
    ++saves;
    return ok();
  }
};

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// In base64 ending with one "=", the character before it carries two spare bits that must be zero
// for the text to be canonical. The "A" there provides that, which fp() below depends on.
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
const std::string kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=";
const std::string kR = "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRA=";

// Dereferences without a check, so it may only be given canonical base64.
std::string fp(const std::string& k) { return *key_fingerprint(k); }

// Builds the state that a first pin leaves: the key and its fingerprint each in two members,
// nothing pending, and no removal mark.
EpkPinState pinned(const std::string& key) {
  EpkPinState s;
  s.epk_pinned_key = s.epk_public_key = key;
  s.epk_pinned_fingerprint = s.epk_fingerprint = fp(key);
  s.epk_pinned_at = "2026-01-01T00:00:00+00:00";
  return s;
}
// Takes the state by value, so calls can be nested around pinned(). Passing false for the last
// argument makes the pending key a locally reviewed one, which heartbeats must not replace.
EpkPinState with_pending(EpkPinState s, const std::string& key, bool heartbeat_managed) {
  s.epk_pending_key = key;
  s.epk_pending_fingerprint = fp(key);
  s.epk_pending_heartbeat_managed = heartbeat_managed;
  return s;
}

TEST(EpkHeartbeatTest, OutcomeTable) {
  struct Case {
    const char* name;
    EpkPinState before;
    std::optional<std::string> offered;
    EpkHeartbeatOutcome outcome;
    // The expected number of successful saves. A 0 also proves that a heartbeat which changes
    // nothing does not write.
    int saves;
    std::optional<std::string> pinned_after;
    std::optional<std::string> pending_after;
    bool removal_after;
  };
  // An empty {} means an unpinned store as the starting state, and kUnchanged with no fingerprint
  // as the outcome.
  const Case cases[] = {
      {"unpinned, key offered: trust on first use",
       {},
       kA,
       {K::kPinned, fp(kA)},
       1,
       kA,
       std::nullopt,
       false},
      {"unpinned, nothing offered", {}, std::nullopt, {}, 0, std::nullopt, std::nullopt, false},
      {"pinned, same key", pinned(kA), kA, {}, 0, kA, std::nullopt, false},
      {"pinned, another key becomes pending",
       pinned(kA),
       kB,
       {K::kPendingKey, fp(kB)},
       1,
       kA,
       kB,
       false},
      {"heartbeat pending key offered again",
       with_pending(pinned(kA), kB, true),
       kB,
       {},
       0,
       kA,
       kB,
       false},
      {"heartbeat pending key replaced by a third",
       with_pending(pinned(kA), kB, true),
       kC,
       {K::kPendingKey, fp(kC)},
       1,
       kA,
       kC,
       false},
      {"heartbeat pending key cleared by the pinned key",
       with_pending(pinned(kA), kB, true),
       kA,
       {K::kPendingCleared, ""},
       1,
       kA,
       std::nullopt,
       false},
      {"locally reviewed pending key kept",
       with_pending(pinned(kA), kR, false),
       kB,
       {},
       0,
       kA,
       kR,
       false},
      {"locally reviewed pending key, pinned key offered",
       with_pending(pinned(kA), kR, false),
       kA,
       {},
       0,
       kA,
       kR,
       false},
      {"pinned, nothing offered: removal ignored",
       pinned(kA),
       std::nullopt,
       {K::kRemovalIgnored, ""},
       1,
       kA,
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row keeps the rows independent of their order.
    MemoryConfig config;
    config.state = c.before;
    const auto outcome = apply_epk_from_heartbeat(config, c.offered);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(config.saves, c.saves);
    EXPECT_EQ(config.state.epk_pinned_key, c.pinned_after);
    EXPECT_EQ(config.state.epk_pending_key, c.pending_after);
    EXPECT_EQ(config.state.epk_removal_pending, c.removal_after);
    // Holds for every row, so the early returns must release the lock as well.
    EXPECT_FALSE(config.locked);
  }
}

TEST(EpkHeartbeatTest, FirstPinFillsEveryMember) {
  MemoryConfig config;
  // An unpinned store with a leftover pending key and removal mark, which the first pin has to
  // clear.
  config.state = with_pending({}, kB, true);
  config.state.epk_removal_pending = true;
  // 1767225600 seconds is the start of 2026 in UTC; the last 250 milliseconds give the ".250"
  // expected below.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600250));
  EXPECT_EQ(apply_epk_from_heartbeat(config, kA, at).kind, K::kPinned);
  EXPECT_EQ(config.state.epk_public_key, kA);
  EXPECT_EQ(config.state.epk_fingerprint, fp(kA));
  EXPECT_EQ(config.state.epk_pinned_fingerprint, fp(kA));
  EXPECT_EQ(config.state.epk_pinned_at, "2026-01-01T00:00:00.250+00:00");
  EXPECT_FALSE(config.state.epk_pending_key);
  EXPECT_FALSE(config.state.epk_pending_fingerprint);
  EXPECT_FALSE(config.state.epk_pending_heartbeat_managed);
  EXPECT_FALSE(config.state.epk_removal_pending);
  // A second identical heartbeat does not rewrite the file.
  EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
  EXPECT_EQ(config.saves, 1);
}

TEST(EpkHeartbeatTest, SequenceAndRemovalStaysPending) {
  MemoryConfig config;
  apply_epk_from_heartbeat(config, kA);
  EXPECT_EQ(apply_epk_from_heartbeat(config, kB).kind, K::kPendingKey);
  EXPECT_TRUE(config.state.epk_pending_heartbeat_managed);
  EXPECT_EQ(apply_epk_from_heartbeat(config, kB).kind, K::kUnchanged);
  EXPECT_EQ(apply_epk_from_heartbeat(config, kC).fingerprint, fp(kC));
  EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kPendingCleared);
  // The four saves are the pin, the first pending key, its replacement and the clearing. The
  // repeated pending key added none.
  EXPECT_EQ(config.saves, 4);
  EXPECT_EQ(apply_epk_from_heartbeat(config, std::nullopt).kind, K::kRemovalIgnored);
  EXPECT_EQ(apply_epk_from_heartbeat(config, std::nullopt).kind, K::kRemovalIgnored);
  EXPECT_EQ(config.saves, 5);  // the mark is saved once
  EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
  EXPECT_TRUE(config.state.epk_removal_pending);  // only a local reset clears it
}

TEST(EpkHeartbeatTest, NonBase64KeyIsPinnedWithoutFingerprints) {
  MemoryConfig config;
  const auto outcome = apply_epk_from_heartbeat(config, std::string("not base64!"));
  EXPECT_EQ(outcome, (EpkHeartbeatOutcome{K::kPinned, ""}));
  // Pinning stores the text as offered. Text that cannot be decoded only costs the fingerprints,
  // not the pin.
  EXPECT_EQ(config.state.epk_pinned_key, "not base64!");
  EXPECT_FALSE(config.state.epk_pinned_fingerprint);
  EXPECT_FALSE(config.state.epk_fingerprint);
}

TEST(EpkHeartbeatTest, StoreFailuresChangeNothing) {
  {
    MemoryConfig config;
    config.fail_lock = true;
    EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
    EXPECT_EQ(config.saves, 0);
  }
  {
    MemoryConfig config;
    config.fail_load = true;
    EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
    // The load fails after the lock was taken, so this return path must unlock too.
    EXPECT_FALSE(config.locked);
  }
  {
    MemoryConfig config;
    // The flag stays set while the state is reset by hand between calls, so each path that saves
    // meets a refusal: first pin, new pending key, clearing, and removal mark.
    config.fail_save = true;
    EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
    config.state = pinned(kA);
    EXPECT_EQ(apply_epk_from_heartbeat(config, kB).kind, K::kUnchanged);
    config.state = with_pending(pinned(kA), kB, true);
    EXPECT_EQ(apply_epk_from_heartbeat(config, kA).kind, K::kUnchanged);
    config.state = pinned(kA);
    // A removal is reported ignored even when its mark could not be saved.
    EXPECT_EQ(apply_epk_from_heartbeat(config, std::nullopt).kind, K::kRemovalIgnored);
    // The mark was set only on the function's local copy, so the refused save leaves the stored
    // state unmarked.
    EXPECT_FALSE(config.state.epk_removal_pending);
  }
}

TEST(EpkHeartbeatTest, PinnedAtUsesTheFewestExactFractionDigits) {
  using std::chrono::nanoseconds;
  // A whole second, so the nanoseconds added below are exactly the fraction to be printed.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  EXPECT_EQ(epk_pinned_at_text(base), "2026-01-01T00:00:00+00:00");
  // Digits come in groups of three, so 120 ms prints as ".120" and not ".12". Half a millisecond
  // more needs the microsecond group.
  EXPECT_EQ(epk_pinned_at_text(base + nanoseconds(120'000'000)), "2026-01-01T00:00:00.120+00:00");
  EXPECT_EQ(epk_pinned_at_text(base + nanoseconds(120'500'000)),
            "2026-01-01T00:00:00.120500+00:00");
  EXPECT_EQ(epk_pinned_at_text(base + nanoseconds(1)), "2026-01-01T00:00:00.000000001+00:00");
}

}  // namespace
}  // namespace tarnbeck::crypto
