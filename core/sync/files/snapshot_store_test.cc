/*
 * Exercises the snapshot store against real files in temporary directories, checking results both
 * through the API and by looking at the disk. The cases cover leg ids and file names, the written
 * JSON, damaged input, filtered folders, parallel writers, failed saves and proofs. Most set up
 * state with update_sync_snapshot or save_sync_snapshot and read it back with load_sync_snapshot,
 * so an error in loading can show up in tests about writing.
 */
#include "core/sync/files/snapshot_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/access_checks_for_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// Hidden names are counted as well, so a leftover ".p.json.<uuid>.tmp" would raise the number.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// strong_hash stays unset, which makes the entry open to a proof. For mtime 100 the mtime_ns is
// 100000000005, so the two time fields agree on the second.
FileSyncState state(std::uint64_t size, std::int64_t mtime) {
  FileSyncState s;
  s.size = size;
  s.mtime = mtime;
  s.mtime_ns = mtime * 1'000'000'000 + 5;
  s.synced_at = 1;
  s.content_hash = std::string(64, 'c');
  return s;
}

TEST(SnapshotStore, LegIdsAndFileNames) {
  EXPECT_EQ(reverse_leg_id("pair-1"), "pair-1:reverse");
  EXPECT_EQ(reverse_leg_id(reverse_leg_id("pair-1")), "pair-1");
  struct Case {
    std::string leg;
    bool valid;
  } cases[] = {{"", false},
               {"a/b", false},
               {"a\\b", false},
               {"a..b", false},
               {std::string("p\0x", 3), false},
               {std::string(257, 'x'), false},
               {std::string(256, 'x'), true},
               {"pair-1:reverse", true}};
  for (const Case& c : cases) EXPECT_EQ(is_valid_leg_id(c.leg), c.valid) << c.leg;
  EXPECT_EQ(snapshot_file_name("pair-1"), "pair-1.json");
  const std::string reverse = snapshot_file_name("pair-1:reverse");
  ASSERT_EQ(reverse.size(), std::string("tarnbeck-sync-.json").size() + 64);
  EXPECT_TRUE(reverse.starts_with("tarnbeck-sync-") && reverse.ends_with(".json"));
  // The search starts after the 14 characters of "tarnbeck-sync-" and must stop at index 78, the
  // dot of ".json", so all 64 characters between are lowercase hex.
  EXPECT_EQ(reverse.find_first_not_of("0123456789abcdef", 14), 14u + 64);

  testkit::TempDir tmp;
  Result<fs::path> refused = snapshot_path_for_leg(tmp / "sync", "../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing snapshot write for suspicious leg id ../x");
  // The refusal has to come before the directory is created.
  EXPECT_FALSE(fs::exists(tmp / "sync"));

  // A leg id from the cloud holding a NUL must not write the snapshot of the leg named by the
  // text before it (the system reads the file name only up to the NUL).
  ASSERT_TRUE(update_sync_snapshot(tmp / "sync", "p", [](SyncSnapshot& s) {
    s.files["honest"] = state(1, 1);
    return true;
  }));
  // The 8 bytes are "p.json", a NUL and "x". If the id were accepted, the system would read its
  // file name as "p.json", which is the file of leg "p" written above.
  EXPECT_FALSE(update_sync_snapshot(tmp / "sync", std::string("p.json\0x", 8), [](SyncSnapshot& s) {
    s.files["planted"] = state(1, 1);
    return true;
  }));
  const SyncSnapshot kept = load_sync_snapshot(tmp / "sync", "p");
  EXPECT_TRUE(kept.files.contains("honest"));
  EXPECT_FALSE(kept.files.contains("planted"));
}

TEST(SnapshotStore, RoundTripModesAndWrittenForm) {
  testkit::TempDir tmp;
  // Neither "cfg" nor "sync" exists yet, so the update must create both levels.
  const fs::path dir = tmp / "cfg" / "sync";
  SyncSnapshot snap = new_sync_snapshot("pair-1:reverse");
  snap.last_synced_at = 42;
  snap.files["a.txt"] = state(10, 100);
  snap.dirs = {"d"};
  ASSERT_TRUE(update_sync_snapshot(dir, "pair-1:reverse", [&](SyncSnapshot& s) {
    s = snap;
    return true;
  }));
  const fs::path file = dir / snapshot_file_name("pair-1:reverse");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_sync_snapshot(dir, "pair-1:reverse"), snap);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n  \"sync_pair_id\": \"pair-1:reverse\""), std::string::npos) << text;
  // The two unset root fields are written differently: source_root_is_mount appears as null, while
  // source_root_path is left out, as is an unset strong_hash.
  EXPECT_NE(text.find("\"source_root_is_mount\": null"), std::string::npos) << text;
  EXPECT_EQ(text.find("source_root_path"), std::string::npos) << text;
  EXPECT_EQ(text.find("strong_hash"), std::string::npos) << text;
}

TEST(SnapshotStore, DamagedOrForeignFilesReadAsNew) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path();
  struct Case {
    const char* name;
    const char* text;
    bool parses;
  } cases[] = {
      {"extra-key", R"({"sync_pair_id":"p","last_synced_at":1,"files":{},"x":1})", true},
      {"no-dirs-null-mount",
       R"({"sync_pair_id":"p","last_synced_at":1,"files":{},"source_root_is_mount":null})", true},
      {"missing-last-synced", R"({"sync_pair_id":"p","files":{}})", false},
      {"files-twice", R"({"sync_pair_id":"p","last_synced_at":1,"files":{},"files":{}})", false},
      {"torn", R"({"sync_pair_id":"p","last_sy)", false},
      // An optional key given as null reads as absent: the base is kept.
      {"null-dirs", R"({"sync_pair_id":"p","last_synced_at":1,"files":{},"dirs":null})", true},
      {"null-root-path",
       R"({"sync_pair_id":"p","last_synced_at":1,"files":{},"source_root_path":null})", true},
  };
  for (const Case& c : cases) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the load below.
    std::ofstream(dir / "p.json", std::ios::trunc) << c.text;
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    testkit::LogCapture log;
    SyncSnapshot got = load_sync_snapshot(dir, "p");
    EXPECT_EQ(log.matching("[Sync] Failed to parse snapshot p: ").size(), c.parses ? 0u : 1u)
        << c.name;
    EXPECT_EQ(got.sync_pair_id, "p") << c.name;
    // This tells the outcomes apart: the texts that parse hold 1, a new snapshot holds 0. The id
    // is "p" either way.
    EXPECT_EQ(got.last_synced_at, c.parses ? 1u : 0u) << c.name;
    EXPECT_EQ(got.source_root_is_mount, std::nullopt) << c.name;
  }
  // Missing: new and silent.
  testkit::LogCapture log;
  EXPECT_EQ(load_sync_snapshot(dir, "absent"), new_sync_snapshot("absent"));
  EXPECT_TRUE(log.matching("[Sync]").empty());
}

TEST(SnapshotStore, NasSystemFoldersLeaveTheLoadedBase) {
  testkit::TempDir tmp;
  SyncSnapshot snap = new_sync_snapshot("p");
  snap.files["#recycle/a.txt"] = state(1, 1);
  snap.files["#root-file.txt"] = state(1, 1);
  snap.files["d/@eaDir/t.jpg"] = state(1, 1);
  snap.dirs = {"d", "d/@eaDir", "#recycle"};
  // Saved directly under the name that load_sync_snapshot derives for leg "p"; the temporary
  // directory already exists, which save_sync_snapshot needs.
  ASSERT_TRUE(save_sync_snapshot(tmp / "p.json", snap));
  SyncSnapshot got = load_sync_snapshot(tmp.path(), "p");
  // Of three files, the two below "#recycle" and "@eaDir" go; "#root-file.txt" stays because its
  // marked component is the file itself.
  EXPECT_EQ(got.files.size(), 1u);
  EXPECT_TRUE(got.files.contains("#root-file.txt"));
  EXPECT_EQ(got.dirs, std::vector<std::string>{"d"});
}

TEST(SnapshotStore, ConcurrentWritersOfOneLegBothLand) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // |i| is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&dir, i] {
      Result<void> r = update_sync_snapshot(dir, "pair", [i](SyncSnapshot& s) {
        s.files["f" + std::to_string(i)] = state(static_cast<std::uint64_t>(i), 1);
        return true;
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  // Each thread adds its own key, "f0" to "f7". Had two of them loaded the same state, the later
  // save would have dropped the other's key and the count would be below 8.
  EXPECT_EQ(load_sync_snapshot(dir, "pair").files.size(), static_cast<std::size_t>(kWriters));
}

TEST(SnapshotStore, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  SyncSnapshot old = new_sync_snapshot("p");
  old.last_synced_at = 7;
  ASSERT_TRUE(update_sync_snapshot(dir, "p", [&](SyncSnapshot& s) {
    s = old;
    return true;
  }));
  SyncSnapshot next = old;
  // Differs from |old| in one number, so the comparison at the end would notice if either failed
  // save had reached p.json.
  next.last_synced_at = 8;

  // The rename cannot replace a directory.
  fs::create_directories(dir / "q.json" / "inside");
  Result<void> renamed = save_sync_snapshot(dir / "q.json", next);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message.starts_with("Failed to finalize snapshot " +
                                                  (dir / "q.json").string() + ": "))
      << renamed.error().message;
  // The message gives the system's reason without naming the call that failed.
  EXPECT_EQ(renamed.error().message.find("rename"), std::string::npos) << renamed.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "q.json" / "inside"));

  // The directory refuses new files.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  Result<void> created;
  {
    platform::EnforcedAccessChecks checks;
    created = save_sync_snapshot(dir / "p.json", next);
  }
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // directory would stay read-only.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(created);
  // The message names the temporary file and the system's error, nothing else.
  const std::string& message = created.error().message;
  const std::string head = "Failed to create snapshot temp " + (dir / ".p.json.").string();
  const std::string tail = ".tmp: Permission denied";
  ASSERT_TRUE(message.starts_with(head)) << message;
  ASSERT_TRUE(message.ends_with(tail)) << message;
  // A UUID in text form has 36 characters, so the exact length rules out extra words between the
  // two checked ends.
  EXPECT_EQ(message.size(), head.size() + 36 + tail.size()) << message;  // a UUID between them
  EXPECT_EQ(load_sync_snapshot(dir, "p"), old);
  EXPECT_EQ(entries_in(dir), 2u);  // p.json and the q.json directory, no temporary
}

TEST(SnapshotStore, RecordProofsOnlyIntoUnchangedUnprovenEntries) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  FileSyncState proven = state(70000, 100);
  proven.strong_hash = std::string(64, 'a');
  ASSERT_TRUE(update_sync_snapshot(dir, "p", [&](SyncSnapshot& s) {
    s.files["match"] = state(70000, 100);
    s.files["moved"] = state(70000, 100);
    s.files["proven"] = proven;
    return true;
  }));
  auto proof = [](FileSyncState s) {
    s.strong_hash = std::string(64, 'b');
    return s;
  };
  FileSyncState other_second = state(70000, 100);
  // mtime_ns is left as it was, so the difference in mtime alone must be enough to reject the
  // proof.
  other_second.mtime = 101;
  Result<std::size_t> n = record_sync_proofs(dir, "p",
                                             {{"match", proof(state(70000, 100))},
                                              {"moved", proof(other_second)},
                                              {"proven", proof(state(70000, 100))},
                                              {"absent", proof(state(1, 1))}});
  ASSERT_TRUE(n);
  // Just "match" takes its proof: "moved" differs in mtime, "proven" already has one, and "absent"
  // has no entry and must not gain one.
  EXPECT_EQ(*n, 1u);
  SyncSnapshot got = load_sync_snapshot(dir, "p");
  EXPECT_EQ(got.files["match"].strong_hash, std::string(64, 'b'));
  EXPECT_EQ(got.files["moved"].strong_hash, std::nullopt);
  EXPECT_EQ(got.files["proven"].strong_hash, std::string(64, 'a'));

  // Nothing to record: the file is not rewritten.
  // (a second name of the file tells whether it was replaced)
  fs::create_hard_link(dir / "p.json", tmp / "p-link");
  ASSERT_EQ(*record_sync_proofs(dir, "p", {{"moved", proof(other_second)}}), 0u);
  // A save renames a new file over p.json, which would leave the old one with p-link as its sole
  // name and give p.json a link count of 1. The count of 2 shows that no save took place.
  EXPECT_EQ(fs::hard_link_count(dir / "p.json"), 2u);
  Result<std::size_t> refused = record_sync_proofs(dir, "a/b", {{"x", proof(state(1, 1))}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing snapshot write for suspicious leg id a/b");
}

}  // namespace
}  // namespace tarnbeck::sync
