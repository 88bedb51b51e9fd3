/*
 * Runs the path, wording and id rules of the receiver's io helpers against tables of inputs with
 * their exact outcomes. The SharePath tests work on a real temporary tree with a share and a
 * folder beside it, since links have to be followed on disk to be judged. The others are pure
 * functions of their arguments and need no fixture. Most tables hold an expected error next to
 * each input, where null or empty text means accepted, and compare the message in full.
 */
#include "core/transfer/receiver/io/share_path.h"

#include <gtest/gtest.h>

#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "core/transfer/receiver/io/sync_leg.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

class SharePath : public ::testing::Test {
 protected:
  // "outside" is a sibling of the share, the place that escaping links lead to. The root is kept
  // in canonical form because resolve_share_path returns canonical paths for what exists; a
  // temporary folder reached through a link would otherwise make equal places compare unequal.
  void SetUp() override {
    fs::create_directories(dir_ / "share" / "docs");
    fs::create_directories(dir_ / "outside");
    root_ = fs::canonical(dir_ / "share");
  }
  testkit::TempDir dir_;
  fs::path root_;
};

TEST_F(SharePath, ResolvesInsideTheShare) {
  struct Case {
    std::string requested;
    fs::path expected;  // relative to the root
  };
  // An empty request and one of separators only both name the root itself. Names made of three
  // dots, or with two dots inside them, are ordinary names and must not be taken for "..".
  const Case cases[] = {
      {"", ""},
      {"///\\", ""},
      {"docs", "docs"},
      {"/docs", "docs"},
      {"\\docs", "docs"},
      {"docs/new/deeper", "docs/new/deeper"},  // not there yet: returned as composed
      {".../x", ".../x"},
      {"a..b", "a..b"},
  };
  for (const Case& c : cases) {
    Result<fs::path> got = resolve_share_path(root_, c.requested);
    ASSERT_TRUE(got) << c.requested << ": " << got.error().message;
    // Joining an empty path would add a trailing separator, which lexically_normal() keeps, and
    // the root would then not compare equal to the canonical path returned for it.
    fs::path expected = c.expected.empty() ? root_ : root_ / c.expected;
    EXPECT_EQ(fs::path(*got).lexically_normal(), expected.lexically_normal()) << c.requested;
  }
}

// The links cover three outcomes: one resolves outside the share, one resolves to nothing, and one
// resolves to a folder inside. They are made on disk before any request is resolved.
TEST_F(SharePath, RefusesWhatLeavesTheShare) {
  fs::create_symlink(dir_ / "outside", root_ / "escape");
  fs::create_symlink(dir_ / "outside" / "nothing-here", root_ / "dangling");
  fs::create_symlink(root_ / "docs", root_ / "inner");  // a link that stays inside is fine
  struct Case {
    std::string requested;
    const char* error;  // nullptr: accepted
  };
  // ".." is refused even where "docs/../docs" would end inside the share, because the text is
  // checked before the disk is looked at. The length 5 given to std::string keeps the NUL and what
  // follows it; without it the string would end at "do" and be accepted.
  const Case cases[] = {
      {"docs/../docs", kPathTraversal}, {"docs\\..\\x", kPathTraversal},
      {"..", kPathTraversal},           {std::string("do\0cs", 5), kPathTraversal},
      {"escape", kPathOutsideShare},    {"escape/new-file", kPathOutsideShare},
      {"dangling", kPathOutsideShare},  {"inner/new-file", nullptr},
  };
  for (const Case& c : cases) {
    Result<fs::path> got = resolve_share_path(root_, c.requested);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.requested;
    } else {
      ASSERT_FALSE(got) << c.requested;
      EXPECT_EQ(got.error().message, c.error) << c.requested;
    }
  }
}

// The root is made canonical before the joined path is looked at, so a missing share is reported
// as such and not as a path outside it.
TEST_F(SharePath, MissingShareRootIsInvalidBase) {
  Result<fs::path> got = resolve_share_path(dir_ / "no-share", "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Share base path invalid: ")) << got.error().message;
}

TEST_F(SharePath, CheckBeneathFollowsExistingLinks) {
  fs::create_symlink(dir_ / "outside", root_ / "escape");
  // Neither "new" nor "file" exists, so the climb stops at "docs", which resolves inside the root.
  EXPECT_TRUE(check_beneath(root_, root_ / "docs" / "new" / "file"));
  EXPECT_TRUE(check_beneath(root_, root_ / "file"));
  // The parent of this target is the link itself, and its target is the folder beside the share.
  Result<void> out = check_beneath(root_, root_ / "escape" / "file");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kPathOutsideShare);
  // A final link is replaced by a rename, not followed: judged by its parent.
  EXPECT_TRUE(check_beneath(root_, root_ / "escape"));
}

TEST(DestNameConflict, NamesTheLastComponent) {
  EXPECT_EQ(dest_name_conflict_message("/share/Reports/q1.pdf"),
            "[code:dest_name_conflict] A folder or file with the same name already exists at the "
            "destination, so \"q1.pdf\" couldn't be saved. Remove or rename it and try the "
            "transfer again.");
  // Bytes that are not UTF-8 leave the quoted name empty instead of reaching the message; "/" has
  // no last component and gives the same empty quotes.
  EXPECT_NE(dest_name_conflict_message("/share/\xff\xfe").find("so \"\" couldn't"),
            std::string::npos);
  EXPECT_NE(dest_name_conflict_message("/").find("so \"\" couldn't"), std::string::npos);
}

TEST(BundleEntryPath, Rules) {
  struct Case {
    std::string path;
    const char* error_prefix;  // nullptr: accepted
  };
  // The table separates fully absolute paths, such as "C:\x" and "\\server\x", from a lone root or
  // drive, such as "\x" and "C:x", which get the component message. Both separators are split on
  // any platform, so "a\..\x" is refused like "a/../x".
  const Case cases[] = {
      {"a.txt", nullptr},
      {"F/sub/a.txt", nullptr},
      {"F/.../a", nullptr},
      {"", "Illegal bundle entry path: "},
      {std::string("a\0b", 3), "Illegal bundle entry path: "},
      {"/etc/passwd", "Bundle entry path must be relative: "},
      {"C:\\x", "Bundle entry path must be relative: "},
      {"C:/x", "Bundle entry path must be relative: "},
      {"\\\\server\\x", "Bundle entry path must be relative: "},
      // A root or a drive alone is a component that is no plain name.
      {"\\x", "Illegal component in bundle entry path: "},
      {"C:x", "Illegal component in bundle entry path: "},
      {"../x", "Illegal component in bundle entry path: "},
      {"a/../../x", "Illegal component in bundle entry path: "},
      {"a\\..\\x", "Illegal component in bundle entry path: "},
      {"./a", "Illegal component in bundle entry path: "},
      {"a//b", "Illegal component in bundle entry path: "},
      {"a/", "Illegal component in bundle entry path: "},
  };
  for (const Case& c : cases) {
    Result<void> r = validate_bundle_entry_path(c.path);
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(r) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      // The path is appended as a std::string, so the case with a NUL in it is compared to its
      // full length.
      EXPECT_EQ(r.error().message, c.error_prefix + c.path);
    }
  }
}

// A path may be as long as the system's paths and its names as long as the system's names, no
// longer: a path of folders without end is refused before anything is made of it, and its
// refusal shows only its start.
TEST(BundleEntryPath, LengthAndDepthStayWithinTheSystemsLimits) {
  // Joins |count| names of |size| equal letters, going through the alphabet, which gives count *
  // size + count - 1 bytes. The separator is left out before the first name, so the path stays
  // relative.
  auto names_of = [](std::size_t count, std::size_t size, char sep = '/') {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += sep;
      out += std::string(size, static_cast<char>('a' + i % 26));
    }
    return out;
  };
  // 2048 one-letter names and 2047 separators make 4095 bytes, so the greatest depth and the
  // greatest length are reached together.
  std::string deepest = names_of(kMaxBundleEntryDepth, 1);  // a/b/.../x: 2048 names
  // 16 * 255 + 15 is 4095 bytes as well, this time with each name at its own limit of 255.
  std::string longest = names_of(16, 255);  // 16 names of 255 bytes and 15 separators
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  // A refusal quotes the first 64 bytes and three dots. The paths of one-letter names share this
  // start whatever their length, so the megabyte case can use it too.
  const std::string start_of_deep = deepest.substr(0, 64) + "...";
  // The length is judged ahead of the other rules: the absolute megabyte is refused as too long,
  // not as absolute, and the path with one byte more is refused for its 4096 bytes although its
  // last name has grown to 256. Where "/" or "F/" leads, it takes up part of the 64 bytes quoted,
  // leaving 63 or 62 for the rest.
  const Case cases[] = {
      {"the deepest path", deepest, ""},
      {"the deepest path, Windows separators", names_of(kMaxBundleEntryDepth, 1, '\\'), ""},
      {"the longest path", longest, ""},
      {"the longest name", std::string(255, 'n'), ""},
      {"a folder deeper", deepest + "/x",
       "Bundle entry path longer than 4095 bytes (4097): " + start_of_deep},
      {"a byte longer", longest + "z",
       "Bundle entry path longer than 4095 bytes (4096): " + longest.substr(0, 64) + "..."},
      {"a megabyte of folders", names_of(512 * 1024, 1),
       "Bundle entry path longer than 4095 bytes (1048575): " + start_of_deep},
      {"an absolute megabyte", "/" + names_of(512 * 1024, 1),
       "Bundle entry path longer than 4095 bytes (1048576): /" + deepest.substr(0, 63) + "..."},
      {"a name too long", "F/" + std::string(256, 'n') + "/f",
       "Bundle entry name longer than 255 bytes in: F/" + std::string(62, 'n') + "..."},
  };
  // The two accepted extremes must sit exactly on the limit; otherwise the cases built by adding
  // to them would no longer test the first length refused.
  ASSERT_EQ(deepest.size(), kMaxBundleEntryPathBytes);
  ASSERT_EQ(longest.size(), kMaxBundleEntryPathBytes);
  for (const Case& c : cases) {
    // Cases are traced by name, since a path here can be a megabyte long.
    SCOPED_TRACE(c.name);
    Result<void> r = validate_bundle_entry_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Errc::kInvalidInput);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(StorageError, TagsFullAndReadOnlyDisks) {
  auto ec = [](int v) { return std::error_code(v, std::generic_category()); };
  EXPECT_TRUE(tag_storage_error("Failed to write x", ec(ENOSPC))
                  .starts_with("[disk_full] Failed to write x: "));
  EXPECT_TRUE(tag_storage_error("m", ec(EDQUOT)).starts_with("[disk_full] m: "));
  EXPECT_TRUE(tag_storage_error("m", ec(EROFS)).starts_with("[read_only_fs] m: "));
  // An error of another kind gets no tag, only the message and the system's text.
  EXPECT_EQ(tag_storage_error("m", ec(ENOENT)), "m: " + ec(ENOENT).message());
}

TEST(SyncLeg, PairsAndCounterparts) {
  EXPECT_EQ(counterpart_leg_id("p1"), "p1:reverse");
  EXPECT_EQ(counterpart_leg_id("p1:reverse"), "p1");
  // The bare suffix has no pair id in front of it, so it is extended rather than stripped to an
  // empty id.
  EXPECT_EQ(counterpart_leg_id(":reverse"), ":reverse:reverse");
  EXPECT_TRUE(leg_belongs_to_pair("p1", "p1"));
  EXPECT_TRUE(leg_belongs_to_pair("p1", "p1:reverse"));
  EXPECT_FALSE(leg_belongs_to_pair("p1", "p2"));
  // The relation holds from either side: the reverse id may stand as the pair and the forward id
  // as its leg.
  EXPECT_TRUE(leg_belongs_to_pair("p1:reverse", "p1:reverse"));
  EXPECT_TRUE(leg_belongs_to_pair("p1:reverse", "p1"));
  EXPECT_FALSE(is_acceptable_leg_id(std::string(257, 'a')));
  EXPECT_TRUE(is_acceptable_leg_id(std::string(256, 'a')));
  EXPECT_FALSE(is_acceptable_leg_id("a/b"));
  EXPECT_FALSE(is_acceptable_leg_id("a..b"));
  // Equal ids are still refused when the id itself is not acceptable.
  EXPECT_FALSE(leg_belongs_to_pair("a..b", "a..b"));
}

}  // namespace
}  // namespace tarnbeck::transfer
