#include "platform/host_metrics.h"

#include <gtest/gtest.h>

namespace tarnbeck::platform {
namespace {

TEST(HostMetricsParseTest, ProcStatAggregateLine) {
  auto t = parse_proc_stat(
      "cpu  100 5 50 800 20 3 2 10 0 0\ncpu0 50 2 25 400 10 1 1 5 0 0\nintr 1 2 3\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 990u);
  EXPECT_EQ(t->busy, 170u);  // idle (800) and iowait (20) are not busy
  EXPECT_FALSE(parse_proc_stat("intr 1 2\n"));
  EXPECT_DOUBLE_EQ(cpu_load_percent({100, 1000}, {150, 1100}), 50.0);
  EXPECT_DOUBLE_EQ(cpu_load_percent({100, 1000}, {100, 1000}), 0.0);
}

TEST(HostMetricsParseTest, MeminfoWithAndWithoutMemAvailable) {
  auto m = parse_meminfo("MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   8000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000u * 1024);
  EXPECT_EQ(m->available, 8000u * 1024);
  auto old = parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 35u * 1024);
  EXPECT_FALSE(parse_meminfo("MemFree: 10 kB\n"));
}

TEST(HostMetricsParseTest, NetDevCounters) {
  auto list = parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    "
      "0    0     0       0          0\n"
      "  eth0: 123456789 100 0 0 0 0 0 0 987654321 90 0 0 0 0 0 0\n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "eth0");
  EXPECT_EQ((*list)[1].rx_bytes, 123456789u);
  EXPECT_EQ((*list)[1].tx_bytes, 987654321u);
  EXPECT_FALSE(parse_net_dev("eth0: 1 2 3\n"));
}

TEST(HostMetricsTest, ReadsThisMachine) {
  auto cpu = read_cpu_times();
  ASSERT_TRUE(cpu) << cpu.error().to_string();
  EXPECT_GT(cpu->total, 0u);
  auto mem = read_memory_figures();
  ASSERT_TRUE(mem) << mem.error().to_string();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_TRUE(list_disks());
  EXPECT_TRUE(list_network_interfaces());
  auto up = uptime_seconds();
  ASSERT_TRUE(up);
}

}  // namespace
}  // namespace tarnbeck::platform
