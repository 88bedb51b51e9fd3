/*
 * Pins the answers of the two command entry points as the peer sees them: exact error texts, JSON
 * member order and number forms. The metrics tests feed made-up figures to the pure calculation
 * and then sample the real host once. The scan tests build a real folder tree, register it as
 * share "s1" and send payloads through the relayed entry point, so path bounding, walking and
 * reader checks run against the disk. A stub stands in for the package scan and records what it is
 * handed.
 */
#include "core/protocols/serving/command_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/rfc3339.h"
#include "core/protocols/serving/serving_test_support.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::write_file;

// The payload 42 shows that "ping" ignores whatever comes with it.
TEST(CommandHandlerTest, PingAndUnknownActions) {
  CommandResponse pong = handle_basic_command(CommandRequest{"ping", nlohmann::json(42)}, 0);
  ASSERT_TRUE(pong.success);
  ASSERT_TRUE(pong.data);
  EXPECT_EQ((*pong.data)["pong"], true);
  std::string ts = (*pong.data)["timestamp"];
  // The zone must be written as a numeric offset; a time ending in "Z" would fail here even though
  // it names the same instant.
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
  EXPECT_TRUE(parse_rfc3339(ts)) << ts;

  // Action names are matched with case, and the refusal repeats the name as it was sent.
  EXPECT_EQ(handle_basic_command(CommandRequest{"PING", std::nullopt}, 0).error,
            "Unknown action: PING");
  // Only the relayed entry point knows the share commands.
  EXPECT_EQ(handle_basic_command(CommandRequest{"scan-folder", std::nullopt}, 0).error,
            "Unknown action: scan-folder");
}

// Works through one set of figures by hand, then the overflowing and the empty case, and last the
// JSON form.
TEST(CommandHandlerTest, MetricsFromRawFigures) {
  // The first disk uses 1000 - 250 = 750. The second would give -200, which as an unsigned number
  // would wrap to a huge value, so it must count as 0; its total still counts, giving 750 / 2000 =
  // 37.5 %.
  std::vector<platform::DiskFigures> disks = {{"/dev/a", "/", 1000, 250},
                                              {"/dev/b", "/x", 1000, 1200}};
  // "lo" and "loopback" are left out by their prefix, while "l" is too short to have it and
  // counts. Sent bytes are therefore 2 + 10 + 10 = 22, and received bytes 1 + UINT64_MAX + 5,
  // which must stop at the maximum.
  std::vector<platform::InterfaceCounters> nics = {
      {"lo", 100, 100}, {"loopback", 7, 7}, {"l", 1, 2}, {"eth0", UINT64_MAX, 10}, {"eth1", 5, 10}};
  SystemMetrics m = metrics_from(12.5, {4000, 1000}, disks, nics, 77);
  EXPECT_EQ(m.memory_used, 3000u);
  EXPECT_FLOAT_EQ(m.memory_usage_percent, 75.0f);
  EXPECT_EQ(m.disk_total, 2000u);
  EXPECT_EQ(m.disk_used, 750u);  // a disk reporting more available than total adds 0
  EXPECT_FLOAT_EQ(m.disk_usage_percent, 37.5f);
  EXPECT_EQ(m.network_rx, UINT64_MAX);  // saturates
  EXPECT_EQ(m.network_tx, 22u);
  EXPECT_EQ(m.uptime, 77u);
  EXPECT_EQ(m.active_transfers, 0u);

  // The used sum would be UINT64_MAX + 60 and the total UINT64_MAX + 100; wrapped, they would come
  // out as 59 and 99.
  const std::vector<platform::DiskFigures> huge = {{"/dev/a", "/", UINT64_MAX, 0},
                                                   {"/dev/b", "/x", 100, 40}};
  SystemMetrics full = metrics_from(0, {}, huge, {}, 0);
  EXPECT_EQ(full.disk_used, UINT64_MAX);  // both disk sums saturate instead of wrapping
  EXPECT_EQ(full.disk_total, UINT64_MAX);

  // With no memory and no disks both totals are 0, and the percentages must be 0 rather than the
  // NaN that 0 / 0 gives.
  SystemMetrics empty = metrics_from(0, {}, {}, {}, 0);
  EXPECT_EQ(empty.memory_usage_percent, 0.0f);
  EXPECT_EQ(empty.disk_usage_percent, 0.0f);

  auto json = serialize_system_metrics(m);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            "{\"activeTransfers\":0,\"cpuUsage\":12.5,\"diskTotal\":2000,\"diskUsagePercent\":37.5,"
            "\"diskUsed\":750,\"memoryTotal\":4000,\"memoryUsagePercent\":75.0,\"memoryUsed\":3000,"
            "\"networkRx\":18446744073709551615,\"networkTx\":22,\"uptime\":77}");
  // 12.3 has no exact 32-bit form, so widening it to double before printing would show extra
  // digits. The comma in the searched text makes sure that nothing follows "12.3".
  SystemMetrics odd;
  odd.cpu_usage = 12.3f;
  EXPECT_NE(serialize_system_metrics(odd)->dump().find("\"cpuUsage\":12.3,"), std::string::npos);
}

// Real figures vary by machine, so only bounds are checked; the transfer count is the one value
// the test supplies, and it must come back unchanged.
TEST(CommandHandlerTest, GetStatusCarriesRealHostFigures) {
  CommandResponse r = handle_basic_command(CommandRequest{"get-status", std::nullopt}, 4);
  ASSERT_TRUE(r.success);
  const nlohmann::json& d = *r.data;
  EXPECT_GT(d["memoryTotal"].get<std::uint64_t>(), 0u);
  EXPECT_GT(d["memoryUsed"].get<std::uint64_t>(), 0u);
  EXPECT_GT(d["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_GE(d["cpuUsage"].get<double>(), 0.0);
  EXPECT_LE(d["cpuUsage"].get<double>(), 100.0);
  EXPECT_EQ(d["activeTransfers"], 4);
  // One member per field of SystemMetrics; adding a field to the answer means changing this count
  // and the JSON text above.
  EXPECT_EQ(d.size(), 11u);
}

class ScanFolderTest : public testsupport::ShareFixture {
 protected:
  // This share has no reader, so scans run with the agent's own rights until a test replaces the
  // entry.
  ScanFolderTest() { paths_["s1"] = p2p::LocalShare{"s1", "s1", share_.string()}; }
  CommandResponse scan(nlohmann::json payload, const PackageFolderScan& package = {}) {
    return handle_command_request(CommandRequest{"scan-folder", std::move(payload)}, paths_, 0,
                                  package);
  }
  SharePathMap paths_;
};

TEST_F(ScanFolderTest, ListsFilesRecursivelyWithoutFollowingLinks) {
  fs::create_directories(share_ / "a" / "b");
  write_file(share_ / "top.txt", "12345");
  write_file(share_ / "a" / "b" / "deep.bin", "xy");
  fs::create_directory_symlink(outside_, share_ / "a" / "escape");
  fs::create_symlink(outside_ / "secret.txt", share_ / "leak");
  // The empty path and a lone slash both name the share folder itself.
  for (const char* path : {"", "/"}) {
    CommandResponse r = scan({{"shareId", "s1"}, {"path", path}});
    ASSERT_TRUE(r.success) << r.error.value_or("");
    const nlohmann::json& d = *r.data;
    EXPECT_EQ(d["totalFiles"], 2);
    EXPECT_EQ(d["totalSize"], 7);
    // A set is compared because the order in which the walk meets the files is not part of the
    // contract. The links "leak" and "a/escape" must add neither a path nor a size: 5 + 2 = 7
    // bytes.
    std::set<std::string> paths;
    for (const auto& f : d["files"]) paths.insert(f["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"top.txt", "a/b/deep.bin"}));
  }
  // Paths are relative to the scanned folder, not to the share, so the leading "a/" is gone.
  CommandResponse sub = scan({{"shareId", "s1"}, {"path", "a"}});
  EXPECT_EQ((*sub.data)["files"][0]["path"], "b/deep.bin");

  // An empty folder is a success with an empty array, not null or a missing member.
  fs::create_directories(share_ / "empty");
  EXPECT_EQ(scan({{"shareId", "s1"}, {"path", "empty"}}).data->dump(),
            "{\"files\":[],\"totalFiles\":0,\"totalSize\":0}");
}

TEST_F(ScanFolderTest, Refusals) {
  write_file(share_ / "file.txt", "");
  fs::create_directory_symlink(outside_, share_ / "escape");
  struct Case {
    std::optional<nlohmann::json> payload;
    const char* error;
  };
  // The order of the checks shows in these cases: "../x" is refused as traversal although nothing
  // of that name was made, and "escape" is refused because its link leads outside. The version
  // must be the integer 1: 1.0, "1" and an explicit null are refused, not taken as 1 or as absent.
  const Case cases[] = {
      {std::nullopt, "Missing payload for scan-folder"},
      {nlohmann::json(5), "Missing shareId in payload"},
      {nlohmann::json{{"path", ""}}, "Missing shareId in payload"},
      {nlohmann::json{{"shareId", 1}, {"path", ""}}, "Missing shareId in payload"},
      {nlohmann::json{{"shareId", "s1"}}, "Missing path in payload"},
      {nlohmann::json{{"shareId", "nope"}, {"path", ""}}, "Share not found"},
      {nlohmann::json{{"shareId", "s1"}, {"path", "missing"}}, "Path not found"},
      {nlohmann::json{{"shareId", "s1"}, {"path", "../x"}}, "Path traversal not allowed"},
      {nlohmann::json{{"shareId", "s1"}, {"path", "../outside"}}, "Path traversal not allowed"},
      {nlohmann::json{{"shareId", "s1"}, {"path", "escape"}}, "Path traversal not allowed"},
      {nlohmann::json{{"shareId", "s1"}, {"path", "file.txt"}}, "Path is not a directory"},
      {nlohmann::json{{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", 2}},
       "Unsupported packageIndexVersion"},
      {nlohmann::json{{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", 1.0}},
       "Unsupported packageIndexVersion"},
      {nlohmann::json{{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", "1"}},
       "Unsupported packageIndexVersion"},
      {nlohmann::json{{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", nullptr}},
       "Unsupported packageIndexVersion"},
  };
  for (const Case& c : cases) {
    // No package scan is passed, so the version cases also show that the version is checked before
    // the scan's availability.
    CommandResponse r = handle_command_request(CommandRequest{"scan-folder", c.payload}, paths_, 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error) << (c.payload ? c.payload->dump() : "none");
  }
  SharePathMap none;
  EXPECT_EQ(
      handle_command_request(
          CommandRequest{"scan-folder", nlohmann::json{{"shareId", "s1"}, {"path", ""}}}, none, 0)
          .error,
      "Share not found");
  // With the share folder gone, its own path fails to resolve before the requested one is judged,
  // so even "../x" gets this answer.
  fs::remove_all(share_);
  for (const char* path : {"", "file.txt", "../x"}) {
    EXPECT_EQ(scan({{"shareId", "s1"}, {"path", path}}).error,
              "Invalid share path: No such file or directory")
        << path;
  }
}

// Beneath a share served for the operator's account, a folder holding what that account could
// not read fails the scan naming it (never a list without it), a folder it could not list is
// refused, and the package scan is told whom for.
TEST_F(ScanFolderTest, AShareServedForAnAccountListsOnlyWhatItCouldRead) {
  // Only root can hand files to another owner, and the last check relies on root's rights to read
  // them all.
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  // The account must be able to pass through the temporary folder to reach the share at all.
  fs::permissions(tmp_.path(), fs::perms(0755));
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(share_));
  const platform::AccountAccess op{4242, {4343}};
  // A folder further up may still bar the account; that says nothing about the scan, so the test
  // is skipped.
  if (!platform::may_list_folder(op, fs::canonical(share_))) {
    GTEST_SKIP() << "the temporary folder " << share_ << " lies where another account cannot go";
  }
  paths_["s1"] = p2p::LocalShare{"s1", "s1", share_.string(), true, op};
  CommandResponse r = scan({{"shareId", "s1"}, {"path", ""}});
  ASSERT_FALSE(r.success);
  const fs::path root = fs::canonical(share_);
  const std::string tail = ": Not readable by the operator's account";
  // The walk stops at the first entry it could not read, and either of the two may come first.
  EXPECT_TRUE(r.error == "Failed to walk folder: " + (root / "their.key").string() + tail ||
              r.error == "Failed to walk folder: " + (root / "inner").string() + tail)
      << r.error.value_or("");
  // What lies unreadable beside "open" does not matter: only the folder asked for and what is
  // beneath it is checked.
  fs::create_directories(share_ / "open");
  std::ofstream(share_ / "open" / "a.txt") << "a";
  CommandResponse whole = scan({{"shareId", "s1"}, {"path", "open"}});
  ASSERT_TRUE(whole.success) << whole.error.value_or("");
  EXPECT_EQ((*whole.data)["files"], nlohmann::json::parse(R"([{"path":"a.txt","size":1}])"));
  // Here the requested folder itself cannot be listed, which has its own text without a path,
  // unlike a failure met during the walk.
  EXPECT_EQ(scan({{"shareId", "s1"}, {"path", "inner"}}).error,
            "Path is not readable by the operator's account");
  std::shared_ptr<const platform::AccountAccess> told;
  PackageFolderScan package =
      [&](const fs::path&, std::uint64_t,
          std::shared_ptr<const platform::AccountAccess> reader) -> Result<PackageScanFigures> {
    told = std::move(reader);
    return PackageScanFigures{};
  };
  // The same folder failed the plain scan above. It succeeds here because judging readability is
  // left to the package scan, and this stub accepts everything; hence the check that it was told
  // the account.
  ASSERT_TRUE(scan({{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", 1}}, package).success);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, op);
  // The administrator's share keeps the agent's rights.
  paths_["s1"] = p2p::LocalShare{"s1", "s1", share_.string()};
  // With no reader, the walk sees a.txt and the three files of the prepared tree, including what
  // the account could not read.
  EXPECT_EQ((*scan({{"shareId", "s1"}, {"path", ""}}).data)["totalFiles"], 4);
}

// The stub's figures must reach the answer unchanged, and it must be given the canonical folder
// and the entry limit.
TEST_F(ScanFolderTest, PackageIndexVersionOneUsesThePackageScan) {
  fs::path seen;
  PackageFolderScan package =
      [&](const fs::path& folder, std::uint64_t limit,
          std::shared_ptr<const platform::AccountAccess>) -> Result<PackageScanFigures> {
    seen = folder;
    EXPECT_EQ(limit, 100000u);
    return PackageScanFigures{300, 3, 2, 100};
  };
  CommandResponse r = scan({{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", 1}}, package);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data->dump(),
            "{\"archiveSize\":300,\"totalEntries\":3,\"totalFiles\":2,\"totalSize\":100}");
  EXPECT_EQ(seen, fs::canonical(share_));
  // Without a package scan the request is refused; it does not fall back to the plain file list.
  EXPECT_EQ(scan({{"shareId", "s1"}, {"path", ""}, {"packageIndexVersion", 1}}).error,
            "Package folder scan is not available");
}

TEST(DiscoverNasFoldersTest, PlainMachineHasNone) {
  // A machine with either of these paths may have NAS folders to report, so the fixed answer below
  // would not hold there.
  if (fs::exists("/etc.defaults/synoinfo.conf") || fs::exists("/proc/syno_platform")) GTEST_SKIP();
  CommandResponse r = handle_command_request(CommandRequest{"discover-nas-folders", std::nullopt},
                                             SharePathMap{}, 0);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data->dump(), "{\"folders\":[],\"platform\":\"unknown\"}");
}

}  // namespace
}  // namespace tarnbeck::protocols
