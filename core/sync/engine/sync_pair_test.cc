/*
 * Pins the rules that turn triggers and pair settings into decisions, using small tables of inputs
 * and expected results. The trigger tests cover how two names combine, what each variant is called
 * and which configured pairs a trigger selects. The pair tests cover how free-text settings become
 * a run's method, direction, retry eligibility and request generation. No sync runs here; the pair
 * settings come from one small helper.
 */
#include "core/sync/engine/sync_pair.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

// The defaults describe an unscheduled pair with no method set. An empty schedule differs from a
// schedule of 0, and several tests depend on that difference.
SyncPairConfig pair(std::string id, std::string share, std::optional<std::uint32_t> schedule = {},
                    std::optional<std::string> method = {}) {
  SyncPairConfig p;
  p.id = std::move(id);
  p.source_share_id = std::move(share);
  p.schedule_secs = schedule;
  p.sync_method = std::move(method);
  p.direction = "push";
  return p;
}

TEST(SyncTriggerTest, MergingKeepsTheHigherPriorityName) {
  // Rows given in both orders show that rank decides, not which name came first: scheduled beats
  // connectivity_retry from either side. Below those two come file_changed and then
  // shuttle_receive.
  struct Case {
    std::string_view current, incoming, merged;
  } cases[] = {
      {"file_changed", "manual", "manual"},
      {"manual", "file_changed", "manual"},
      {"scheduled", "connectivity_retry", "scheduled"},
      {"connectivity_retry", "scheduled", "scheduled"},
      {"file_changed", "connectivity_retry", "connectivity_retry"},
      {"shuttle_receive", "file_changed", "file_changed"},
      {"manual", "manual", "manual"},
      {"file_changed", "shuttle_receive", "file_changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_trigger_names(c.current, c.incoming), c.merged)
        << c.current << " + " << c.incoming;
  }
}

TEST(SyncTriggerTest, NamesOfTheFourVariants) {
  EXPECT_EQ(trigger_name(FileChanged{"s"}), "file_changed");
  EXPECT_EQ(trigger_name(Scheduled{"p"}), "scheduled");
  EXPECT_EQ(trigger_name(Manual{"p"}), "manual");
  EXPECT_EQ(trigger_name(ConnectivityRetry{"p", 3}), "connectivity_retry");
}

TEST(SyncTriggerTest, FileChangeNamesOnlyUnscheduledPairsOfTheShare) {
  // Only a and e match docs: b and c carry a schedule, and c's 0 still counts as one, while d
  // belongs to another share.
  const std::vector<SyncPairConfig> pairs = {pair("a", "docs"), pair("b", "docs", 60),
                                             pair("c", "docs", 0), pair("d", "photos"),
                                             pair("e", "docs")};
  EXPECT_EQ(pairs_named_by(FileChanged{"docs"}, pairs), (std::vector<std::string>{"a", "e"}));
  EXPECT_TRUE(pairs_named_by(FileChanged{"music"}, pairs).empty());
  // A scheduled pair with 0 runs on a manual trigger only.
  EXPECT_EQ(pairs_named_by(Manual{"c"}, pairs), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(pairs_named_by(Manual{"C"}, pairs).empty());  // ids compare exactly
  EXPECT_TRUE(pairs_named_by(Scheduled{"zz"}, pairs).empty());
}

TEST(SyncPairTest, MethodDirectionAndRetryRules) {
  // Method text is matched exactly, so "Shuttle" and "r2" run as p2p, but an unknown text also
  // costs the pair its retry. A schedule that is present, even 0, rules retry out for a known
  // method too.
  struct Case {
    std::optional<std::string> method;
    std::optional<std::uint32_t> schedule;
    SyncMethod run;
    bool retry;
  } cases[] = {
      {std::nullopt, std::nullopt, SyncMethod::kP2p, true},
      {"p2p", std::nullopt, SyncMethod::kP2p, true},
      {"shuttle", std::nullopt, SyncMethod::kShuttle, true},
      {"Shuttle", std::nullopt, SyncMethod::kP2p, false},
      {"P2P", std::nullopt, SyncMethod::kP2p, false},
      {"r2", std::nullopt, SyncMethod::kP2p, false},
      {"shuttle", 0, SyncMethod::kShuttle, false},
      {std::nullopt, 60, SyncMethod::kP2p, false},
  };
  for (const auto& c : cases) {
    auto p = pair("x", "s", c.schedule, c.method);
    EXPECT_EQ(run_method(p), c.run) << c.method.value_or("(none)");
    EXPECT_EQ(is_retry_eligible(p), c.retry) << c.method.value_or("(none)");
  }
  auto p = pair("x", "s");
  // std::pair deduces const char* for each literal, which gives the list one element type despite
  // the different text lengths. Unmatched text falls back to push.
  for (auto [text, want] :
       {std::pair{"pull", SyncDirection::kPull}, std::pair{"Pull", SyncDirection::kPush},
        std::pair{"bidirectional", SyncDirection::kBidirectional},
        std::pair{"sideways", SyncDirection::kPush}}) {
    p.direction = text;
    EXPECT_EQ(run_direction(p), want) << text;
  }
  // Generation 0 is reported as absent, while 7 comes through unchanged.
  p.sync_request_generation = 0;
  EXPECT_EQ(run_request_generation(p), std::nullopt);
  p.sync_request_generation = 7;
  EXPECT_EQ(run_request_generation(p), 7u);
}

TEST(SyncPairTest, StripsOnlyAFinalReverseSuffix) {
  EXPECT_EQ(strip_reverse_suffix("abc:reverse"), "abc");
  EXPECT_EQ(strip_reverse_suffix(":reverse"), "");
  EXPECT_EQ(strip_reverse_suffix("abc:reverse:x"), "abc:reverse:x");
  EXPECT_EQ(strip_reverse_suffix("abc"), "abc");
}

}  // namespace
}  // namespace tarnbeck::sync
