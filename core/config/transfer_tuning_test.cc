#include "core/config/transfer_tuning.h"

#include <gtest/gtest.h>

namespace tarnbeck::config {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(AutoTuneTest, FormulaTable) {
  struct Case {
    std::uint64_t cores, ram_mb, conns, window, chunk, readers;
  };
  std::vector<Case> cases = {
      {0, 0, 2, 32 * kMiB, 16 * kMiB, 4},
      {1, 2048, 2, 32 * kMiB, 32 * kMiB, 4},
      {2, 200, 4, 16 * kMiB, 20 * kMiB, 4},
      {2, 300, 4, 16 * kMiB, 30 * kMiB, 4},
      {2, 169, 4, 16 * kMiB, 16 * kMiB, 4},
      {4, 8192, 8, 16 * kMiB, kMaxChunkSize, 8},
      {4, 4095, 8, 16 * kMiB, 32 * kMiB, 8},
      {4, 4096, 8, 16 * kMiB, kMaxChunkSize, 8},
      {12, 32768, 16, 24 * kMiB, kMaxChunkSize, 16},
      {64, 65536, 16, 32 * kMiB, kMaxChunkSize, 16},
      {UINT64_MAX, UINT64_MAX, 16, 32 * kMiB, kMaxChunkSize, 16},
  };
  for (auto& c : cases) {
    auto t = auto_tune(c.cores, c.ram_mb);
    EXPECT_EQ(t.num_connections, c.conns) << c.cores << "/" << c.ram_mb;
    EXPECT_EQ(t.send_window, c.window) << c.cores << "/" << c.ram_mb;
    EXPECT_EQ(t.recv_window, c.window);
    EXPECT_EQ(t.chunk_size, c.chunk) << c.cores << "/" << c.ram_mb;
    EXPECT_EQ(t.io_readers, c.readers);
    EXPECT_EQ(t.congestion, CongestionAlgo::kBbr);
  }
  auto d = detect_transfer_tuning();
  EXPECT_GE(d.num_connections, 2u);
}

TEST(OverrideTest, ConfigValuesAreBounded) {
  auto t = auto_tune(4, 8192);
  TransferConfig c;
  c.num_connections = 100;
  c.chunk_size = 0;
  c.io_readers = 0;
  c.send_window = 0;
  c.congestion = CongestionAlgo::kNewReno;
  apply_config_overrides(t, c);
  EXPECT_EQ(t.num_connections, 32u);
  EXPECT_EQ(t.chunk_size, kMinChunkSize);  // never a size that makes chunk counts overflow
  EXPECT_EQ(t.io_readers, 1u);
  EXPECT_EQ(t.send_window, 0u);
  EXPECT_EQ(t.congestion, CongestionAlgo::kNewReno);
  c = TransferConfig{};
  c.chunk_size = 200000000;
  c.num_connections = 0;
  apply_config_overrides(t, c);
  EXPECT_EQ(t.chunk_size, kMaxChunkSize);
  EXPECT_EQ(t.num_connections, 1u);
  c.chunk_size = 16 * kMiB;
  apply_config_overrides(t, c);
  EXPECT_EQ(t.chunk_size, 16 * kMiB);
}

TEST(OverrideTest, EachEnvironmentVariable) {
  struct Case {
    std::string var, value;
    std::function<bool(const TransferTuning&)> check;
  };
  const auto base = auto_tune(4, 8192);
  std::vector<Case> cases = {
      {"TARNBECK_QUIC_CONNECTIONS", "+8", [](auto& t) { return t.num_connections == 8; }},
      {"TARNBECK_QUIC_CONNECTIONS", " 6 ", [](auto& t) { return t.num_connections == 6; }},
      {"TARNBECK_QUIC_CONNECTIONS", "100", [](auto& t) { return t.num_connections == 32; }},
      {"TARNBECK_QUIC_CONNECTIONS", "0", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_CONNECTIONS", "-8", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_CONNECTIONS", "8x", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_CONNECTIONS", "", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_CONNECTIONS", "123456789012345678901", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_SEND_WINDOW_MB", "1024", [](auto& t) { return t.send_window == 512 * kMiB; }},
      {"TARNBECK_QUIC_RECV_WINDOW_MB", "64", [](auto& t) { return t.recv_window == 64 * kMiB; }},
      {"TARNBECK_QUIC_CONGESTION", " NewReno ",
       [](auto& t) { return t.congestion == CongestionAlgo::kNewReno; }},
      {"TARNBECK_QUIC_CONGESTION", "  ", [&](auto& t) { return t == base; }},
      {"TARNBECK_QUIC_CONGESTION", "vegas", [&](auto& t) { return t == base; }},
  };
  for (auto& c : cases) {
    auto t = base;
    apply_env_overrides(t, env_from_map({{c.var, c.value}}));
    EXPECT_TRUE(c.check(t)) << c.var << "=" << c.value;
  }
  // The environment wins over the file.
  auto t = base;
  TransferConfig file;
  file.num_connections = 4;
  apply_config_overrides(t, file);
  apply_env_overrides(t, env_from_map({{"TARNBECK_QUIC_CONNECTIONS", "6"}}));
  EXPECT_EQ(t.num_connections, 6u);
}

TEST(NegotiationTest, PeerWithZeroConnectionsAndTinyChunks) {
  auto local = auto_tune(4, 8192);
  auto p = negotiate_transfer_tuning(local, PeerCapabilities{0, 1, false});
  EXPECT_EQ(p.num_connections, 1u);
  EXPECT_EQ(p.chunk_size, kMinChunkSize);
  EXPECT_FALSE(p.zstd_chunks);
  // With the floor, the chunk index of the largest transfer a 32-bit count covers stays in range.
  EXPECT_TRUE(chunk_count_for(std::uint64_t{1} << 40, p.chunk_size));
  EXPECT_EQ(chunk_count_for(std::uint64_t{1} << 40, 1), std::nullopt);
  EXPECT_EQ(chunk_count_for(0, 0), 0u);
  EXPECT_EQ(chunk_count_for(10, 4), 3u);

  p = negotiate_transfer_tuning(local, PeerCapabilities{4, 16 * kMiB, true});
  EXPECT_EQ(p, (NegotiatedParams{4, 16 * kMiB, true}));
  p = negotiate_transfer_tuning(local, PeerCapabilities{64, UINT32_MAX, false});
  EXPECT_EQ(p, (NegotiatedParams{8, kMaxChunkSize, false}));
}

TEST(NegotiationTest, JsonForms) {
  EXPECT_EQ(codec::write(NegotiatedParams{4, 65536, true}),
            R"({"numConnections":4,"chunkSize":65536,"zstdChunks":true})");
  auto read = codec::read<NegotiatedParams>(R"({"chunkSize":1,"numConnections":2,"x":0})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (NegotiatedParams{2, 1, false}));
  auto missing = codec::read<NegotiatedParams>(R"({"numConnections":2})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `chunkSize`"), std::string::npos)
      << missing.error().message;
  EXPECT_FALSE(codec::read<NegotiatedParams>(R"({"numConnections":2,"chunkSize":4294967296})"));
  auto caps = codec::read<PeerCapabilities>(R"({"maxConnections":0,"maxChunkSize":1})");
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->supports_zstd_chunks);
}

TEST(InflightBudgetTest, EnvironmentAndMemory) {
  auto env = [](std::string v) { return env_from_map({{"TARNBECK_R2_INFLIGHT_BUDGET_MB", v}}); };
  EXPECT_EQ(r2_inflight_budget_for(8192, env(" 64 ")), 64 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(8192, env("0")), 512 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(8192, env("abc")), 512 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(1000, env("")), 256 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(16385, env_from_map({})), 1024 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(0, env("99999999999999999")), UINT64_MAX);
  EXPECT_EQ(r2_inflight_budget_for(8192, env("+64")), 64 * kMiB);
  for (const char* bad : {"-5", "+", "99999999999999999999999"}) {
    EXPECT_EQ(r2_inflight_budget_for(8192, env(bad)), 512 * kMiB) << bad;
  }
  EXPECT_EQ(r2_inflight_budget_for(4095, env_from_map({})), 256 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(4096, env_from_map({})), 512 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(16384, env_from_map({})), 512 * kMiB);
  EXPECT_EQ(r2_inflight_budget_for(8192, env("18446744073709551615")), UINT64_MAX);
}

}  // namespace
}  // namespace tarnbeck::config
