#include "apps/endpoint/agent/daemon/stale_partials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/transfer/receiver/io/chunk_accounting.h"
#include "platform/machine_facts.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text, std::chrono::hours age) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

void touch(const fs::path& p, std::chrono::hours age) { write(p, "x", age); }

// The sidecar the receiver writes for transfer |id| of |file| (the form its reader accepts).
std::string sidecar_text(const std::string& id, const std::string& file) {
  return R"({"transfer_id":")" + id + R"(","file_name":")" + file +
         R"(","file_size":10,"chunk_size":4,"total_chunks":3,"expected_checksum":"ab",)"
         R"("received_chunks":[true,false,true]})";
}

// A chunked receive of |file| into |dir| interrupted |age| ago: its temporary file and sidecar,
// named by the receiver's own path builder.
transfer::TempPaths interrupted_receive(const fs::path& dir, const std::string& id,
                                        const std::string& file, std::chrono::hours age) {
  transfer::TempPaths paths = transfer::temp_paths_for(dir, id, file);
  touch(paths.temp, age);
  write(paths.sidecar, sidecar_text(id, file), age);
  return paths;
}

TEST(PartialScanTest, ClassifiesOnlyTheReceiversOwnNameShapes) {
  struct Case {
    std::string name;
    bool directory;
    std::optional<PartialKind> kind;
  };
  const Case cases[] = {
      // Staging folders: bundle unpack and DirectPack.
      {".unpack.0123abcd.tarnbeck-tmp", true, PartialKind::kTempDir},
      {".unpack.0123ABCD.tarnbeck-tmp", true, std::nullopt},
      {".unpack.0123abc.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-direct-pack-t-1", true, PartialKind::kTempDir},
      {".tarnbeck-direct-pack-", true, std::nullopt},
      {".tarnbeck-direct-pack-a.b", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ09xY.tarnbeck-tmp", true, PartialKind::kTempDir},
      {".tarnbeck-shuttle-chunks.aZ09x.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ-9xY.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ09xY.tarnbeck-tmp", false, std::nullopt},
      {".a.tarnbeck-sync-0123456789ab.tarnbeck-tmp", false, std::nullopt},
      // Folders of any other name are the user's, dotted or not.
      {".tb-0123456789.tmp", true, std::nullopt},
      {".x.tarnbeck-unpack-tmp", true, std::nullopt},
      {".cache.tmp", true, std::nullopt},
      // One-off files renamed over their target when complete.
      {".report.pdf.0123abcd.tarnbeck-tmp", false, PartialKind::kTempFile},
      {".unpack.0123abcd.tarnbeck-tmp", false, PartialKind::kTempFile},
      {"report.pdf.0123abcd.tarnbeck-tmp", false, std::nullopt},
      {".0123abcd.tarnbeck-tmp", false, std::nullopt},
      {"a.tarnbeck-tmp", false, std::nullopt},
      {"a.tarnbeck-bundle-tmp", false, std::nullopt},
      // Chunked receives: the shapes, which the sidecar must still confirm.
      {".t-1.a.bin.tmp", false, PartialKind::kTempFile},
      {".t-1.a.bin.progress", false, PartialKind::kProgressFile},
      {".t-1.a.bin.progress.tmp-0123456789ab", false, PartialKind::kTempFile},
      {".t-1.a.bin.progress.tmp-0123", false, std::nullopt},
      {".t$1.a.bin.tmp", false, std::nullopt},
      {".a.tmp", false, std::nullopt},
      {".a.progress", false, std::nullopt},
      {".t-1..tmp", false, std::nullopt},
      {std::string(".") + std::string(65, 'a') + ".x.tmp", false, std::nullopt},
      {".tmp", false, std::nullopt},
      {"report.pdf", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_partial_name(c.name, c.directory), c.kind)
        << c.name << (c.directory ? " (folder)" : "");
  }
}

TEST(StalePartialSweepTest, RemovesTheReceiversLeftoversAndNothingOfTheUsers) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path share = dir / "share";
  const fs::path docs = share / "docs";

  // The receiver's: an old interrupted receive, a recent one (a sender resuming the same
  // transfer takes it up), and what no later receive or run takes up, removed at any age:
  // one-off files, staging folders of a crashed unpack and of a DirectPack receive, a sync
  // run's chunk spool and interrupted sidecar saves.
  const transfer::TempPaths old_receive = interrupted_receive(docs, "t-old", "a.bin", 8 * 24h);
  const transfer::TempPaths new_receive = interrupted_receive(docs, "t-new", "b.bin", 24h);
  const fs::path old_one_off = transfer::unique_temp_path(docs, "c.bin");
  touch(old_one_off, 9 * 24h);
  const fs::path new_one_off = transfer::unique_temp_path(docs, "d.bin");
  touch(new_one_off, 0h);
  const fs::path unpack = transfer::unique_temp_path(share, "unpack");
  touch(unpack / "0", 0h);
  const fs::path direct_pack = share / ".tarnbeck-direct-pack-t-9";
  touch(direct_pack / "sub" / "e.bin", 1h);
  const fs::path spool = docs / ".tarnbeck-shuttle-chunks.Ab12Cd.tarnbeck-tmp";
  touch(spool / "chunk-0", 0h);
  const fs::path sidecar_save = docs / ".t-old.a.bin.progress.tmp-0123456789ab";
  touch(sidecar_save, 8 * 24h);
  const fs::path new_sidecar_save = docs / ".t-new.b.bin.progress.tmp-ba9876543210";
  touch(new_sidecar_save, 0h);
  // A sync run's checkpointed temporary file: its resume continues it.
  const fs::path sync_temp = docs / ".g.bin.tarnbeck-sync-0123456789ab.tarnbeck-tmp";
  touch(sync_temp, 0h);

  // The user's, all old: dotted temporary names, a folder shaped like a temporary folder, a
  // ".progress" file that is no sidecar, a ".tmp" whose would-be sidecar names another file.
  const fs::path user_tmp = docs / ".notes.tmp";
  touch(user_tmp, 30 * 24h);
  const fs::path user_pair_tmp = docs / ".draft.v2.tmp";
  touch(user_pair_tmp, 30 * 24h);
  const fs::path user_folder = share / ".tb-0123456789.tmp";
  touch(user_folder / "photo.jpg", 30 * 24h);
  const fs::path user_progress = docs / ".game.save.progress";
  write(user_progress, "level 12", 30 * 24h);
  const fs::path foreign_tmp = docs / ".t-2.x.bin.tmp";
  touch(foreign_tmp, 30 * 24h);
  write(docs / ".t-2.x.bin.progress", sidecar_text("t-2", "other.bin"), 30 * 24h);
  const fs::path keep = docs / "keep.txt";
  touch(keep, 30 * 24h);

  // Behind a directory link: never touched.
  const fs::path outside = dir / "outside";
  interrupted_receive(outside, "t-out", "f.bin", 30 * 24h);
  fs::create_directory_symlink(outside, share / "link");

  auto summary = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(summary.shares, 1u);
  for (const fs::path& gone : {old_receive.temp, old_receive.sidecar, old_one_off, new_one_off,
                               unpack, direct_pack, spool, sidecar_save, new_sidecar_save}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept :
       {new_receive.temp, new_receive.sidecar, sync_temp, user_tmp, user_pair_tmp, user_folder,
        user_folder / "photo.jpg", user_progress, foreign_tmp, keep,
        transfer::temp_paths_for(outside, "t-out", "f.bin").temp}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(summary.removed, 9u);
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial " +
                         old_receive.sidecar.string() + " (age 8d)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial").size(), 9u);
  // A staging folder goes whole: what lay inside it is not listed.
  EXPECT_TRUE(log.matching("e.bin").empty());
}

// The sweep keeps young chunked receives and names them; once the cloud's active list is
// known, those of no active transfer go, unless a sync run or a resumed send still uses them.
TEST(StalePartialSweepTest, HeldReceivesGoWhenNoActiveTransferContinuesThem) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path share = dir / "share";
  const transfer::TempPaths dead = interrupted_receive(share / "a", "t-dead", "a.bin", 2h);
  const transfer::TempPaths active = interrupted_receive(share, "t-active", "b.bin", 2h);
  const transfer::TempPaths sync_leg = interrupted_receive(share, "sync-7", "c.bin", 2h);
  const transfer::TempPaths resumed = interrupted_receive(share, "t-resumed", "d.bin", 2h);
  const transfer::TempPaths old = interrupted_receive(share, "t-old", "e.bin", 8 * 24h);

  SweepSummary summary = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(summary.removed, 2u);  // the old one's two files
  std::vector<std::string> ids;
  for (const HeldReceive& h : summary.held) ids.push_back(h.transfer_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"sync-7", "t-active", "t-dead", "t-resumed"}));

  // A sender took this one up again after the sweep: its sidecar was written anew.
  fs::last_write_time(resumed.sidecar, fs::file_time_type::clock::now());
  EXPECT_EQ(release_unclaimed_receives(summary.held, {"t-active"}), 2u);
  EXPECT_FALSE(fs::exists(dead.temp));
  EXPECT_FALSE(fs::exists(dead.sidecar));
  for (const fs::path& kept : {active.temp, active.sidecar, sync_leg.temp, sync_leg.sidecar,
                               resumed.temp, resumed.sidecar}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(log.matching("[Cleanup] Removed interrupted receive " + dead.temp.string() +
                         " of transfer t-dead")
                .size(),
            1u);
}

TEST(StalePartialSweepTest, TheSidecarMustBeTheReceiversRecord) {
  testkit::TempDir dir;
  const fs::path s = dir / "s";
  // A truncated sidecar, a sidecar that is a link to a real one, a sidecar too large to be ours.
  const transfer::TempPaths torn = transfer::temp_paths_for(s, "t-1", "a.bin");
  touch(torn.temp, 10 * 24h);
  write(torn.sidecar, sidecar_text("t-1", "a.bin").substr(0, 40), 10 * 24h);
  const transfer::TempPaths real = interrupted_receive(dir / "elsewhere", "t-2", "b.bin", 10 * 24h);
  const transfer::TempPaths linked = transfer::temp_paths_for(s, "t-2", "b.bin");
  touch(linked.temp, 10 * 24h);
  fs::create_symlink(real.sidecar, linked.sidecar);
  const transfer::TempPaths big = transfer::temp_paths_for(s, "t-3", "c.bin");
  touch(big.temp, 10 * 24h);
  write(big.sidecar, sidecar_text("t-3", "c.bin") + std::string(17u << 20, ' '), 10 * 24h);

  auto found = collect_stale_partials(s, kStalePartialMaxAge, fs::file_time_type::clock::now());
  EXPECT_TRUE(found.empty()) << found.front().path;
}

TEST(StalePartialSweepTest, EmptyAndMissingRoots) {
  testkit::TempDir dir;
  auto none = sweep_stale_partials({}, kStalePartialMaxAge);
  EXPECT_EQ(none.removed, 0u);
  EXPECT_EQ(none.shares, 0u);
  auto missing = sweep_stale_partials({dir / "nope"}, kStalePartialMaxAge);
  EXPECT_EQ(missing.removed, 0u);
  EXPECT_EQ(missing.shares, 1u);
}

TEST(StalePartialSweepTest, UndeletableEntryIsReportedAndTheSweepGoesOn) {
  if (platform::effective_uid() == 0) GTEST_SKIP() << "root may delete anything";
  testkit::TempDir dir;
  testkit::LogCapture log;
  touch(transfer::unique_temp_path(dir / "s" / "locked", "a"), 10 * 24h);
  touch(transfer::unique_temp_path(dir / "s" / "open", "b"), 10 * 24h);
  fs::permissions(dir / "s" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto summary = sweep_stale_partials({dir / "s"}, kStalePartialMaxAge);
  fs::permissions(dir / "s" / "locked", fs::perms::owner_all);
  EXPECT_EQ(summary.removed, 1u);
  EXPECT_EQ(log.matching("[Cleanup] Failed to remove stale partial").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::agent
