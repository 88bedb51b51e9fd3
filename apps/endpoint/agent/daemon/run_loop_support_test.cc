// The daemon's support routines: the exit rule for rejected tokens, the choice of sync pairs to
// trigger, address splitting, the owner-only lock-down, the flush rule and the progress line.
#include "apps/endpoint/agent/daemon/run_loop_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(AuthFailureExitTest, NeedsStreakAgeAndHealth) {
  const Clock::time_point t0{};
  struct Case {
    std::uint32_t streak;
    std::optional<Clock::time_point> first;
    seconds now;
    bool health;
    bool want;
  };
  const std::vector<Case> cases = {
      {2, t0, seconds(100000), true, false},  // two failures never end it
      {3, t0, seconds(1799), true, false},    // too young
      {3, t0, seconds(1800), true, true},     // old enough and healthy
      {3, t0, seconds(1800), false, false},   // health check failed
      {3, std::nullopt, seconds(5000), true, false},
      {std::numeric_limits<std::uint32_t>::max(), t0, seconds(4000), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_failure_exit_due(c.streak, c.first, t0 + c.now, c.health), c.want)
        << c.streak << " " << c.now.count() << " " << c.health;
  }
  // 1799.9 s are not 1800 whole seconds.
  EXPECT_FALSE(auth_failure_exit_due(3, t0, t0 + milliseconds(1799900), true));
}

cloud::HeartbeatSyncPair pair(std::string id) {
  cloud::HeartbeatSyncPair p;
  p.id = std::move(id);
  p.schedule_secs = 300;
  p.last_synced_at = "2024-01-01T00:00:00Z";
  return p;
}

TEST(PairsNeedingSyncTest, TriggersOncePerReason) {
  SyncTriggerMemory memory;
  auto p = pair("p1");
  p.sync_requested_at = "2024-05-01T10:00:00Z";
  EXPECT_EQ(pairs_needing_sync({p}, memory), std::vector<std::string>{"p1"});
  EXPECT_TRUE(pairs_needing_sync({p}, memory).empty());  // same request time
  p.sync_requested_at = "2024-05-01T10:05:00Z";
  EXPECT_EQ(pairs_needing_sync({p}, memory), std::vector<std::string>{"p1"});
  p.sync_request_generation = 4;  // the generation takes over
  EXPECT_EQ(pairs_needing_sync({p}, memory), std::vector<std::string>{"p1"});
  EXPECT_TRUE(pairs_needing_sync({p}, memory).empty());
  p.sync_request_generation = 5;
  EXPECT_EQ(pairs_needing_sync({p}, memory), std::vector<std::string>{"p1"});
  p.sync_requested_at = "1969-12-31T23:59:59Z";  // before 1970: no reason, but synced once
  p.sync_request_generation.reset();
  EXPECT_TRUE(pairs_needing_sync({p}, memory).empty());
}

TEST(PairsNeedingSyncTest, NeverSyncedAndUnscheduled) {
  SyncTriggerMemory memory;
  auto never = pair("never");
  never.last_synced_at.reset();
  EXPECT_EQ(pairs_needing_sync({never}, memory), std::vector<std::string>{"never"});
  EXPECT_TRUE(pairs_needing_sync({never}, memory).empty());
  auto synced = never;
  synced.last_synced_at = "2024-01-01T00:00:00Z";
  EXPECT_TRUE(pairs_needing_sync({synced}, memory).empty());
  EXPECT_EQ(pairs_needing_sync({never}, memory), std::vector<std::string>{"never"});

  auto unscheduled = pair("u");
  unscheduled.schedule_secs.reset();
  EXPECT_EQ(pairs_needing_sync({unscheduled}, memory), std::vector<std::string>{"u"});
  EXPECT_TRUE(pairs_needing_sync({unscheduled}, memory).empty());
  EXPECT_TRUE(pairs_needing_sync({pair("u")}, memory).empty());  // gets a schedule
  EXPECT_EQ(pairs_needing_sync({unscheduled}, memory), std::vector<std::string>{"u"});
  // Leaving the list and coming back counts as new.
  EXPECT_TRUE(pairs_needing_sync({}, memory).empty());
  EXPECT_EQ(pairs_needing_sync({never, unscheduled}, memory),
            (std::vector<std::string>{"never", "u"}));
}

TEST(SplitAddressesTest, KeepsOrderAndRejectedTexts) {
  auto split =
      split_multiaddresses({"/ip4/1.2.3.4/tcp/1", "not an address", "/ip4/5.6.7.8/udp/2/quic-v1"});
  ASSERT_EQ(split.parsed.size(), 2u);
  EXPECT_EQ(split.parsed[0].to_string(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(split.parsed[1].to_string(), "/ip4/5.6.7.8/udp/2/quic-v1");
  EXPECT_EQ(split.rejected, std::vector<std::string>{"not an address"});
  EXPECT_EQ(quoted_list(split.rejected), "[\"not an address\"]");
  auto empty = split_multiaddresses({});
  EXPECT_TRUE(empty.parsed.empty() && empty.rejected.empty());
}

TEST(LockDownTest, ConfigurationIsOwnerOnly) {
  testkit::TempDir dir;
  const auto file = dir.path() / "config.toml";
  namespace fs = std::filesystem;
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms(0644));
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_TRUE(lock_config_dir_acl(dir.path()));
  ASSERT_TRUE(lock_config_file_acl(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_FALSE(lock_config_file_acl(dir.path() / "missing"));
}

// Start-up may close only a folder that is the agent's own: a folder such as /etc or /tmp that
// merely holds a configuration file named with --config keeps its mode.
TEST(LockDownTest, OnlyTheAgentsOwnFolderMayBeClosed) {
  namespace fs = std::filesystem;
  testkit::TempDir root;
  const fs::path agent_dir = root.path() / "agent-home";
  fs::create_directories(agent_dir);
  auto folder = [&](const std::string& name, std::initializer_list<const char*> files) {
    const fs::path dir = root.path() / name;
    fs::create_directories(dir);
    for (const char* f : files) std::ofstream(dir / f) << "x";
    return dir;
  };
  const fs::path own = folder("own", {"tarnbeck.toml", "tarnbeck.toml.lock", "tarnbeck.pid"});
  EXPECT_TRUE(config_dir_is_agents(own, own / "tarnbeck.toml", agent_dir));
  fs::create_directory(own / "sync");
  EXPECT_TRUE(config_dir_is_agents(own, own / "tarnbeck.toml", agent_dir));

  // A shared folder holding other files, as /etc does.
  const fs::path etc = folder("etc", {"tarnbeck.toml", "passwd", "hosts"});
  EXPECT_FALSE(config_dir_is_agents(etc, etc / "tarnbeck.toml", agent_dir));
  // ... unless it is the agent's configuration directory by the location rule.
  EXPECT_TRUE(config_dir_is_agents(etc, etc / "tarnbeck.toml", etc));

  // A sticky folder, as /tmp is, even when it holds only the configuration.
  const fs::path tmp = folder("tmp", {"config.toml"});
  fs::permissions(tmp, fs::perms(01777));
  EXPECT_FALSE(config_dir_is_agents(tmp, tmp / "config.toml", agent_dir));
  EXPECT_FALSE(config_dir_is_agents(tmp, tmp / "config.toml", tmp));

  // A link to a folder is never followed.
  fs::create_directory_symlink(own, root.path() / "link");
  EXPECT_FALSE(config_dir_is_agents(root.path() / "link", root.path() / "link" / "tarnbeck.toml",
                                    agent_dir));
  EXPECT_FALSE(
      config_dir_is_agents(root.path() / "missing", root.path() / "missing" / "c.toml", agent_dir));

  // The file itself: a regular file of this user, never a link.
  EXPECT_TRUE(config_file_is_agents(own / "tarnbeck.toml"));
  fs::create_symlink(etc / "passwd", own / "linked.toml");
  EXPECT_FALSE(config_file_is_agents(own / "linked.toml"));
  EXPECT_FALSE(config_file_is_agents(own / "sync"));

  // Folders and files of another user (root can hand them over to test this).
  if (platform::effective_uid() == 0) {
    const fs::path theirs = folder("theirs", {"config.toml"});
    ASSERT_TRUE(platform::change_owner(theirs, 65534, 65534));
    ASSERT_TRUE(platform::change_owner(theirs / "config.toml", 65534, 65534));
    EXPECT_FALSE(config_dir_is_agents(theirs, theirs / "config.toml", theirs));
    EXPECT_FALSE(config_file_is_agents(theirs / "config.toml"));
  }
}

TEST(FlushRuleTest, QuietHalfSecondOrThirtySeconds) {
  const Clock::time_point t0{};
  EXPECT_FALSE(change_flush_due(t0, t0, t0 + milliseconds(499)));
  EXPECT_TRUE(change_flush_due(t0, t0, t0 + milliseconds(500)));
  // Changing every 0.4 s: due 30 s after the first change.
  EXPECT_FALSE(change_flush_due(t0, t0 + milliseconds(29600), t0 + milliseconds(29900)));
  EXPECT_TRUE(change_flush_due(t0, t0 + milliseconds(29600), t0 + seconds(30)));
}

TEST(ProgressLineTest, CarriageReturnNoNewline) {
  EXPECT_EQ(share_link_progress_text(1, 3, 10, 300), "\r  1/3 files, 10/300 bytes");
}

}  // namespace
}  // namespace tarnbeck::agent
