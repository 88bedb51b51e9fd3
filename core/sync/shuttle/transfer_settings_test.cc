#include "core/sync/shuttle/transfer_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnbeck::shuttle {
namespace {

config::EnvLookup env_with(std::string_view name, std::optional<std::string> value) {
  std::map<std::string, std::string, std::less<>> vars;
  if (value) vars.emplace(std::string(name), *value);
  return config::env_from_map(std::move(vars));
}

TEST(TransferSettingsTest, Http1Only) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},      {"1", true},    {"yes", true}, {"TRUE", true},
      {"2", true},          {" No ", false}, {"OFF", false}, {"0", false},  {"false", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(sync_http1_only(env_with("TARNBECK_SYNC_HTTP1_ONLY", value)), want);
  }
}

TEST(TransferSettingsTest, BufferBudget) {
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> memory;
    std::uint64_t mib;
  };
  const Case cases[] = {
      {"10", 8 * kGiB, 32},
      {"4096", 8 * kGiB, 2048},
      {"+100", 8 * kGiB, 100},
      {"0", 8 * kGiB, 256},
      {"-5", 8 * kGiB, 256},
      {"1e3", 8 * kGiB, 256},
      {std::nullopt, 4 * kGiB - 1, 192},
      {std::nullopt, 4 * kGiB, 256},
      {std::nullopt, 16 * kGiB, 512},
      {std::nullopt, std::nullopt, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(
        shuttle_buffer_budget_bytes(env_with("TARNBECK_SYNC_BUFFER_BUDGET_MB", c.value), c.memory),
        c.mib * kMiB);
  }
}

TEST(TransferSettingsTest, UploadConcurrencyAndBudgets) {
  const auto unset = env_with("X", std::nullopt);
  EXPECT_EQ(shuttle_upload_concurrency(unset, 136 * kMiB), 17u);
  EXPECT_EQ(shuttle_upload_concurrency(unset, 135 * kMiB), 16u);
  EXPECT_EQ(shuttle_upload_concurrency(unset, 192 * kMiB), 24u);
  EXPECT_EQ(shuttle_upload_concurrency(unset, 4096 * kMiB), 64u);
  const char* name = "TARNBECK_SYNC_UPLOAD_CONCURRENCY";
  EXPECT_EQ(shuttle_upload_concurrency(env_with(name, "200"), 192 * kMiB), 64u);
  EXPECT_EQ(shuttle_upload_concurrency(env_with(name, "0"), 192 * kMiB), 24u);
  EXPECT_EQ(shuttle_upload_concurrency(env_with(name, "a"), 192 * kMiB), 24u);
  EXPECT_EQ(shuttle_upload_concurrency(env_with(name, "3"), 192 * kMiB), 3u);

  const char* down = "TARNBECK_SYNC_DOWNLOAD_CONCURRENCY";
  EXPECT_EQ(download_concurrency(unset, 142'606'335), 16u);
  EXPECT_EQ(download_concurrency(unset, 136 * kMiB), 17u);
  EXPECT_EQ(download_concurrency(unset, 256 * kMiB), 32u);
  EXPECT_EQ(download_concurrency(unset, 1024 * kMiB), 64u);
  for (const char* v : {"0", "-8", " 8", "eight"}) {
    EXPECT_EQ(download_concurrency(env_with(down, v), 192 * kMiB), 24u) << v;
  }
  EXPECT_EQ(download_concurrency(env_with(down, "+8"), 192 * kMiB), 8u);
  EXPECT_EQ(download_concurrency(env_with(down, "500"), 192 * kMiB), 64u);

  const ByteBudgetSizes three = byte_budget_sizes(2048 * kMiB, 3, std::nullopt);
  EXPECT_EQ(three.agent_bytes, 2048 * kMiB);
  EXPECT_EQ(three.pair_bytes, 1024 * kMiB);
  EXPECT_EQ(byte_budget_sizes(2048 * kMiB, 1, std::nullopt).pair_bytes, 2048 * kMiB);
  // A later run keeps the first run's agent total.
  const ByteBudgetSizes later = byte_budget_sizes(512 * kMiB, 2, 256 * kMiB);
  EXPECT_EQ(later.agent_bytes, 256 * kMiB);
  EXPECT_EQ(later.pair_bytes, 128 * kMiB);
}

TEST(TransferSettingsTest, TimeoutsAndRetries) {
  EXPECT_EQ(shuttle_request_timeout(3'964'927), std::chrono::seconds(120));
  EXPECT_EQ(shuttle_request_timeout(3'964'928), std::chrono::seconds(121));
  EXPECT_EQ(shuttle_request_timeout(std::nullopt), std::nullopt);
  EXPECT_EQ(shuttle_retry_delays(false).max_attempts(), 4u);
  EXPECT_EQ(shuttle_retry_delays(true).max_attempts(), 7u);
  EXPECT_EQ(shuttle_retry_delays(true).delays().back(), std::chrono::seconds(20));
}

TEST(TransferSettingsTest, WholeBytesPerSecond) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::optional<double> rate;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 0},
      {-5.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1'250'000.9, 1'250'000},
      // The largest rate a ceiling can be set to, held as a double, is 2^64: past the range.
      {static_cast<double>(kMax), kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_bytes_per_sec(c.rate), c.want);
}

TEST(TransferSettingsTest, LatencyAndPresignStatistics) {
  EXPECT_EQ(LatencySamples{}.latency_summary(), LatencySummary{});
  LatencySamples one;
  one.record_latency_sample(10, std::chrono::milliseconds(7));
  const LatencySummary s1 = one.latency_summary();
  EXPECT_EQ(s1.p50_ms, 7u);
  EXPECT_EQ(s1.p95_ms, 7u);
  EXPECT_EQ(s1.max_ms, 7u);
  LatencySamples twenty;
  for (int i = 20; i >= 1; --i)
    twenty.record_latency_sample(static_cast<std::uint64_t>(i) * 100, std::chrono::milliseconds(i));
  const LatencySummary s = twenty.latency_summary();
  EXPECT_EQ(s.request_count, 20u);
  EXPECT_EQ(s.p95_ms, 19u);
  EXPECT_EQ(s.p50_ms, 10u);
  EXPECT_EQ(s.max_ms, 20u);
  EXPECT_EQ(s.slowest_bytes, 2000u);
  EXPECT_EQ(s.total_bytes, 21000u);

  PresignStats p;
  EXPECT_EQ(p.presign_percentile(50), 0u);
  for (int ms : {30, 10, 20}) p.record_presign_latency(5, std::chrono::milliseconds(ms));
  EXPECT_EQ(p.presign_percentile(0), p.presign_percentile(1));
  EXPECT_EQ(p.presign_percentile(0), 10u);
  EXPECT_EQ(p.presign_percentile(250), 30u);
  EXPECT_EQ(p.presign_sum_ms(), 60u);
  PresignStats q;
  q.record_presign_latency(2, std::chrono::milliseconds(40));
  p.merge_presign_stats(std::move(q));
  EXPECT_EQ(p.item_count, 17u);
  EXPECT_EQ(p.presign_max_ms(), 40u);
}

TEST(TransferSettingsTest, PathDepthAndPackLength) {
  const std::pair<const char*, std::size_t> depths[] = {
      {"a/b/c", 3}, {"a//b/", 2}, {"/", 0}, {"", 0}, {"a/", 1}};
  for (const auto& [p, d] : depths) EXPECT_EQ(path_depth(p), d) << p;
  const std::uint64_t lens[] = {10, 0, ~0ull};
  EXPECT_EQ(sealed_micro_pack_len(std::span(lens, 2)), 66u);
  EXPECT_EQ(sealed_micro_pack_len(lens), ~0ull);
}

}  // namespace
}  // namespace tarnbeck::shuttle
