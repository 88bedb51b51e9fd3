#include "apps/endpoint/agent/daemon/stale_partials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/receive_progress.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "platform/machine_facts.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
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

TEST(PartialScanTest, ClassifiesTransientNamesByTheirShape) {
  using K = TransientArtifactKind;
  const auto id = [](std::size_t n) { return std::string(n, 'a'); };
  const std::pair<std::string, std::optional<K>> cases[] = {
      {".x.tarnbeck-unpack-tmp", K::kStagingDir},
      {"..tarnbeck-unpack-tmp", std::nullopt},  // the name before the ending is empty
      // Bundle staging: 8 to 64 id characters; 7, 65 or a dot among them is a ".<x>.tmp".
      {".tb-" + id(8) + ".tmp", K::kStagingDir},
      {".tb-" + id(64) + ".tmp", K::kStagingDir},
      {".tb-a_b-C9xyz.tmp", K::kStagingDir},
      {".tb-" + id(7) + ".tmp", K::kTempFile},
      {".tb-" + id(65) + ".tmp", K::kTempFile},
      {".tb-aaaa.aaaa.tmp", K::kTempFile},
      {".tarnbeck-shuttle-chunks.x.tarnbeck-tmp", K::kStagingDir},
      {"r.tarnbeck-bundle-tmp", K::kTempFile},
      {"..tarnbeck-bundle-tmp", K::kTempFile},  // "." is the one byte before the ending
      {".tarnbeck-bundle-tmp", std::nullopt},
      {"x.tarnbeck-tmp", K::kTempFile},
      {".tarnbeck-tmp", std::nullopt},
      {".x.tmp", K::kTempFile},
      {"x.tmp", std::nullopt},
      {"..tmp", std::nullopt},
      {".x.progress", K::kProgressFile},
      {".tarnbeck.progress", K::kProgressFile},
      {"x.progress", std::nullopt},
      {"report.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, kind] : cases)
    EXPECT_EQ(sync::classify_transient_name(name), kind) << name;
}

TEST(PartialScanTest, ClassifiesOnlyTheReceiversOwnNameShapes) {
  struct Case {
    std::string name;
    bool directory;
    std::optional<TransientArtifactKind> kind;
  };
  const Case cases[] = {
      // Staging folders: bundle unpack and DirectPack.
      {".unpack.0123abcd.tarnbeck-tmp", true, TransientArtifactKind::kStagingDir},
      {".unpack.0123ABCD.tarnbeck-tmp", true, std::nullopt},
      {".unpack.0123abc.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-direct-pack-t-1", true, TransientArtifactKind::kStagingDir},
      {".tarnbeck-direct-pack-", true, std::nullopt},
      {".tarnbeck-direct-pack-a.b", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ09xY.tarnbeck-tmp", true, TransientArtifactKind::kStagingDir},
      {".tarnbeck-shuttle-chunks.aZ09x.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ-9xY.tarnbeck-tmp", true, std::nullopt},
      {".tarnbeck-shuttle-chunks.aZ09xY.tarnbeck-tmp", false, std::nullopt},
      {".a.tarnbeck-sync-0123456789ab.tarnbeck-tmp", false, std::nullopt},
      // Folders of any other name are the user's, dotted or not.
      {".tb-0123456789.tmp", true, std::nullopt},
      {".x.tarnbeck-unpack-tmp", true, std::nullopt},
      {".cache.tmp", true, std::nullopt},
      // One-off files renamed over their target when complete.
      {".report.pdf.0123abcd.tarnbeck-tmp", false, TransientArtifactKind::kTempFile},
      {".unpack.0123abcd.tarnbeck-tmp", false, TransientArtifactKind::kTempFile},
      {"report.pdf.0123abcd.tarnbeck-tmp", false, std::nullopt},
      {".0123abcd.tarnbeck-tmp", false, std::nullopt},
      {"a.tarnbeck-tmp", false, std::nullopt},
      {"a.tarnbeck-bundle-tmp", false, std::nullopt},
      // Chunked receives: the shapes, which the sidecar must still confirm.
      {".t-1.a.bin.tmp", false, TransientArtifactKind::kTempFile},
      {".t-1.a.bin.progress", false, TransientArtifactKind::kProgressFile},
      {".t-1.a.bin.progress.tmp-0123456789ab", false, TransientArtifactKind::kTempFile},
      {".t-1.a.bin.progress.tmp-0123", false, std::nullopt},
      // A sidecar save through the share's opened folder, left by a process that died before
      // its rename: "." + sidecar name + "." + 12 hex digits + ".tmp", the name cut to 200.
      {"..sync-large-1.a.bin.progress.0123456789ab.tmp", false, TransientArtifactKind::kTempFile},
      {".." + std::string("t-1.") + std::string(195, 'n') + ".0123456789ab.tmp", false,
       TransientArtifactKind::kTempFile},
      {"..t-1.a.bin.progress.0123456789aB.tmp", false, std::nullopt},
      {"..t-1.a.bin.progress.0123456789a.tmp", false, std::nullopt},
      {"..a.bin.tmp", false, std::nullopt},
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
  const fs::path sidecar_replace = docs / "..t-new.b.bin.progress.0123456789ab.tmp";
  touch(sidecar_replace, 0h);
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
  for (const fs::path& gone :
       {old_receive.temp, old_receive.sidecar, old_one_off, new_one_off, unpack, direct_pack, spool,
        sidecar_save, new_sidecar_save, sidecar_replace}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept :
       {new_receive.temp, new_receive.sidecar, sync_temp, user_tmp, user_pair_tmp, user_folder,
        user_folder / "photo.jpg", user_progress, foreign_tmp, keep,
        transfer::temp_paths_for(outside, "t-out", "f.bin").temp}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(summary.removed, 10u);
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial " +
                         old_receive.sidecar.string() + " (age 8d)")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[Cleanup] Removed stale transfer partial").size(), 10u);
  // A staging folder goes whole: what lay inside it is not listed.
  EXPECT_TRUE(log.matching("e.bin").empty());
}

// The sweep keeps young chunked receives and names them; once the cloud's active list is
// known, those of no active transfer go, unless the running receiver or a resumed send still
// uses them. A sync leg's is no exception: a later run of the pair sends under ids of its own.
TEST(StalePartialSweepTest, HeldReceivesGoWhenNoActiveTransferContinuesThem) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  const fs::path share = dir / "share";
  const transfer::TempPaths dead = interrupted_receive(share / "a", "t-dead", "a.bin", 2h);
  const transfer::TempPaths active = interrupted_receive(share, "t-active", "b.bin", 2h);
  const transfer::TempPaths sync_leg = interrupted_receive(share, "sync-7", "c.bin", 2h);
  const transfer::TempPaths live_leg = interrupted_receive(share, "sync-live", "f.bin", 2h);
  const transfer::TempPaths resumed = interrupted_receive(share, "t-resumed", "d.bin", 2h);
  const transfer::TempPaths old = interrupted_receive(share, "t-old", "e.bin", 8 * 24h);

  SweepSummary summary = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(summary.removed, 2u);  // the old one's two files
  std::vector<std::string> ids;
  for (const HeldReceive& h : summary.held) ids.push_back(h.transfer_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"sync-7", "sync-live", "t-active", "t-dead", "t-resumed"}));

  // A sender took this one up again after the sweep: its sidecar was written anew.
  fs::last_write_time(resumed.sidecar, fs::file_time_type::clock::now());
  // The running receiver took this leg up again before its sidecar was written anew.
  auto live = [](std::string_view id) { return id == "sync-live"; };
  EXPECT_EQ(release_unclaimed_receives(summary.held, {"t-active"}, live), 4u);
  for (const fs::path& gone : {dead.temp, dead.sidecar, sync_leg.temp, sync_leg.sidecar}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept : {active.temp, active.sidecar, live_leg.temp, live_leg.sidecar,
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

// The staging folder of an object-store folder receive, with its marker, as the receiver
// writes them: the folder is the transfer's, its marker the record of that transfer's chunks.
fs::path abandoned_folder_receive(const fs::path& dest, const std::string& id) {
  const fs::path staging = objectstore::bundle_staging_dir(dest, id);
  touch(staging / "photos" / "a.jpg", 0h);
  objectstore::R2ChunkProgressData progress = objectstore::load_chunk_progress(
      objectstore::folder_progress_path(staging), id, "bundle", 10, 4, 3, std::nullopt);
  objectstore::progress_mark(progress, 0);
  EXPECT_TRUE(objectstore::save_chunk_progress(progress));
  return staging;
}

void age_marker(const fs::path& staging, std::chrono::hours age) {
  fs::last_write_time(staging / std::string(sync::kStagingMarkerName),
                      fs::file_time_type::clock::now() - age);
}

// An abandoned folder receive keeps its staging folder until its marker passes the age limit;
// the first start after that removes it. Folders of that name the receiver did not write stay.
TEST(StalePartialSweepTest, AbandonedObjectStoreStagingGoesOnceItsMarkerIsOld) {
  testkit::TempDir dir;
  const fs::path share = dir / "share";
  const fs::path abandoned =
      abandoned_folder_receive(share, "5b1e0c3a-7d2f-4c19-9a65-0e2b8f41d7c3");
  age_marker(abandoned, 6 * 24h);
  const fs::path recent = abandoned_folder_receive(share, "a9d3f6e1-2c4b-4e8a-b1f7-6d5c3e2a1b09");
  age_marker(recent, 24h);
  // A marker that names another transfer's folder, and a marker-less folder of the same shape.
  const fs::path foreign = share / ".tb-0000000000000000.tmp";
  fs::create_directories(foreign);
  write(foreign / std::string(sync::kStagingMarkerName),
        sidecar_text("5b1e0c3a-7d2f-4c19-9a65-0e2b8f41d7c3", "bundle"), 30 * 24h);
  const fs::path unmarked = share / ".tb-1111111111111111.tmp";
  touch(unmarked / "mine.txt", 30 * 24h);
  const fs::path user_tmp = share / ".x.tmp";
  touch(user_tmp, 30 * 24h);

  auto first = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(first.removed, 0u);
  EXPECT_TRUE(fs::exists(abandoned / "photos" / "a.jpg"));

  age_marker(abandoned, 8 * 24h);
  auto second = sweep_stale_partials({share}, kStalePartialMaxAge);
  EXPECT_EQ(second.removed, 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path& kept :
       {recent / "photos" / "a.jpg", foreign, unmarked / "mine.txt", user_tmp}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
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

// The start-up's sweep on its pool: what it removed is reported once; a sweep that fails with an
// exception is reported as failed and the start goes on without its result.
TEST(StalePartialSweepTest, StartupSweepReportsItsOutcomeAndSurvivesAFailedSweep) {
  testkit::TempDir dir;
  BlockingPool pool(1, 4);
  touch(transfer::unique_temp_path(dir / "s", "a"), 10 * 24h);
  {
    testkit::LogCapture log;
    StalePartialSweep real = sweep_stale_partials;
    auto swept = run_startup_sweep(pool, {dir / "s"}, kStalePartialMaxAge, std::move(real));
    std::optional<SweepSummary> summary = testkit::run_sync(std::move(swept));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->removed, 1u);
    EXPECT_EQ(log.matching("tarnbeck_agent::daemon: [Cleanup] Startup sweep removed 1 stale "
                           "transfer partial(s) across 1 share(s)")
                  .size(),
              1u);
  }
  const std::vector<std::pair<std::string, StalePartialSweep>> failing = {
      {"disk vanished",
       [](const std::vector<fs::path>&, std::chrono::nanoseconds) -> SweepSummary {
         throw std::runtime_error("disk vanished");
       }},
      {"unknown error",
       [](const std::vector<fs::path>&, std::chrono::nanoseconds) -> SweepSummary { throw 7; }},
  };
  for (const auto& [shown, sweep] : failing) {
    testkit::LogCapture log;
    auto swept = run_startup_sweep(pool, {dir / "s"}, kStalePartialMaxAge, sweep);
    std::optional<SweepSummary> summary = testkit::run_sync(std::move(swept));
    EXPECT_FALSE(summary.has_value()) << shown;
    EXPECT_EQ(log.matching("[Cleanup] Startup stale partial sweep task failed: " + shown).size(),
              1u)
        << shown;
    EXPECT_TRUE(log.matching("Startup sweep removed").empty()) << shown;
  }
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
