#include "core/transfer/receiver/io/direct_pack_staging.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/blake3_hasher.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/test_support.h"
#include "platform/confined_dir.h"
#include "platform/limited_child_for_testing.h"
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
  // One manifest per pack, in pack order (a missing one: none kept for that pack yet); the
  // pack count follows.
  void set_manifests(std::vector<std::optional<std::string>> slots) {
    std::lock_guard lock(state_.direct_pack_manifests.mu);
    auto& kept = state_.direct_pack_manifests.value.emplace();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i]) kept.emplace(static_cast<std::uint32_t>(i), std::move(*slots[i]));
    }
    state_.total_chunks = static_cast<std::uint32_t>(slots.size());
  }
  std::vector<std::optional<std::string>> manifests() const {
    std::lock_guard lock(state_.direct_pack_manifests.mu);
    std::vector<std::optional<std::string>> out(state_.total_chunks);
    for (const auto& [i, text] : *state_.direct_pack_manifests.value) out[i] = text;
    return out;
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
  testkit::LogCapture logs;
  clean_direct_pack_staging(state_);  // again: nothing to do, nothing logged
  EXPECT_TRUE(logs.matching("[Receiver] Failed to clean DirectPack staging").empty());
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

// Stages |count| files under F/d<i % 3>/ with sizes cycling through |sizes| (each file's bytes
// differ) as one manifest per 50 files; returns the contents concatenated in manifest order.
std::string stage_many(DirectPack& t, int count, const std::vector<std::size_t>& sizes) {
  std::vector<std::optional<std::string>> slots;
  std::string all;
  std::string manifest;
  for (int i = 0; i < count; ++i) {
    const std::string path = "F/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    std::string contents(sizes[static_cast<std::size_t>(i) % sizes.size()], '\0');
    for (std::size_t b = 0; b < contents.size(); ++b) {
      contents[b] = static_cast<char>((b * 31 + static_cast<std::size_t>(i) * 7) % 251);
    }
    fs::create_directories((t.state_.temp_path / path).parent_path());
    write_text(t.state_.temp_path / path, contents);
    all += contents;
    manifest += std::string(manifest.empty() ? "[" : ",") + R"({"path":")" + path + R"(","size":)" +
                std::to_string(contents.size()) + "}";
    if (i % 50 == 49 || i + 1 == count) {
      slots.push_back(manifest + "]");
      manifest.clear();
    }
  }
  t.state_.total_chunks = static_cast<std::uint32_t>(slots.size());
  t.set_manifests(slots);
  return all;
}

// Many small files are read back on several threads in batches, a large one piece by piece:
// the digest is still that of every byte on disk in manifest order, a byte changed on disk
// after staging is caught wherever it lies, and of several faults the first in order is told.
TEST_F(DirectPack, VerifyReadsBackEveryStagedByteInManifestOrder) {
  fs::remove_all(state_.temp_path);
  // 400 files of up to 500 KB fill more than one batch of reads; 3 MiB + 1 is read in pieces.
  const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 4096, 65536, 500000};
  std::string all = stage_many(*this, 400, sizes);
  const fs::path large = state_.temp_path / "F" / "large";
  std::string large_bytes(3 * 1024 * 1024 + 1, 'L');
  large_bytes[1024 * 1024] = 'M';
  write_text(large, large_bytes);
  {
    std::vector<std::optional<std::string>> slots = manifests();
    slots.insert(slots.begin() + 3, R"([{"path":"F/large","size":3145729}])");
    set_manifests(std::move(slots));
  }
  // The large file sits after the files of the first three manifests.
  std::string expected_bytes;
  {
    std::size_t at = 0;
    for (int i = 0; i < 150; ++i) at += sizes[static_cast<std::size_t>(i) % sizes.size()];
    expected_bytes = all.substr(0, at) + large_bytes + all.substr(at);
  }
  const std::string expected = blake3_hex(blake3(expected_bytes));
  Result<std::string> verified = verify_direct_pack_output(state_, expected);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, expected);

  struct Case {
    const char* name;
    fs::path file;
    std::uint64_t at;  // byte changed in place, same size
  };
  const Case changed[] = {
      {"first small file with bytes", state_.temp_path / "F/d1/f1", 0},
      {"small file deep in a later batch", state_.temp_path / "F/d0/f390", 65535},
      {"large file, second piece", large, 1024 * 1024},
  };
  for (const Case& c : changed) {
    std::string original = read_text(c.file);
    std::string altered = original;
    altered[c.at] = static_cast<char>(altered[c.at] ^ 0x01);
    write_text(c.file, altered);
    Result<std::string> r = verify_direct_pack_output(state_, expected);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("DirectPack checksum mismatch")) << c.name;
    write_text(c.file, original);
  }
  ASSERT_TRUE(verify_direct_pack_output(state_, expected));

  // A file missing early, one short later and a bad manifest at the end: the first is told.
  const fs::path early = state_.temp_path / "F/d1/f40";
  const fs::path later = state_.temp_path / "F/d0/f360";
  fs::remove(early);
  write_text(later, "x");
  {
    std::vector<std::optional<std::string>> slots = manifests();
    slots.push_back("not json");
    set_manifests(std::move(slots));
  }
  Result<std::string> r = verify_direct_pack_output(state_, expected);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("DirectPack staged output " + early.string() + " missing: "))
      << r.error().message;
  write_text(early, std::string(sizes[40 % sizes.size()], 'e'));
  r = verify_direct_pack_output(state_, expected);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("DirectPack staged output " + later.string() +
                                            " size mismatch: expected "))
      << r.error().message;
}

// The packs recorded so far are read back from disk as they arrive and the verification goes
// on from there; whatever went wrong or changed in between, the verification's answer is that
// of the staged files as they are at its end.
TEST_F(DirectPack, VerifyGoesOnFromThePacksReadBackAsTheyArrived) {
  const fs::path a = state_.temp_path / "F" / "a.txt";
  struct Case {
    const char* name;
    std::function<void(DirectPack&)> before;  // before the read-back of pack 0
    std::function<void(DirectPack&)> after;   // after it, before the verification
    std::string contents;                     // of a.txt, as the verification must see it
    std::size_t read_back;                    // packs the read-back got through
    std::string refused = "";                 // contents of a.txt the verification refuses
  };
  const Case cases[] = {
      {"read back, nothing changed", nullptr, nullptr, "alpha", 1},
      {"rewritten after the read-back", nullptr,
       [a](DirectPack& t) {
         mark_direct_pack_rewritten(t.state_);
         write_text(a, "ALPHA");
       },
       "ALPHA", 1, "alpha"},
      {"read back while missing", [a](DirectPack&) { fs::rename(a, a.string() + ".x"); },
       [a](DirectPack&) { fs::rename(a.string() + ".x", a); }, "alpha", 0},
      {"read back while it held other bytes", [a](DirectPack&) { write_text(a, "xxxxx"); },
       [a](DirectPack&) { write_text(a, "alpha"); }, "alpha", 1},
  };
  for (const Case& c : cases) {
    SetUp();
    state_.direct_pack_read_back.value = {};
    state_.direct_pack_read_back_stale = false;
    const std::string second = R"([{"path":"F/sub/b.txt","size":6}])";
    set_manifests({R"([{"path":"F/a.txt","size":5},{"path":"F/empty","size":0}])", std::nullopt});
    if (c.before) c.before(*this);
    read_back_direct_packs(state_);  // pack 0 only: pack 1 is not recorded yet
    EXPECT_EQ(state_.direct_pack_read_back.value.next, c.read_back) << c.name;
    if (c.after) c.after(*this);
    {
      std::lock_guard lock(state_.direct_pack_manifests.mu);
      (*state_.direct_pack_manifests.value)[1] = second;
    }
    read_back_direct_packs(state_);
    const std::string expected = blake3_hex(blake3(c.contents + "bravo!"));
    Result<std::string> verified = verify_direct_pack_output(state_, expected);
    ASSERT_TRUE(verified) << c.name << ": " << verified.error().message;
    // Any other digest is refused, read back or not.
    Result<std::string> other =
        verify_direct_pack_output(state_, blake3_hex(blake3(c.contents + "bravo?")));
    ASSERT_FALSE(other) << c.name;
    EXPECT_TRUE(other.error().message.starts_with("DirectPack checksum mismatch: expected "))
        << c.name;
    if (!c.refused.empty()) {
      // The bytes read back before the rewrite no longer count.
      EXPECT_FALSE(verify_direct_pack_output(state_, blake3_hex(blake3(c.refused + "bravo!"))))
          << c.name;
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

// The files move only through the destination folder opened from the share root. A state whose
// destination is not that folder moves nothing, by path or otherwise: one with no folder, and
// one whose final path is the folder itself (so its parent lies above the folder).
TEST_F(DirectPack, CommitMovesNothingOutsideTheShareFolder) {
  struct Case {
    const char* name;
    std::function<void(ReceiveFile&)> change;
    fs::path root;  // where the files would have gone
  };
  const Case cases[] = {
      {"no share folder", [](ReceiveFile& s) { s.folder = ShareFolder{}; }, dest_},
      {"final path is the folder itself",
       [this](ReceiveFile& s) {
         s.final_path = dest_;
         s.temp_path = dir_ / ".tarnbeck-direct-pack-dp";
         fs::rename(dest_ / ".tarnbeck-direct-pack-dp", s.temp_path);
       },
       dir_.path()},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(state_);
    ASSERT_TRUE(verify_direct_pack_output(state_, digest())) << c.name;
    Result<void> r = commit_direct_pack(state_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "DirectPack destination " + c.root.string() +
                                     " is not inside the transfer's share folder")
        << c.name;
    EXPECT_FALSE(fs::exists(c.root / "F")) << c.name;
    EXPECT_EQ(read_text(state_.temp_path / "F" / "a.txt"), "alpha") << c.name;
    fs::remove_all(state_.temp_path);
  }
}

// A staged folder with no destination yet moves whole; one whose destination exists is merged
// into it file by file, keeping what is there.
TEST_F(DirectPack, CommitMovesNewFoldersWholeAndMergesIntoExistingOnes) {
  fs::remove_all(state_.temp_path);
  const std::string all = stage_many(*this, 120, {3, 0, 4096});
  fs::create_directories(dest_ / "F" / "d1");
  write_text(dest_ / "F" / "keep", "kept");
  write_text(dest_ / "F" / "d1" / "f1", "old");
  write_text(dest_ / "F" / "d1" / "other", "other");
  ASSERT_TRUE(verify_direct_pack_output(state_, blake3_hex(blake3(all))));
  ASSERT_TRUE(commit_direct_pack(state_));
  for (int i = 0; i < 120; ++i) {
    const std::string path = "F/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    ASSERT_TRUE(fs::is_regular_file(dest_ / path)) << path;
    ASSERT_FALSE(fs::exists(state_.temp_path / path)) << path;
  }
  EXPECT_EQ(fs::file_size(dest_ / "F" / "d1" / "f1"), 0u);  // replaced by the staged one
  EXPECT_EQ(read_text(dest_ / "F" / "keep"), "kept");
  EXPECT_EQ(read_text(dest_ / "F" / "d1" / "other"), "other");
  // d0 and d2 had no destination and went in one rename each; d1 was merged into.
  EXPECT_FALSE(fs::exists(state_.temp_path / "F" / "d0"));
  EXPECT_FALSE(fs::exists(state_.temp_path / "F" / "d2"));
  EXPECT_TRUE(fs::is_directory(state_.temp_path / "F" / "d1"));
}

// Something in a staged folder that no manifest names (planted there, or left by a pack the
// manifests do not hold) was never verified: the folder is not moved whole, so it never
// reaches the destination, and the named files still move.
TEST_F(DirectPack, CommitNeverMovesWhatNoManifestNames) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // given the staged F
    fs::path planted;                            // below F
  };
  const Case cases[] = {
      {"extra file", [](const fs::path& f) { write_text(f / "sub" / "extra", "x"); }, "sub/extra"},
      {"extra empty folder", [](const fs::path& f) { fs::create_directories(f / "sub" / "e"); },
       "sub/e"},
      {"link beside the files",
       [this](const fs::path& f) { fs::create_symlink(dir_ / "elsewhere", f / "ln"); }, "ln"},
  };
  for (const Case& c : cases) {
    SetUp();
    fs::remove_all(dest_ / "F");
    c.plant(state_.temp_path / "F");
    ASSERT_TRUE(verify_direct_pack_output(state_, digest())) << c.name;
    ASSERT_TRUE(commit_direct_pack(state_)) << c.name;
    EXPECT_EQ(read_text(dest_ / "F" / "a.txt"), "alpha") << c.name;
    EXPECT_EQ(read_text(dest_ / "F" / "sub" / "b.txt"), "bravo!") << c.name;
    EXPECT_TRUE(fs::exists(dest_ / "F" / "empty")) << c.name;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "F" / c.planted, ec))) << c.name;
    clean_direct_pack_staging(state_);
  }
}

// Every staged file is checked before anything moves: a file missing late in the list leaves
// the earlier ones staged.
TEST_F(DirectPack, CommitChecksEveryStagedFileBeforeMovingAny) {
  const fs::path missing = state_.temp_path / "F" / "sub" / "b.txt";
  fs::remove(missing);
  Result<void> r = commit_direct_pack(state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("DirectPack staged output " + missing.string() + " missing: "))
      << r.error().message;
  EXPECT_FALSE(fs::exists(dest_ / "F"));
  EXPECT_EQ(read_text(state_.temp_path / "F" / "a.txt"), "alpha");
}

// A path named twice fails on its second move as a file-by-file commit would, after the
// first copy moved.
TEST_F(DirectPack, CommitOfAPathNamedTwiceFailsOnTheSecond) {
  set_manifests({R"([{"path":"F/a.txt","size":5},{"path":"F/a.txt","size":5}])",
                 R"([{"path":"F/sub/b.txt","size":6}])"});
  Result<void> r = commit_direct_pack(state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      "DirectPack staged output " + (state_.temp_path / "F" / "a.txt").string() + " missing: "))
      << r.error().message;
  EXPECT_EQ(read_text(dest_ / "F" / "a.txt"), "alpha");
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

// Staging thousands of folders deep, far past what a path can name, is cleaned away whole by a
// process allowed a few dozen open files, through the share folder's handle or, for a state
// that has none, through its parent's.
TEST_F(DirectPack, StagingOfAnyDepthIsCleanedAway) {
  for (const bool in_share : {true, false}) {
    SCOPED_TRACE(in_share ? "in its share folder" : "without a share folder");
    ReceiveFile state;
    state.transfer_id = "deep";
    state.final_path = dest_ / "F";
    state.temp_path = *direct_pack_staging_dir(state.final_path, "deep");
    state.progress_path = dest_ / ".deep.F.progress";
    if (in_share) state.folder = *share_folder_of(dir_.path(), dest_);
    fs::create_directories(state.temp_path);
    write_text(state.progress_path, "{}");
    Result<platform::ConfinedDir> at = platform::ConfinedDir::open(state.temp_path);
    for (int i = 0; at && i < 3000; ++i) {
      ASSERT_TRUE(at->make_dir("d"));
      at = at->open_dir("d");
    }
    ASSERT_TRUE(at);
    ASSERT_TRUE(at->create_file("f"));
    at = Error(Errc::kNotFound, "");
    const int status = platform::run_in_limited_child_for_testing({.open_files = 48}, [&] {
      testkit::LogCapture logs;
      clean_direct_pack_staging(state);
      return logs.matching("[Receiver] Failed to clean DirectPack staging").empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(state.temp_path));
    EXPECT_FALSE(fs::exists(state.progress_path));
  }
}

// An honest tree with many more folders than a process may hold open at once, and one folder
// chain deeper than that, is verified and moved into place by a process allowed a few dozen open
// files: into new folders (moved whole) and into folders that are there already (file by file).
TEST_F(DirectPack, ManyAndDeepFoldersVerifyAndCommitUnderAFewOpenFiles) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "destination folders exist" : "new destination folders");
    const fs::path dest = dir_ / (existing ? "old" : "new");
    fs::create_directories(dest);
    ReceiveFile state;
    state.transfer_id = "wide";
    state.final_path = dest / "T";
    state.temp_path = *direct_pack_staging_dir(state.final_path, "wide");
    state.progress_path = dest / ".wide.T.progress";
    state.direct_pack = true;
    state.folder = *share_folder_of(dir_.path(), dest);
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back("T/f" + std::to_string(i) + "/a.txt");
    std::string deep = "T";
    for (int i = 0; i < 120; ++i) {
      deep += "/d";
      paths.push_back(deep + "/b.txt");
    }
    std::vector<std::optional<std::string>> slots;
    std::string manifest = "[";
    std::string all;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string contents = "c" + std::to_string(i);
      fs::create_directories((state.temp_path / paths[i]).parent_path());
      write_text(state.temp_path / paths[i], contents);
      if (existing) fs::create_directories((dest / paths[i]).parent_path());
      all += contents;
      if (manifest.size() > 1) manifest += ",";
      manifest +=
          R"({"path":")" + paths[i] + R"(","size":)" + std::to_string(contents.size()) + "}";
      // Several packs, so the verification's handles span packs too.
      if (i % 100 == 99 || i + 1 == paths.size()) {
        slots.push_back(manifest + "]");
        manifest = "[";
      }
    }
    {
      std::lock_guard lock(state.direct_pack_manifests.mu);
      auto& kept = state.direct_pack_manifests.value.emplace();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        kept.emplace(static_cast<std::uint32_t>(i), *slots[i]);
      }
      state.total_chunks = static_cast<std::uint32_t>(slots.size());
    }
    const std::string expected = blake3_hex(blake3(all));
    const int status = platform::run_in_limited_child_for_testing({.open_files = 48}, [&] {
      Result<std::string> verified = verify_direct_pack_output(state, expected);
      if (!verified) {
        std::cerr << "verify: " << verified.error().message << "\n";
        return 1;
      }
      Result<void> committed = commit_direct_pack(state);
      if (!committed) {
        std::cerr << "commit: " << committed.error().message << "\n";
        return 2;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    for (std::size_t i = 0; i < paths.size(); i += 37) {
      EXPECT_EQ(read_text(dest / paths[i]), "c" + std::to_string(i)) << paths[i];
    }
    EXPECT_EQ(read_text(dest / paths.back()), "c" + std::to_string(paths.size() - 1));
  }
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
