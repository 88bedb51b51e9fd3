/*
 * Runs both request handlers against real folders in a temporary directory and checks the returned
 * plan together with what changed on disk. A typical test writes the share's files, scans them to
 * get true sizes, times and hashes, and builds from these a manifest that plays the peer. A file
 * missing from the manifest but present in its snapshot stands for one the peer deleted. Two tests
 * install a fault hook that outlives the call it is meant for, so they clear it before their
 * assertions.
 */
#include "core/sync/serving/sync_manifest_serving.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/base/async/blocking_job.h"
#include "core/sync/files/file_checksum.h"
#include "core/sync/files/folder_scan.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServeManifestTest : public ::testing::Test {
 protected:
  // Creates the share but not the state directory, so the first test can see that serving a
  // manifest makes it.
  void SetUp() override { fs::create_directories(root_); }

  // Creates missing parents and replaces an existing file's content. The temporary stream closes
  // at the end of its statement, so the data is written before a later scan reads it.
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // The share's own entry for |rel|, as its scan sees it.
  protocols::FileMetadata scanned(const std::string& rel) {
    // Goes through the same kind of scan as the handler, so a snapshot built from the result
    // matches an untouched file exactly, including its time.
    Result<ScanResult> scan = scan_folder(root_);
    EXPECT_TRUE(scan);
    for (const auto& m : scan->files) {
      if (m.path == rel) return m;
    }
    ADD_FAILURE() << "not scanned: " << rel;
    return {};
  }
  // Starts with no files, no snapshot and deletions not requested; tests add what they need.
  // "a-share" sorts before "b-share", which settles the tie-break in the same way for all of them.
  protocols::SyncManifest manifest(std::string direction) {
    protocols::SyncManifest m;
    m.sync_pair_id = "pair-1";
    m.direction = std::move(direction);
    m.source_share_id = "a-share";
    m.target_share_id = "b-share";
    return m;
  }
  // Reports a refused request as a test failure but still returns an empty plan, so the calling
  // test runs on to its own checks.
  protocols::SyncPlan plan_of(const protocols::SyncManifest& m) {
    protocols::FolderSyncResponse r = serve_sync_manifest(root_, state_, m);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    const auto* plan = std::get_if<protocols::SyncPlan>(&r.data);
    return plan != nullptr ? *plan : protocols::SyncPlan{};
  }
  // Keeps the path and code and drops the long detail text. Order is preserved, because several
  // tests check the order of the entries.
  static std::vector<std::pair<std::string, std::string>> quarantined(
      const protocols::SyncPlan& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& q : p.quarantined) out.emplace_back(q.path, q.code);
    return out;
  }

  // Must stay ahead of root_ and state_: members are initialized in declaration order and both
  // paths are built from it. They are siblings, so state files do not turn up in the share's scan.
  testkit::TempDir tmp_;
  fs::path root_ = tmp_ / "share";
  fs::path state_ = tmp_ / "sync";
};

TEST_F(ServeManifestTest, EmptyManifestAgainstEmptySharePlansNothing) {
  protocols::SyncPlan plan = plan_of(manifest("push"));
  protocols::SyncPlan expected;
  // The optional is expected to hold an empty list; left unset, it would not compare equal.
  expected.deletes_on_target = std::vector<std::string>{};
  EXPECT_EQ(plan, expected);
  // The reverse leg of the pair was checked in the state directory.
  EXPECT_TRUE(fs::is_directory(state_));
}

TEST_F(ServeManifestTest, QuarantinesCollisionsAndTypeConflicts) {
  write("docs/b.txt", "b");
  write("thing/inside.txt", "x");
  auto m = manifest("push");
  // The peer has "Docs" where the share has "docs", and a file "thing" where the share has a
  // directory, so one plan meets both kinds of conflict.
  protocols::FileMetadata docs;
  docs.path = "Docs";
  docs.is_dir = true;
  protocols::FileMetadata a;
  a.path = "Docs/a.txt";
  a.size = 1;
  a.mtime = 1;
  protocols::FileMetadata thing;
  thing.path = "thing";
  thing.size = 3;
  thing.mtime = 1;
  m.files = {docs, a, thing};
  protocols::SyncPlan plan = plan_of(m);
  // Type conflicts are recorded before name collisions. "Docs/a.txt" and "docs/b.txt" get no
  // entries of their own, since the held-back directories cover them.
  EXPECT_EQ(quarantined(plan),
            (std::vector<std::pair<std::string, std::string>>{{"thing", "path_type_conflict"},
                                                              {"Docs", "name_collision"},
                                                              {"docs", "name_collision"}}));
  EXPECT_EQ(plan.quarantined[0].detail,
            "This path is a file on the sending endpoint and a directory here, so the two cannot "
            "be merged. Rename or remove one side, then sync again.");
  EXPECT_TRUE(plan.files_needed.empty());
  EXPECT_TRUE(plan.dirs_needed.empty());
  // Shows that the filter ran before directories were created, not just before the plan was
  // returned.
  EXPECT_FALSE(fs::exists(root_ / "Docs"));
}

TEST_F(ServeManifestTest, LosingShareCopyIsBackedUpBeforeTheWinnerArrives) {
  write("f", "share copy");
  protocols::FileMetadata here = scanned("f");
  protocols::FileMetadata theirs = here;
  theirs.mtime += 100;
  // Moves the nanosecond time by the same 100 seconds as mtime, so the two agree that the peer's
  // copy is newer. With another hash and no snapshot, this is a conflict that the later time wins.
  theirs.mtime_ns = *here.mtime_ns + 100'000'000'000;
  theirs.content_hash = std::string(64, '9');
  auto m = manifest("bidirectional");
  m.files = {theirs};
  protocols::SyncPlan plan = plan_of(m);
  EXPECT_EQ(plan.files_needed, std::vector<std::string>{"f"});
  std::vector<std::string> backups;
  // The backup's full name is not known in advance, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("f.sync-conflict-")) backups.push_back(name);
  }
  // Must stop the test on failure, because the next line indexes the first element.
  ASSERT_EQ(backups.size(), 1u);
  std::ifstream in(root_ / backups[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "share copy");
}

TEST_F(ServeManifestTest, LargeSurvivorIsDeletedOnlyWithAMatchingProof) {
  // Large enough that deletion needs a full-content proof. The small file in
  // AnEditAgainstADeleteIsKeptAndNamed is deleted without one.
  write("big.bin", std::string(100000, 'z'));
  const protocols::FileMetadata here = scanned("big.bin");
  const std::string proof = *blake3_file_hex(root_ / "big.bin");
  struct Case {
    const char* name;
    std::optional<std::string> strong_hash;
    bool deleted;
  } cases[] = {{"matching proof", proof, true},
               {"other proof", std::string(64, '0'), false},
               {"no proof", std::nullopt, false}};
  // All cases share one file, which works because serving a manifest only plans the deletion and
  // leaves the file in place.
  for (const Case& c : cases) {
    // The manifest lists no files while its snapshot names big.bin, which reads as deleted on the
    // peer since the last sync.
    auto m = manifest("bidirectional");
    m.sync_delete = true;
    protocols::SnapshotFileState base;
    base.path = "big.bin";
    base.size = here.size;
    base.mtime = here.mtime;
    base.content_hash = here.content_hash;
    base.strong_hash = c.strong_hash;
    m.snapshot_files = {base};
    protocols::SyncPlan plan = plan_of(m);
    if (c.deleted) {
      EXPECT_EQ(plan.deletes_on_target, std::vector<std::string>{"big.bin"}) << c.name;
      EXPECT_TRUE(plan.quarantined.empty()) << c.name;
    } else {
      EXPECT_EQ(plan.deletes_on_target, std::vector<std::string>{}) << c.name;
      // An unproven survivor goes the other way: it is offered to the peer that deleted it, with
      // its size, and is reported as well.
      EXPECT_EQ(plan.files_to_send, std::vector<std::string>{"big.bin"}) << c.name;
      EXPECT_EQ(plan.files_to_send_sizes.at("big.bin"), 100000u) << c.name;
      EXPECT_EQ(
          quarantined(plan),
          (std::vector<std::pair<std::string, std::string>>{{"big.bin", "ambiguous_edit_delete"}}))
          << c.name;
    }
  }
}

// Survivors that cannot be proven are held back in candidate order first; the copies here whose
// proof failed follow them.
TEST_F(ServeManifestTest, FailedProofsAreHeldBackAfterTheUnprovenSurvivors) {
  write("a.bin", std::string(100000, 'a'));
  write("b.bin", std::string(100000, 'b'));
  auto m = manifest("bidirectional");
  m.sync_delete = true;
  // Both files are unchanged since the snapshot, so the missing or wrong full-content hash is the
  // one reason they are held back.
  for (const char* rel : {"a.bin", "b.bin"}) {
    const protocols::FileMetadata here = scanned(rel);
    protocols::SnapshotFileState base;
    base.path = rel;
    base.size = here.size;
    base.mtime = here.mtime;
    base.content_hash = here.content_hash;
    // a.bin has a hash that will not match and ends in the unproven list; b.bin has none and goes
    // straight to the ambiguous one. The first list is appended to the second, which gives b.bin
    // before a.bin.
    if (base.path == "a.bin") base.strong_hash = std::string(64, '0');
    m.snapshot_files.push_back(base);
  }
  protocols::SyncPlan plan = plan_of(m);
  EXPECT_EQ(quarantined(plan),
            (std::vector<std::pair<std::string, std::string>>{{"b.bin", "ambiguous_edit_delete"},
                                                              {"a.bin", "ambiguous_edit_delete"}}));
}

// A small file changed on one side and deleted on the other: the change travels to the side
// that deleted it and the plan names the path with its code for the requester's report; an
// unchanged survivor is simply deleted.
TEST_F(ServeManifestTest, AnEditAgainstADeleteIsKeptAndNamed) {
  write("f.txt", "base copy");
  const protocols::FileMetadata at_base = scanned("f.txt");
  protocols::FileMetadata edited = at_base;
  // Time, size and hash all move, so the entry counts as an edit by whichever of them is compared.
  edited.mtime += 100;
  edited.mtime_ns = *at_base.mtime_ns + 100'000'000'000;
  edited.size += 1;
  edited.content_hash = std::string(64, '7');
  const std::vector<std::pair<std::string, std::string>> named = {
      {"f.txt", "ambiguous_edit_delete"}};
  struct Case {
    const char* name;
    const char* here;                               // the share's copy; null: deleted here
    std::optional<protocols::FileMetadata> theirs;  // the requester's entry; none: deleted there
    std::vector<std::string> files_needed, files_to_send, deletes_on_target;
    std::vector<std::pair<std::string, std::string>> quarantined;
  };
  // "edited here!" has 12 bytes and "base copy" 9, so the edit shows in the size even if both are
  // written within the same second.
  const Case cases[] = {
      {"edited here, deleted there", "edited here!", std::nullopt, {}, {"f.txt"}, {}, named},
      {"deleted here, edited there", nullptr, edited, {"f.txt"}, {}, {}, named},
      {"unchanged here, deleted there", "base copy", std::nullopt, {}, {}, {"f.txt"}, {}},
  };
  for (const Case& c : cases) {
    // Clears the copy left by the previous case; removing a file that is already gone is not an
    // error.
    fs::remove(root_ / "f.txt");
    if (c.here) write("f.txt", c.here);
    // The base is what the file held at the last run: an unchanged copy matches it exactly.
    const protocols::FileMetadata recorded =
        c.here && std::string_view(c.here) == "base copy" ? scanned("f.txt") : at_base;
    // For the edited and the deleted case the base is the scan from the start of the test; the
    // unchanged case scans again, because rewriting the file gave it a new time.
    protocols::SnapshotFileState base;
    base.path = "f.txt";
    base.size = recorded.size;
    base.mtime = recorded.mtime;
    base.content_hash = recorded.content_hash;
    auto m = manifest("bidirectional");
    m.sync_delete = true;
    if (c.theirs) m.files = {*c.theirs};
    m.snapshot_files = {base};
    protocols::SyncPlan plan = plan_of(m);
    EXPECT_EQ(plan.files_needed, c.files_needed) << c.name;
    EXPECT_EQ(plan.files_to_send, c.files_to_send) << c.name;
    EXPECT_EQ(plan.deletes_on_target, c.deletes_on_target) << c.name;
    EXPECT_EQ(quarantined(plan), c.quarantined) << c.name;
    // Planning alone moves no file content: the unchanged survivor is still there although its
    // deletion is planned, and the file deleted here has not come back yet.
    EXPECT_EQ(fs::exists(root_ / "f.txt"), c.here != nullptr) << c.name;
  }
}

TEST_F(ServeManifestTest, NeededDirectoriesAreMadeBeneathTheShareOnly) {
  fs::create_directories(tmp_ / "outside");
  // A link inside the share that leads out of it; creating "via-link/inner" by plain path would
  // put a directory in "outside".
  fs::create_directory_symlink(tmp_ / "outside", root_ / "via-link");
  auto m = manifest("push");
  for (const char* dir : {"made", "made/deeper", "via-link", "via-link/inner"}) {
    protocols::FileMetadata e;
    e.path = dir;
    e.is_dir = true;
    m.files.push_back(e);
  }
  // Must exist before the plan is made, since the warning is logged during that call.
  testkit::LogCapture log;
  protocols::SyncPlan plan = plan_of(m);
  // The list includes the directories that could not be created, because a creation failure is
  // logged and does not change the plan.
  EXPECT_EQ(plan.dirs_needed,
            (std::vector<std::string>{"made", "made/deeper", "via-link", "via-link/inner"}));
  EXPECT_TRUE(fs::is_directory(root_ / "made" / "deeper"));
  // The link was not followed: nothing appeared in the folder it points to.
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_EQ(log.matching("[FolderSync] Failed to create dir via-link/inner: ").size(), 1u);
}

TEST_F(ServeManifestTest, RefusedLegAndDeletes) {
  auto m = manifest("push");
  // The error text shows the id that was checked, the pair id with ":reverse" added. The refusal
  // arrives as a failed scan, so no plan is made.
  m.sync_pair_id = "../x";
  protocols::FolderSyncResponse r = serve_sync_manifest(root_, state_, m);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "Failed to scan target: refusing snapshot write for suspicious leg id "
            "../x:reverse");

  write("a/b/c.txt", "c");
  write("a/keep.txt", "k");
  protocols::DeleteFiles d;
  d.sync_pair_id = "pair-1";
  d.target_share_id = "b-share";
  // Parents are listed before their contents. "a" still holds keep.txt, which the request does not
  // name, so it comes back as the preserved path.
  d.files = {"a", "a/b", "a/b/c.txt"};
  protocols::FolderSyncResponse deleted = serve_delete_files(root_, d);
  ASSERT_TRUE(deleted.success);
  EXPECT_EQ(std::get<protocols::FilesDeleted>(deleted.data), (protocols::FilesDeleted{3, {"a"}}));
}

TEST_F(ServeManifestTest, FilesTheRequesterSendsOverAnOwnCopyGetDeltaSignatures) {
  const std::string mib(1'048'576, 'm');
  write("keep.bin", mib);      // 1 MiB here, 1 MiB there: offered
  write("grown.bin", "tiny");  // 4 bytes here, 1 MiB there: far larger, not offered
  protocols::SyncManifest m = manifest("push");
  // Four files are needed but one signature is expected. keep.bin has a ratio of 1.0; grown.bin is
  // 1'048'576 over 4 bytes, far above 1.7; fresh.bin has no copy here; small.txt has none either
  // and at 10 bytes is below the minimum.
  for (const std::string path : {"keep.bin", "grown.bin", "fresh.bin", "small.txt"}) {
    protocols::FileMetadata e;
    e.path = path;
    e.size = path == "small.txt" ? 10 : mib.size();
    e.mtime = 4'000'000'000;  // newer than anything here
    e.content_hash = "different";
    m.files.push_back(e);
  }
  protocols::SyncPlan plan = plan_of(m);
  EXPECT_EQ(plan.files_needed.size(), 4u);
  ASSERT_EQ(plan.file_signatures.size(), 1u);
  EXPECT_TRUE(plan.file_signatures.contains("keep.bin"));
  EXPECT_FALSE(plan.file_signatures.at("keep.bin").empty());

  // A signature whose computation throws is left out, with its warning; the plan goes on.
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "sync signature") throw std::runtime_error("injected");
  });
  testkit::LogCapture log;
  protocols::SyncPlan without = plan_of(m);
  // Cleared before the checks, so a failing assertion cannot leave the hook active for later
  // tests.
  set_blocking_job_fault_for_testing(nullptr);
  EXPECT_EQ(without.files_needed.size(), 4u);
  EXPECT_TRUE(without.file_signatures.empty());
  // keep.bin is the one file that reaches the computation, hence a single warning. The text after
  // the colon is the message of the injected exception.
  EXPECT_EQ(log.matching("[FolderSync] Signature task panicked for keep.bin: injected").size(), 1u);
}

// A full-content proof whose hashing throws proves nothing: the survivor is held back.
TEST_F(ServeManifestTest, AProofThatThrowsLeavesTheSurvivorUnproven) {
  write("big.bin", std::string(100000, 'z'));
  const protocols::FileMetadata here = scanned("big.bin");
  auto m = manifest("bidirectional");
  m.sync_delete = true;
  protocols::SnapshotFileState base;
  base.path = "big.bin";
  base.size = here.size;
  base.mtime = here.mtime;
  base.content_hash = here.content_hash;
  // The correct hash: without the fault this is the "matching proof" case above and the deletion
  // would be planned, so the result below comes from the throw alone.
  base.strong_hash = *blake3_file_hex(root_ / "big.bin");
  m.snapshot_files = {base};
  set_blocking_job_fault_for_testing([](std::string_view label) {
    if (label == "sync delete proof") throw std::runtime_error("injected");
  });
  protocols::SyncPlan plan = plan_of(m);
  set_blocking_job_fault_for_testing(nullptr);
  // The exception neither fails the request nor authorizes the deletion; the result is the same as
  // for a hash that does not match.
  EXPECT_EQ(plan.deletes_on_target, std::vector<std::string>{});
  EXPECT_EQ(
      quarantined(plan),
      (std::vector<std::pair<std::string, std::string>>{{"big.bin", "ambiguous_edit_delete"}}));
}

}  // namespace
}  // namespace tarnbeck::sync
