#include "core/sync/shuttle/send_params.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnbeck::shuttle {
namespace {

TEST(SendParamsTest, BandwidthLimitFromMegabits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::optional<std::uint64_t> mbps;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {8, 1'000'000},
      {1, 125'000},
      {0, std::nullopt},
      {std::nullopt, std::nullopt},
      {kMax / 125'000 + 1, kMax},  // saturates rather than wrapping to a tiny limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mbps_to_bytes_per_sec(c.mbps), c.bytes) << c.mbps.value_or(0);
  }
}

// A generation run keeps its chunk rows and object keys under its payload prefix.
TEST(SendParamsTest, IndexScopeIsThePayloadPrefixWhenThereIsOne) {
  ShuttleSendParams p;
  p.pair_id = "p7";
  EXPECT_EQ(p.index_scope(), "p7");
  p.payload_prefix = "sync/pairs/p7/payloads/endpoint-e1/v12/";
  EXPECT_EQ(p.index_scope(), "sync/pairs/p7/payloads/endpoint-e1/v12/");
}

}  // namespace
}  // namespace tarnbeck::shuttle
