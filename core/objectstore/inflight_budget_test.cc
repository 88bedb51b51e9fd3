/*
 * Runs the limit functions on hand-built environments and memory sizes, so results do not depend
 * on the machine running the tests. One table covers the caps, the override and the budget; a
 * second test covers the further 128 MiB bound.
 */
#include "core/objectstore/inflight_budget.h"

#include <gtest/gtest.h>

namespace tarnbeck::objectstore {
namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint32_t k16MiB = 16777216;

TEST(InflightBudget, CapsAndBudget) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::uint64_t memory;
    std::uint32_t chunk;
    std::uint64_t want;
  };
  // Worked rows: the default 2048 MiB over 16 MiB chunks allows 128, so the cap of 16 decides; 512
  // MiB allows 32, under the server cap of 48; 128 MiB chunks bring the default budget down to 16.
  // The 1 GiB machine stays at 16 even with the server profile.
  const Case cases[] = {
      {{}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_SERVER_PROFILE", "on"}}, 8 * kGiB, k16MiB, 48},
      {{{"TARNBECK_R2_SERVER_PROFILE", "TRUE"}}, 1 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_SERVER_PROFILE", "True"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_MAX_CONCURRENT", "4"}}, 8 * kGiB, k16MiB, 4},
      {{{"TARNBECK_R2_MAX_CONCURRENT", "+4"}}, 8 * kGiB, k16MiB, 4},
      {{{"TARNBECK_R2_MAX_CONCURRENT", "100"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_MAX_CONCURRENT", "0"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_MAX_CONCURRENT", "x"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_INFLIGHT_BUDGET_MB", "64"}}, 8 * kGiB, k16MiB, 4},
      {{{"TARNBECK_R2_INFLIGHT_BUDGET_MB", "1"}}, 8 * kGiB, k16MiB, 1},
      {{{"TARNBECK_R2_INFLIGHT_BUDGET_MB", "0"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_INFLIGHT_BUDGET_MB", "abc"}}, 8 * kGiB, k16MiB, 16},
      {{{"TARNBECK_R2_SERVER_PROFILE", "1"}, {"TARNBECK_R2_INFLIGHT_BUDGET_MB", "512"}},
       8 * kGiB,
       k16MiB,
       32},
      {{{"TARNBECK_R2_SERVER_PROFILE", "1"}}, 8 * kGiB, 134217728, 16},
      {{{"TARNBECK_R2_INFLIGHT_BUDGET_MB", "99999999999999999"}}, 8 * kGiB, k16MiB, 16},
      {{}, 8 * kGiB, 0, 16},
  };
  for (const auto& c : cases) {
    InflightInputs in{config::env_from_map(c.vars), c.memory};
    EXPECT_EQ(r2_max_inflight_chunks(in, c.chunk), c.want)
        << (c.vars.empty() ? std::string("{}")
                           : c.vars.begin()->first + "=" + c.vars.begin()->second)
        << " chunk " << c.chunk;
  }
}

TEST(InflightBudget, LegacyFolderBoundStaysUnder128MiB) {
  InflightInputs in{config::env_from_map({{"TARNBECK_R2_SERVER_PROFILE", "1"}}), 8 * kGiB};
  EXPECT_EQ(r2_legacy_inflight_chunks(in, 64 * 1048576), 2u);
  EXPECT_EQ(r2_legacy_inflight_chunks(in, 134217728), 1u);
  // 128 chunks of 1 MiB would fit in the bound, so the server cap of 48 decides.
  EXPECT_EQ(r2_legacy_inflight_chunks(in, 1048576), 48u);
}

}  // namespace
}  // namespace tarnbeck::objectstore
