#include "core/sharelink/share_path.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/sharelink/package_scan.h"
#include "core/sharelink/source_check.h"
#include "core/sharelink/upload_error.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

TEST(SharePathTest, SanitizeKeepsOnlyOrdinaryNames) {
  struct Case {
    const char* text;
    std::optional<const char*> want;  // none: traversal refused
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"///a//./b/", "a/b"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"", ""},
      {"/./.", ""},
      {"../x", std::nullopt},
      {"a/../a/x", std::nullopt},
      {"a\\..\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"a/b:stream", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = sanitize_relative_path(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->generic_string(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), kPathTraversalText) << c.text;
    }
  }
}

TEST(SharePathTest, IsWithinComparesWholeNames) {
  EXPECT_TRUE(is_within("/s/a", "/s/a"));
  EXPECT_TRUE(is_within("/s/a", "/s/a/b"));
  EXPECT_FALSE(is_within("/s/a", "/s/ab"));
  EXPECT_FALSE(is_within("/s/a", "/s"));
}

class ShareRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(share_ / "docs");
    std::ofstream(share_ / "docs" / "a.txt") << "hello";
    std::ofstream(outside_ / "secret.txt") << "nope";
    fs::create_symlink(outside_ / "secret.txt", share_ / "docs" / "leak.txt");
    fs::create_directory_symlink(outside_.path(), share_ / "out");
  }
  testkit::TempDir share_;
  testkit::TempDir outside_;
};

TEST_F(ShareRootTest, ResolveRefusesEveryWayOut) {
  const std::string root = share_.path().string();
  struct Case {
    std::string root;
    std::string path;
    std::string want;  // the path below the share, or the error text's start
    bool ok;
  };
  const Case cases[] = {
      {root, "docs/a.txt", "docs/a.txt", true},
      {root, "\\docs\\.\\a.txt", "docs/a.txt", true},
      {root, "", "", true},
      {root, "../x", "Path traversal not allowed", false},
      {root, "docs/leak.txt", "Path traversal not allowed", false},
      {root, "out/secret.txt", "Path traversal not allowed", false},
      {root, "docs/missing.txt", "Path not found", false},
      // The system would read the name only up to the NUL, that is "docs/a.txt".
      {root, std::string("docs/a.txt\0.pdf", 15), "Path not found", false},
      {(share_ / "gone").string(), "a", "Invalid share path: ", false},
  };
  const fs::path canonical_root = fs::canonical(share_.path());
  for (const Case& c : cases) {
    auto got = resolve_share_upload_path(c.root, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(*got, c.want.empty() ? canonical_root : canonical_root / c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().starts_with(c.want)) << c.path << ": " << got.error();
    }
  }
}

// The path was checked (resolve_share_upload_path), then the entry it names, or a folder on the
// way, is swapped for a link that leads out of the share before the file is opened.
TEST_F(ShareRootTest, OpeningAfterTheCheckNeverFollowsALinkSwappedIn) {
  const std::string root = share_.path().string();
  const fs::path canonical_root = fs::canonical(share_.path());
  fs::create_directories(outside_ / "docs");
  std::ofstream(outside_ / "docs" / "a.txt") << "nope";
  auto fresh_share = [&] {
    fs::remove_all(share_ / "docs");
    fs::remove_all(share_ / "moved");
    fs::create_directories(share_ / "docs");
    std::ofstream(share_ / "docs" / "a.txt") << "hello";
    ASSERT_EQ(std::system(("mkfifo '" + (share_ / "docs" / "pipe").string() + "'").c_str()), 0);
  };
  struct Case {
    const char* name;
    const char* path;                    // the task's path text, checked before the swap
    std::function<void()> swap;          // what changes between the check and the open
    std::optional<const char*> refusal;  // none: the share's own bytes are read
  };
  const Case cases[] = {
      {"untouched", "docs/a.txt", [] {}, std::nullopt},
      {"file swapped for a link", "docs/a.txt",
       [&] {
         fs::remove(share_ / "docs" / "a.txt");
         fs::create_symlink(outside_ / "secret.txt", share_ / "docs" / "a.txt");
       },
       "Failed to open file: "},
      {"folder swapped for a link", "docs/a.txt",
       [&] {
         fs::rename(share_ / "docs", share_ / "moved");
         fs::create_directory_symlink(outside_ / "docs", share_ / "docs");
       },
       "Failed to open file: "},
      {"a FIFO is no file and does not block", "docs/pipe", [] {}, "Upload path is not a file"},
      {"the share's folder", "", [] {}, "Upload path is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_share();
    auto checked = resolve_share_upload_path(root, c.path);
    ASSERT_TRUE(checked) << checked.error();
    c.swap();
    auto opened = open_share_file(root, *checked);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      std::array<std::uint8_t, 16> buf{};
      auto got = opened->read_at(0, buf);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "hello");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().message.starts_with(*c.refusal)) << opened.error().message;
    }
  }
  auto outside = open_share_file(root, canonical_root.parent_path() / "elsewhere.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, kPathTraversalText);
  EXPECT_EQ(outside.error().code, Errc::kPermission);  // the share's refusal: never retried
}

// The system refusing to open the file (here root without its overriding rights, as on a
// network share that maps root to nobody) is a failure to open like any other, which a later
// attempt may get past; only the share's own refusals carry kPermission, which the upload never
// retries.
TEST_F(ShareRootTest, TheSystemRefusingTheOpenIsNoRefusalOfTheShare) {
  const std::string root = share_.path().string();
  std::ofstream(share_ / "docs" / "locked.txt") << "x";
  fs::permissions(share_ / "docs" / "locked.txt", fs::perms::none);
  auto checked = resolve_share_upload_path(root, "docs/locked.txt");
  ASSERT_TRUE(checked) << checked.error();
  std::optional<Result<platform::ConfinedFile>> opened;
  {
    platform::EnforcedAccessChecks checks;
    ASSERT_TRUE(checks.active()) << "the override capabilities could not be dropped";
    opened = open_share_file(root, *checked);
  }
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().message, "Failed to open file: Permission denied");
  EXPECT_NE(opened->error().code, Errc::kPermission);
  EXPECT_TRUE(share_link_error(opened->error().message).retryable);
  fs::permissions(share_ / "docs" / "locked.txt", fs::perms::owner_read);
  EXPECT_TRUE(open_share_file(root, *checked));
}

TEST_F(ShareRootTest, FolderCaptureChecksTheManifestAndStampsTimes) {
  std::ofstream(share_ / "docs" / "b.bin") << "0123456789";
  fs::create_directory(share_ / "docs" / "sub");
  auto task_with = [](std::string path, std::vector<signaling::ManifestFile> files) {
    signaling::ShareLinkUploadRequest t;
    t.path = std::move(path);
    t.is_folder = true;
    t.manifest = signaling::ShareLinkManifest{std::move(files), 0};
    return t;
  };
  struct Case {
    signaling::ShareLinkUploadRequest task;
    std::optional<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({task_with("docs", {{"a.txt", 5, 1}, {"b.bin", 10, std::nullopt}}), {}});
  cases.push_back({task_with("docs", {}), {}});
  cases.push_back({task_with("docs", {{"b.bin", 9, {}}}),
                   "Manifest file size changed for b.bin (expected 9, got 10)"});
  cases.push_back({task_with("docs", {{"sub", 0, {}}}), "Manifest entry is not a file: sub"});
  // A special file would hold a reader up (a pipe) or never end (a device): never a file.
  ASSERT_EQ(std::system(("mkfifo '" + (share_ / "docs" / "fifo").string() + "'").c_str()), 0);
  cases.push_back({task_with("docs", {{"fifo", 0, {}}}), "Manifest entry is not a file: fifo"});
  cases.push_back({task_with("docs", {{"nope", 0, {}}}), "Manifest file not found: nope"});
  const std::string cut("a.txt\0x", 7);
  cases.push_back({task_with("docs", {{cut, 5, {}}}), "Manifest file not found: " + cut});
  cases.push_back(
      {task_with("docs", {{"leak.txt", 4, {}}}), "Manifest path escapes folder: leak.txt"});
  cases.push_back({task_with("docs", {{"../docs/a.txt", 5, {}}}), "Path traversal not allowed"});
  cases.push_back({task_with("docs/a.txt", {}), "Upload path is not a folder"});
  for (auto& c : cases) {
    auto got = capture_folder_source_mtimes(c.task, share_.path().string());
    EXPECT_EQ(got, c.want);
    if (!c.want) {
      for (const auto& f : c.task.manifest->files) {
        ASSERT_TRUE(f.source_mtime_ms) << f.path;
        EXPECT_GT(*f.source_mtime_ms, 1'000'000'000'000) << f.path;  // replaced, not kept
      }
    }
  }
  // The check before the upload reads the manifest the same way.
  const signaling::ShareLinkManifest cut_manifest{{{cut, 5, 1}}, 5};
  EXPECT_EQ(check_folder_manifest(share_ / "docs", cut_manifest).error(),
            "Manifest file not found: " + cut);
}

// A share served for the operator's account: the files another account keeps beneath it fail
// the folder's scan (no package leaves them out) and are refused when a task names them, at
// every step that reads.
TEST(ShareReaderTest, TasksReachOnlyWhatTheOperatorCouldRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  testkit::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path share = fs::canonical(tmp.path()) / "share";
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(share));
  const auto op =
      std::make_shared<const platform::AccountAccess>(platform::AccountAccess{4242, {4343}});
  if (!platform::may_list_folder(*op, share)) {
    GTEST_SKIP() << "the temporary folder " << share << " lies where another account cannot go";
  }
  const std::string refused(kNotReadableText);

  for (const char* name : {"their.key", "inner/secret", "inner"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve_share_upload_path(share.string(), name, op).error(), refused);
    EXPECT_TRUE(resolve_share_upload_path(share.string(), name));  // the agent's own rights
  }
  EXPECT_EQ(resolve_share_upload_path(share.string(), "open.txt", op), share / "open.txt");
  for (const char* name : {"their.key", "inner/secret"}) {
    SCOPED_TRACE(name);
    auto opened = open_share_file(share.string(), share / name, op);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "Failed to open file: Not readable by the operator's account");
    EXPECT_EQ(opened.error().code, Errc::kPermission);  // the share's refusal: never retried
    EXPECT_TRUE(open_share_file(share.string(), share / name));
    EXPECT_FALSE(open_source_file_safely(share, share / name, op));
    EXPECT_TRUE(open_source_file_safely(share, share / name));
  }
  EXPECT_TRUE(open_source_file_safely(share, share / "open.txt", op));

  // A manifest naming them is refused, at the capture and at the check before the upload.
  for (const char* name : {"their.key", "inner/secret"}) {
    SCOPED_TRACE(name);
    signaling::ShareLinkUploadRequest task;
    task.is_folder = true;
    task.manifest = signaling::ShareLinkManifest{{{"open.txt", 8, {}}, {name, 9, {}}}, 17};
    const std::string text = refused + ": " + name;
    EXPECT_EQ(capture_folder_source_mtimes(task, share.string(), op), text);
    EXPECT_EQ(check_folder_manifest(share, *task.manifest, op).error(), text);
  }
  signaling::ShareLinkManifest readable{{{"open.txt", 8, {}}}, 8};
  auto checked = check_folder_manifest(share, readable, op);
  ASSERT_FALSE(checked);  // no time stamped: the file itself passed
  EXPECT_EQ(checked.error(), "Manifest file mtime missing for open.txt; restart the upload");
  EXPECT_EQ(check_folder_manifest(share / "inner", signaling::ShareLinkManifest{}, op).error(),
            refused);

  // The folder's package scan fails on the first of them it meets, and so does its check
  // against the disk; a folder the operator could read whole is scanned for that account;
  // without a reader the scan holds everything.
  const std::string tail = ": Not readable by the operator's account";
  auto unreadable = [&](const std::string& text) {
    return text == "Failed to walk directory: " + (share / "their.key").string() + tail ||
           text == "Failed to walk directory: " + (share / "inner").string() + tail;
  };
  auto scan = scan_package_folder_default(share, op);
  ASSERT_FALSE(scan);
  EXPECT_TRUE(unreadable(scan.error())) << scan.error();
  auto again = verify_source_unchanged(share, {{"open.txt", 8}}, 8, true, op);
  ASSERT_FALSE(again);
  EXPECT_TRUE(unreadable(again.error())) << again.error();
  fs::create_directories(tmp.path() / "open");
  std::ofstream(tmp.path() / "open" / "a.txt") << "a";
  auto whole = scan_package_folder_default(tmp.path() / "open", op);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(collect_package_entries(*whole), (std::vector<PackageFile>{{"a.txt", 1}}));
  EXPECT_EQ(whole->reader, op);
  auto checked_again = verify_source_unchanged(tmp.path() / "open", {{"a.txt", 1}}, 1, true, op);
  ASSERT_TRUE(checked_again) << checked_again.error();
  EXPECT_EQ(checked_again->reader, op);
  auto all = scan_package_folder_default(share);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(collect_package_entries(*all),
            (std::vector<PackageFile>{{"inner/secret", 12}, {"open.txt", 8}, {"their.key", 9}}));
}

TEST(SourceTimeTest, TimesOutsideWhatMillisecondsHoldAreUnavailable) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t sec;
    std::uint32_t nsec;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1'700'000'000, 999'999'999, 1'700'000'000'999},
      {-1, 999'999'999, std::nullopt},  // before the epoch
      // The last seconds whose milliseconds still fit, and the first past them (a tmpfs file
      // can carry any 64-bit time).
      {kMax / 1000, 807'999'999, kMax},
      {kMax / 1000, 808'000'000, std::nullopt},
      {kMax / 1000 + 1, 0, std::nullopt},
      {kMax, 999'999'999, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::FileStatus st;
    st.mtime_sec = c.sec;
    st.mtime_nsec = c.nsec;
    EXPECT_EQ(file_mtime_ms(st), c.ms) << c.sec << "." << c.nsec;
    auto source = source_mtime_ms("x/y", st);
    if (c.ms) {
      EXPECT_EQ(source, *c.ms) << c.sec;
    } else {
      EXPECT_EQ(source.error(), "source file mtime unavailable for x/y; restart the upload")
          << c.sec;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
