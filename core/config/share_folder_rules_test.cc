#include "core/config/share_folder_rules.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

using Kind = AgentFolder::Kind;

const std::vector<AgentFolder> kAgent = {
    {Kind::kConfiguration, "/home/ann/.config/tarnbeck"},
    {Kind::kState, "/var/lib/tarnbeck"},
    {Kind::kSlots, "/opt/tb/bin"},
};

TEST(ShareFolderRules, EachFolderGetsItsStandingAndRefusal) {
  struct Case {
    const char* folder;
    FolderStanding standing;
    const char* refusal;  // nullptr: may be shared
  };
  const Case cases[] = {
      {"/", FolderStanding::kHolder, "Share path / is the whole file system"},
      {"/etc", FolderStanding::kClosed, "Share path /etc is a system folder"},
      {"/etc/ssl/private", FolderStanding::kClosed,
       "Share path /etc/ssl/private is a system folder"},
      {"/proc/self", FolderStanding::kClosed, "Share path /proc/self is a system folder"},
      {"/sys", FolderStanding::kClosed, "Share path /sys is a system folder"},
      {"/dev/shm", FolderStanding::kClosed, "Share path /dev/shm is a system folder"},
      {"/boot", FolderStanding::kClosed, "Share path /boot is a system folder"},
      {"/run/user/1000", FolderStanding::kClosed, "Share path /run/user/1000 is a system folder"},
      {"/root", FolderStanding::kClosed, "Share path /root is a system folder"},
      {"/root/Public", FolderStanding::kClosed, "Share path /root/Public is a system folder"},
      {"/var/lib/tarnbeck", FolderStanding::kClosed,
       "Share path /var/lib/tarnbeck is one of the agent's own folders"},
      {"/var/lib/tarnbeck/sync", FolderStanding::kClosed,
       "Share path /var/lib/tarnbeck/sync is one of the agent's own folders"},
      {"/home/ann/.config/tarnbeck", FolderStanding::kClosed,
       "Share path /home/ann/.config/tarnbeck is one of the agent's own folders"},
      {"/opt/tb/bin/slot-a", FolderStanding::kClosed,
       "Share path /opt/tb/bin/slot-a is one of the agent's own folders"},
      {"/var", FolderStanding::kHolder, "Share path /var contains the agent's state directory"},
      {"/var/lib", FolderStanding::kHolder,
       "Share path /var/lib contains the agent's state directory"},
      {"/home/ann", FolderStanding::kHolder,
       "Share path /home/ann contains the agent's configuration directory"},
      {"/home", FolderStanding::kHolder,
       "Share path /home contains the agent's configuration directory"},
      {"/opt/tb", FolderStanding::kHolder, "Share path /opt/tb contains the agent's program slots"},
      // Whole components: look-alike names are ordinary folders.
      {"/etcetera", FolderStanding::kOpen, nullptr},
      {"/rooted", FolderStanding::kOpen, nullptr},
      {"/var/lib/tarnbeck-data", FolderStanding::kOpen, nullptr},
      {"/home/ann/.config/tarnbeckx", FolderStanding::kOpen, nullptr},
      {"/home/ann/Documents", FolderStanding::kOpen, nullptr},
      {"/var/www", FolderStanding::kOpen, nullptr},
      {"/srv/tarnbeck/TarnBeck", FolderStanding::kOpen, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(folder_standing(c.folder, kAgent), c.standing);
    const std::optional<std::string> refusal = share_folder_refusal(c.folder, kAgent);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

TEST(ShareFolderRules, AgentFoldersAreCanonicalAndTheSlotsAreOptional) {
  testkit::TempDir dir;
  fs::create_directories(dir / "real" / "cfg");
  fs::create_symlink(dir / "real", dir / "link");
  const std::vector<AgentFolder> folders = agent_folders(dir / "link" / "cfg" / "config.toml", {});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].kind, Kind::kConfiguration);
  EXPECT_EQ(folders[0].path, fs::canonical(dir / "real" / "cfg"));
  EXPECT_EQ(folders[1].kind, Kind::kState);
  // The folder the link leads to is refused, whichever spelling the agent was given.
  EXPECT_EQ(folder_standing(fs::canonical(dir / "real"), folders), FolderStanding::kHolder);
  const std::vector<AgentFolder> with_slots =
      agent_folders(dir / "link" / "cfg" / "config.toml", dir / "bin");
  ASSERT_EQ(with_slots.size(), 3u);
  EXPECT_EQ(with_slots[2].kind, Kind::kSlots);
  EXPECT_EQ(with_slots[2].path, fs::canonical(dir.path()) / "bin");
}

}  // namespace
}  // namespace tarnbeck::config
