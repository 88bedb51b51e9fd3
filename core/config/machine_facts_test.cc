#include "core/config/machine_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/failing_listing_for_testing.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

void write_machine_facts(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(platform::ensure_directory(p.parent_path(), 0755));
  ASSERT_TRUE(platform::write_file_atomically(p, text, 0644));
}

TEST(MachineFactsTest, PlainMachineIsADesktop) {
  testkit::TempDir root;
  EXPECT_FALSE(is_synology_nas(root.path()));
  EXPECT_EQ(detect_endpoint_type(root.path()), "desktop");
  auto info = platform_info(root.path());
  EXPECT_EQ(info.platform, "linux");
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_EQ(info.model, std::nullopt);
  EXPECT_EQ(info.storage, std::nullopt);
  EXPECT_TRUE(list_synology_volumes(root.path()).empty());
  EXPECT_EQ(synology_serial(root.path()), std::nullopt);
}

TEST(MachineFactsTest, SynologyFilesDecide) {
  testkit::TempDir root;
  // A marker file that is a dangling link names nothing: its metadata cannot be read.
  fs::create_directories(root / "etc.defaults");
  fs::create_directories(root / "proc");
  fs::create_symlink(root / "gone", root / "etc.defaults/synoinfo.conf");
  fs::create_symlink(root / "gone", root / "proc/syno_platform");
  EXPECT_FALSE(is_synology_nas(root.path()));
  EXPECT_EQ(platform_info(root.path()).platform, "linux");
  fs::remove(root / "etc.defaults/synoinfo.conf");
  fs::remove(root / "proc/syno_platform");

  write_machine_facts(root / "proc/syno_platform", "");
  EXPECT_TRUE(is_synology_nas(root.path()));
  EXPECT_EQ(detect_endpoint_type(root.path()), "nas");
  EXPECT_EQ(platform_info(root.path()).platform, "linux");  // only synoinfo.conf decides there

  write_machine_facts(root / "etc.defaults/synoinfo.conf", "a=\"b\"\nupnpmodelname=\"DS920+\"\"\n");
  write_machine_facts(root / "etc/VERSION", "majorversion=\"7\"\r\nminorversion=\"2\"\n");
  write_machine_facts(root / "proc/sys/kernel/syno_serial", "  ABC123\n");
  auto info = platform_info(root.path());
  EXPECT_EQ(info.platform, "synology");
  EXPECT_EQ(info.model, "DS920+");
  EXPECT_EQ(info.version, "DSM 7.2");
  EXPECT_EQ(synology_serial(root.path()), "ABC123");

  // Files are read as text: one that is not UTF-8 counts as unreadable, so the version comes
  // from the second file and the model and serial are none.
  write_machine_facts(root / "etc.defaults/VERSION", "majorversion=\"6\xFF\"\n");
  write_machine_facts(root / "etc.defaults/synoinfo.conf", "upnpmodelname=\"DS\xFF\"\n");
  write_machine_facts(root / "proc/sys/kernel/syno_serial", "AB\xFF\n");
  info = platform_info(root.path());
  EXPECT_EQ(info.platform, "synology");
  EXPECT_EQ(info.version, "DSM 7.2");
  EXPECT_EQ(info.model, std::nullopt);
  EXPECT_EQ(synology_serial(root.path()), std::nullopt);
}

TEST(MachineFactsTest, VersionAndModelLines) {
  EXPECT_EQ(dsm_version_from("majorversion=\"7\"\n"), "DSM 7");
  EXPECT_EQ(dsm_version_from("minorversion=\"2\"\n"), std::nullopt);
  EXPECT_EQ(dsm_version_from(" majorversion=\"7\"\n"), std::nullopt);
  EXPECT_EQ(dsm_version_from("majorversion=\"6\"\nmajorversion=\"7\"\nminorversion=\"1\""),
            "DSM 7.1");
  EXPECT_EQ(synology_model_from("upnpmodelname=\"\"\n"), "");
  EXPECT_EQ(synology_model_from("x=1\n"), std::nullopt);
}

TEST(MachineFactsTest, VolumesAndFolders) {
  testkit::TempDir root;
  for (auto name : {"beta", "Alpha", "@eaDir", "#recycle", ".hidden", "zeta"}) {
    ASSERT_TRUE(platform::ensure_directory(root / "volume1" / name, 0755));
  }
  write_machine_facts(root / "volume1/file.txt", "x");
  fs::create_directory_symlink(root / "volume1" / "zeta", root / "volume1" / "link");
  ASSERT_TRUE(platform::ensure_directory(root / "volume3" / "x", 0755));
  ASSERT_TRUE(platform::ensure_directory(root / "volume9" / "never", 0755));
  EXPECT_EQ(find_volume_mount_points(root.path()),
            (std::vector<std::string>{"/volume1", "/volume3"}));
  EXPECT_EQ(platform_info(root.path()).storage, "2 volumes");
  auto folders = list_synology_volumes(root.path());
  std::vector<std::string> paths;
  for (auto& f : folders) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/volume1/Alpha", "/volume1/beta", "/volume1/link",
                                             "/volume1/zeta", "/volume3/x"}));
  EXPECT_EQ(folders[0], (NasFolder{"Alpha", "/volume1/Alpha", "/volume1"}));
}

// A volume whose listing fails part way is one that cannot be read: logged, and none of its
// folders offered, rather than those read before the failure as if they were all.
TEST(MachineFactsTest, AVolumeWhoseListingFailsPartWayOffersNoFolders) {
  testkit::TempDir root;
  for (auto name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(platform::ensure_directory(root / "volume1" / name, 0755));
  }
  ASSERT_TRUE(platform::ensure_directory(root / "volume2" / "x", 0755));
  testkit::LogCapture log;
  platform::FailingListingForTesting failing(root / "volume1", 4);
  std::vector<std::string> paths;
  for (const auto& f : list_synology_volumes(root.path())) paths.push_back(f.path);
  EXPECT_EQ(failing.failures(), 1u);
  EXPECT_EQ(paths, std::vector<std::string>{"/volume2/x"});
  EXPECT_EQ(log.matching("[NAS/Synology] Cannot read volume /volume1: Input/output error").size(),
            1u);
}

// Names are sorted by their full Unicode lower-case form, and a name that is not valid UTF-8
// is reported with U+FFFD in place of its bad bytes.
TEST(MachineFactsTest, FolderNamesSortByFullLowerCaseAndBadBytesAreReplaced) {
  testkit::TempDir root;
  // U+0139 (capital L with acute) lower-cases to U+013A and U+FF22 (fullwidth B) to U+FF42:
  // compared by the bytes as written, each capital would come before its neighbour.
  for (auto name : {"\u0139z", "\u013Aa", "\uFF22", "\uFF41"}) {
    ASSERT_TRUE(platform::ensure_directory(root / "volume1" / name, 0755));
  }
  ASSERT_TRUE(platform::ensure_directory(root / "volume2" /
                                             "\xFF"
                                             "bad",
                                         0755));
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (const auto& f : list_synology_volumes(root.path())) {
    names.push_back(f.name);
    paths.push_back(f.path);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\u013Aa", "\u0139z", "\uFF41", "\uFF22",
                                             "\uFFFD"
                                             "bad"}));
  EXPECT_EQ(paths.back(),
            "/volume2/\uFFFD"
            "bad");
}

// The system keeps the host name as bytes: the text the agent sends and shows has U+FFFD in
// place of those that are not UTF-8. Run in a UTS namespace of its own, whose name it sets.
TEST(MachineFactsTest, HostNameBytesThatAreNotUtf8AreReplaced) {
  constexpr char kChild[] = "TARNBECK_TEST_UTS_CHILD";
  if (std::getenv(kChild) == nullptr) {
    testkit::rerun_in_private_uts_namespace(
        kChild, "MachineFactsTest.HostNameBytesThatAreNotUtf8AreReplaced");
    return;
  }
  const std::vector<std::pair<std::string, std::string>> table = {
      {"office-pc", "office-pc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 stays as it is
      {"pc-\xFF\xFE", "pc-\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : table) {
    {
      std::ofstream name("/proc/sys/kernel/hostname", std::ios::binary);
      name << bytes;
      if (!name.flush()) GTEST_SKIP() << "cannot set the host name in this namespace";
    }
    Result<std::string> host = physical_hostname();
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, text) << bytes;
  }
}

}  // namespace
}  // namespace tarnbeck::config
