#include "core/transfer/receiver/io/direct_pack_staging.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A DirectPack transfer with two chunks staged under <dir>/dest/.tarnbeck-direct-pack-dp.
class DirectPack : public ::testing::Test {
 public:
  void SetUp() override {
    dest_ = dir_ / "dest";
    fs::create_directories(dest_);
    state_.transfer_id = "dp";
    state_.final_path = dest_ / "F";
    state_.temp_path = *direct_pack_staging_dir(state_.final_path, "dp");
    state_.progress_path = dest_ / ".dp.F.progress";
    state_.total_chunks = 2;
    state_.direct_pack = true;
    // As Initiate leaves it: the destination is reached from the share root (here |dir_|).
    state_.folder = *share_folder_of(dir_.path(), dest_);
    fs::create_directories(state_.temp_path / "F" / "sub");
    write_text(state_.temp_path / "F" / "a.txt", "alpha");
    write_text(state_.temp_path / "F" / "sub" / "b.txt", "bravo!");
    write_text(state_.temp_path / "F" / "empty", "");
    write_text(state_.progress_path, "{}");
    set_manifests({R"([{"path":"F/a.txt","size":5},{"path":"F/empty","size":0}])",
                   R"([{"path":"F/sub/b.txt","size":6}])"});
  }
  void set_manifests(std::vector<std::optional<std::string>> slots) {
    std::lock_guard lock(state_.direct_pack_manifests.mu);
    state_.direct_pack_manifests.value = std::move(slots);
  }
  std::string digest() const { return blake3_hex(blake3("alphabravo!")); }

  testkit::TempDir dir_;
  fs::path dest_;
  ReceiveFile state_;
};

TEST_F(DirectPack, StagingName) {
  EXPECT_EQ(*direct_pack_staging_dir("/d/x", "t-9"), "/d/.tarnbeck-direct-pack-t-9");
  // Ids that differ get different staging folders, however alike they look.
  EXPECT_NE(*direct_pack_staging_dir("/d/x", "a/b"), *direct_pack_staging_dir("/d/x", "a_b"));
  EXPECT_NE(*direct_pack_staging_dir("/d/x", ""), *direct_pack_staging_dir("/d/x", "transfer"));
  EXPECT_EQ(*direct_pack_staging_dir("/d/x", "é/"),
            "/d/.tarnbeck-direct-pack-" + transfer_file_id("é/"));
  for (const char* bare : {"/", "x"}) {
    Result<fs::path> none = direct_pack_staging_dir(bare, "t");
    ASSERT_FALSE(none) << bare;
    EXPECT_EQ(none.error().message, "DirectPack destination has no parent directory");
  }
}

TEST_F(DirectPack, VerifyThenCommitMovesFilesIntoPlaceReplacingOldOnes) {
  fs::create_directories(dest_ / "F");
  write_text(dest_ / "F" / "a.txt", "old contents");
  Result<std::string> verified = verify_direct_pack_output(state_, digest());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, digest());
  ASSERT_TRUE(commit_direct_pack(state_));
  EXPECT_EQ(read_text(dest_ / "F" / "a.txt"), "alpha");
  EXPECT_EQ(read_text(dest_ / "F" / "sub" / "b.txt"), "bravo!");
  EXPECT_TRUE(fs::exists(dest_ / "F" / "empty"));
  clean_direct_pack_staging(state_);
  EXPECT_FALSE(fs::exists(state_.temp_path));
  EXPECT_FALSE(fs::exists(state_.progress_path));
  clean_direct_pack_staging(state_);  // again: nothing to do, nothing logged
}

// Files of several folders, split over chunks and folders met again in later chunks: every
// file is hashed in manifest order and lands in its own folder.
TEST_F(DirectPack, ManyFilesAcrossFoldersAndChunks) {
  const char* folders[] = {"F/x", "F/y/z", "F", "F/x"};
  std::vector<std::optional<std::string>> slots;
  std::string all;
  for (int chunk = 0; chunk < 4; ++chunk) {
    std::string manifest = "[";
    for (int i = 0; i < 40; ++i) {
      const std::string path =
          std::string(folders[(chunk + i / 20) % 4]) + "/c" + std::to_string(chunk * 100 + i);
      const std::string contents = std::string(static_cast<std::size_t>(i + 1), 'a' + chunk);
      fs::create_directories((state_.temp_path / path).parent_path());
      write_text(state_.temp_path / path, contents);
      all += contents;
      if (manifest.size() > 1) manifest += ",";
      manifest += R"({"path":")" + path + R"(","size":)" + std::to_string(contents.size()) + "}";
    }
    slots.push_back(manifest + "]");
  }
  set_manifests(slots);
  state_.total_chunks = 4;
  const std::string expected = blake3_hex(blake3(all));
  Result<std::string> verified = verify_direct_pack_output(state_, expected);
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_TRUE(commit_direct_pack(state_));
  for (int chunk = 0; chunk < 4; ++chunk) {
    for (int i = 0; i < 40; ++i) {
      const std::string path =
          std::string(folders[(chunk + i / 20) % 4]) + "/c" + std::to_string(chunk * 100 + i);
      ASSERT_EQ(read_text(dest_ / path), std::string(static_cast<std::size_t>(i + 1), 'a' + chunk))
          << path;
    }
  }
}

TEST_F(DirectPack, VerifyFailures) {
  struct Case {
    const char* name;
    std::function<void(DirectPack&)> setup;
    std::string expected_checksum;
    std::string error;  // prefix
  };
  const fs::path staged_a = state_.temp_path / "F" / "a.txt";
  const Case cases[] = {
      {"empty expectation", [](DirectPack&) {}, "",
       "DirectPack complete missing expected checksum"},
      {"upper-case hex does not match", [](DirectPack&) {}, "UPPER",
       "DirectPack checksum mismatch: expected UPPER, got "},
      {"slot missing",
       [](DirectPack& t) {
         t.set_manifests({"[]", std::nullopt, "[]"});
       },
       "x", "DirectPack manifest missing for chunk 1"},
      {"no slots",
       [](DirectPack& t) {
         std::lock_guard lock(t.state_.direct_pack_manifests.mu);
         t.state_.direct_pack_manifests.value.reset();
       },
       "x", "DirectPack manifests missing"},
      {"not a manifest",
       [](DirectPack& t) {
         t.set_manifests({"{}", "[]"});
       },
       "x", "Invalid DirectPack manifest for chunk 0: "},
      {"climbing entry", [](DirectPack& t) { t.set_manifests({R"([{"path":"../x","size":1}])"}); },
       "x", "Illegal component in bundle entry path: ../x"},
      {"absolute entry",
       [](DirectPack& t) { t.set_manifests({R"([{"path":"/etc/x","size":1}])"}); }, "x",
       "Bundle entry path must be relative: /etc/x"},
      {"one byte short", [staged_a](DirectPack&) { write_text(staged_a, "alph"); }, "x",
       "DirectPack staged output " + staged_a.string() + " size mismatch: expected 5, got 4"},
      {"missing file", [staged_a](DirectPack&) { fs::remove(staged_a); }, "x",
       "DirectPack staged output " + staged_a.string() + " missing: "},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup(*this);
    Result<std::string> r = verify_direct_pack_output(state_, c.expected_checksum);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
  }
}

TEST_F(DirectPack, CommitRefusesADirectoryInTheWayAndKeepsTheStagedFile) {
  fs::create_directories(dest_ / "F" / "a.txt");
  Result<void> r = commit_direct_pack(state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "DirectPack destination " + (dest_ / "F" / "a.txt").string() + " is a directory");
  EXPECT_TRUE(fs::exists(state_.temp_path / "F" / "a.txt"));
}

TEST_F(DirectPack, CommitRefusesALinkLeadingOutOfTheDestination) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dest_ / "F");
  fs::create_symlink(dir_ / "elsewhere", dest_ / "F" / "sub");
  Result<void> r = commit_direct_pack(state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.find("Path is outside Share boundary") != std::string::npos)
      << r.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "b.txt"));
}

TEST_F(DirectPack, CleanupAfterFailedVerificationOnlyForChecksumReasons) {
  cleanup_failed_verification(state_, "verify task failed: boom");
  EXPECT_TRUE(fs::exists(state_.temp_path));
  EXPECT_TRUE(fs::exists(state_.progress_path));
  cleanup_failed_verification(state_, "Checksum calculation failed: read error");
  EXPECT_FALSE(fs::exists(state_.temp_path));
  EXPECT_FALSE(fs::exists(state_.progress_path));

  ReceiveFile plain;
  plain.temp_path = dir_ / ".t.x.tmp";
  plain.progress_path = dir_ / ".t.x.progress";
  write_text(plain.temp_path, "partial");
  write_text(plain.progress_path, "{}");
  cleanup_failed_verification(plain, "Final checksum mismatch");
  EXPECT_FALSE(fs::exists(plain.temp_path));
  EXPECT_FALSE(fs::exists(plain.progress_path));
}

TEST_F(DirectPack, ParallelFolderModeCleansNothing) {
  ReceiveFile folder;
  folder.final_path = dest_;
  folder.direct_pack = true;
  clean_direct_pack_staging(folder);
  EXPECT_TRUE(fs::exists(dest_));
}

TEST(SetFileMtime, SetsOnlyTheModificationTime) {
  testkit::TempDir dir;
  const fs::path p = dir / "f";
  write_text(p, "x");
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
        .count();
  };
  set_file_mtime(p, 0);
  EXPECT_EQ(seconds(), 0);
  set_file_mtime(p, -86400);
  EXPECT_EQ(seconds(), -86400);
  set_file_mtime(p, std::nullopt);
  EXPECT_EQ(seconds(), -86400);
  testkit::LogCapture logs;
  set_file_mtime(dir / "missing", 5);
  EXPECT_EQ(
      logs.matching("[Receiver] Failed to open " + (dir / "missing").string() + " to set mtime: ")
          .size(),
      1u);
}

}  // namespace
}  // namespace tarnbeck::transfer
