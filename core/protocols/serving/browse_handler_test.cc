/*
 * Runs the browse handler against real folders and links made on disk, and checks its answers
 * field by field. The fixture supplies the share map and the folders inside and outside the share,
 * and requests name the share "s1". Signature tests feed the signature of one answer into the next
 * request, so their calls depend on order. A last test checks the error text on its own, without a
 * share.
 */
#include "core/protocols/serving/browse_handler.h"

#include <gtest/gtest.h>

#include "core/protocols/serving/serving_test_support.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::write_file;

// An answer without files gives an empty vector, so a test that must tell "no list" from "empty
// list" has to look at files itself.
std::vector<std::string> names(const BrowseResponse& r) {
  std::vector<std::string> out;
  if (r.files) {
    for (const FileItem& f : *r.files) out.push_back(f.name);
  }
  return out;
}

class BrowseTest : public testsupport::ShareFixture {
 protected:
  // Passing smaller limits here is how a test makes the signature computation fail.
  BrowseResponse run(BrowseRequest request, FolderSignatureLimits limits = {}) {
    return handle_browse_request(request, shares_, limits);
  }
  static BrowseList list(std::string path, std::uint32_t page = 0, std::uint32_t limit = 100,
                         std::optional<std::string> last = std::nullopt) {
    return BrowseList{"s1", std::move(path), page, limit, std::move(last)};
  }
};

// Names that differ in case and in length check each part of the order. "a.txt" precedes "ab"
// because '.' is a lower byte than 'b', and "b" precedes "B.txt" because the latter is compared as
// "b.txt", of which "b" is a prefix.
TEST_F(BrowseTest, ListOrdersFoldersFirstThenNamesIgnoringCase) {
  write_file(share_ / "b", "1");
  fs::create_directories(share_ / "A");
  write_file(share_ / "a", "22");
  fs::create_directories(share_ / "Z");
  write_file(share_ / "B.txt", "");
  write_file(share_ / "a.txt", "");
  write_file(share_ / "ab", "");
  write_file(share_ / "\xC3\x89t\xC3\xA9", "");  // "Été" sorts as "été", after the ASCII names
  BrowseResponse r = run(list(""));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(names(r), (std::vector<std::string>{"A", "Z", "a", "a.txt", "ab", "b", "B.txt",
                                                "\xC3\x89t\xC3\xA9"}));
  EXPECT_EQ(r.total_count, 8u);
  // Index 2 is the first file, after the folders A and Z; its two bytes of content give the size
  // checked below.
  const FileItem& a = (*r.files)[2];
  EXPECT_EQ(a.file_type, FileType::kFile);
  EXPECT_EQ(a.size, 2u);
  ASSERT_TRUE(a.modified_at);
  EXPECT_TRUE(a.modified_at->ends_with("+00:00"));
  EXPECT_EQ((*r.files)[0].size, std::nullopt);
  EXPECT_TRUE(r.signature && r.signature->size() == 64);
  EXPECT_FALSE(r.signature_changed);
}

// Five files cut into pages of two: page 2 starts at item 4 and holds only f4, page 3 starts at 6
// and is empty. A page past the end or a limit of 0 is still a success, and the total stays 5
// throughout.
TEST_F(BrowseTest, Paging) {
  for (int i = 0; i < 5; ++i) write_file(share_ / ("f" + std::to_string(i)), "");
  struct Case {
    std::uint32_t page, limit;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, 2, {"f0", "f1"}},         {2, 2, {"f4"}}, {3, 2, {}}, {0, 0, {}},
      {0xFFFFFFFF, 0xFFFFFFFF, {}},  // page x limit is taken in full, without wrapping
  };
  for (const Case& c : cases) {
    BrowseResponse r = run(list("/", c.page, c.limit));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(names(r), c.names) << c.page << "/" << c.limit;
    EXPECT_EQ(r.total_count, 5u);
  }
}

// An unchanged answer carries neither files nor a total, so the client must keep what it received
// before. Adding a file then has to bring back the full list with a new signature.
TEST_F(BrowseTest, SignatureLetsAClientSkipUnchangedFolders) {
  write_file(share_ / "x", "1");
  BrowseResponse first = run(list(""));
  ASSERT_TRUE(first.signature);
  BrowseResponse same = run(list("", 0, 100, first.signature));
  EXPECT_TRUE(same.success);
  EXPECT_EQ(same.signature_changed, false);
  EXPECT_FALSE(same.files);
  EXPECT_FALSE(same.total_count);

  write_file(share_ / "y", "2");
  BrowseResponse changed = run(list("", 0, 100, first.signature));
  EXPECT_EQ(changed.signature_changed, true);
  EXPECT_EQ(names(changed), (std::vector<std::string>{"x", "y"}));
  EXPECT_NE(changed.signature, first.signature);
}

TEST_F(BrowseTest, FolderWithoutSignatureIsNeverReportedUnchanged) {
  for (int i = 0; i < 4; ++i) write_file(share_ / ("f" + std::to_string(i)), "");
  // Four files exceed the first limit of 3, so no signature can be computed for this folder.
  FolderSignatureLimits tiny{3, 1 << 20};
  // The client sends the empty signature, the same text the answer will carry. A plain comparison
  // would call that unchanged, yet the answer must say changed and hold the full list.
  BrowseResponse r = run(list("", 0, 100, std::string()), tiny);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.signature, "");
  EXPECT_EQ(r.signature_changed, true);
  EXPECT_EQ(r.total_count, 4u);
  BrowseResponse no_last = run(list(""), tiny);
  EXPECT_EQ(no_last.signature, "");
  EXPECT_FALSE(no_last.signature_changed);
}

TEST_F(BrowseTest, RefusalsAndLinks) {
  write_file(share_ / "file.txt", "abc");
  fs::create_directory_symlink(outside_, share_ / "escape");
  fs::create_directories(share_ / "inner");
  fs::create_directory_symlink(share_ / "inner", share_ / "inner_link");
  struct Case {
    BrowseRequest request;
    std::string error;
  };
  // The share folder is named "share", so "../shared" begins with the same letters; it is refused
  // only if the bounds check compares whole path components and not a text prefix. "escape" has no
  // ".." at all and is caught by where the link leads.
  const Case cases[] = {
      {BrowseList{"nope", "", 0, 100, std::nullopt}, "Share not found"},
      {list("../outside"), "Path traversal not allowed"},
      {list("escape"), "Path traversal not allowed"},
      {list("../shared"), "Path traversal not allowed"},
      {BrowseStat{"s1", "escape/secret.txt", std::nullopt}, "Path traversal not allowed"},
      {BrowseSearch{"s1", "escape", "", 100, std::nullopt}, "Path traversal not allowed"},
      {list("missing"), "Path not found"},
      // A ".." above the share is refused whether or not its target exists.
      {list("../missing"), "Path traversal not allowed"},
      {list("inner/../../missing"), "Path traversal not allowed"},
      {list("inner/../missing"), "Path not found"},
      {list("file.txt"), "Failed to read directory: Not a directory"},
      // A name holding a NUL names nothing, not the entry named by the part before it.
      {BrowseStat{"s1", std::string("file.txt\0.jpg", 13), std::nullopt}, "Path not found"},
      {list(std::string("inner\0", 6)), "Path not found"},
  };
  for (const Case& c : cases) {
    BrowseResponse r = run(c.request);
    EXPECT_FALSE(r.success) << codec::debug(c.request);
    EXPECT_EQ(r.error, c.error) << codec::debug(c.request);
    // A refusal must not reveal a listing, an item or a signature next to its error.
    EXPECT_FALSE(r.files || r.file || r.signature);
  }
}

// The link leads out of the share, yet listing its parent shows it by name and type. Going through
// it is what gets refused.
TEST_F(BrowseTest, ListShowsLinksAsLinks) {
  fs::create_directory_symlink(outside_, share_ / "escape");
  BrowseResponse r = run(list(""));
  ASSERT_EQ(names(r), std::vector<std::string>{"escape"});
  EXPECT_EQ((*r.files)[0].file_type, FileType::kSymlink);
  EXPECT_FALSE((*r.files)[0].size);
}

// Stat follows links where list does not: inner_link is reported as a folder, but under the link's
// own name. A file has no signature, while the share folder has one and is named after its
// directory.
TEST_F(BrowseTest, Stat) {
  write_file(share_ / "file.txt", "abc");
  fs::create_directories(share_ / "inner");
  fs::create_directory_symlink(share_ / "inner", share_ / "inner_link");

  BrowseResponse file = run(BrowseStat{"s1", "/file.txt", std::nullopt});
  ASSERT_TRUE(file.success);
  EXPECT_EQ(file.file->name, "file.txt");
  EXPECT_EQ(file.file->size, 3u);
  EXPECT_FALSE(file.signature);

  BrowseResponse root = run(BrowseStat{"s1", "", std::nullopt});
  ASSERT_TRUE(root.success);
  EXPECT_EQ(root.file->name, "share");
  EXPECT_EQ(root.file->file_type, FileType::kFolder);
  ASSERT_TRUE(root.signature);

  BrowseResponse link = run(BrowseStat{"s1", "inner_link", std::nullopt});
  EXPECT_EQ(link.file->name, "inner_link");
  EXPECT_EQ(link.file->file_type, FileType::kFolder);

  BrowseResponse up = run(BrowseStat{"s1", "inner/..", std::nullopt});
  EXPECT_EQ(up.file->name, "/");

  // Sending back the folder's signature drops the item from the answer, as it drops the files from
  // a list.
  BrowseResponse unchanged = run(BrowseStat{"s1", "", root.signature});
  EXPECT_EQ(unchanged.signature_changed, false);
  EXPECT_FALSE(unchanged.file);
}

// "loop" leads back to d1, so entering it would add matches under "loop/" and fail the exact
// comparison. The upper-case query also shows that case is ignored on both sides.
TEST_F(BrowseTest, SearchIsDepthFirstBoundedAndNeverEntersLinks) {
  fs::create_directories(share_ / "d1" / "d2");
  write_file(share_ / "d1" / "Report.TXT", "");
  write_file(share_ / "d1" / "d2" / "report-old.txt", "");
  write_file(share_ / "other.txt", "");
  fs::create_directory_symlink(share_ / "d1", share_ / "loop");
  BrowseResponse r = run(BrowseSearch{"s1", "", "REPORT", 100, std::nullopt});
  ASSERT_TRUE(r.success);
  // Entries come in the order the file system lists them.
  std::vector<std::string> found = names(r);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"d1/Report.TXT", "d1/d2/report-old.txt"}));
  EXPECT_EQ(r.total_count, 2u);
  EXPECT_TRUE(r.signature);

  // An empty query matches every entry below d1. Names stay relative to the share folder although
  // the search starts lower, and d1 itself is not among the results.
  BrowseResponse all = run(BrowseSearch{"s1", "/d1", "", 100, std::nullopt});
  std::vector<std::string> got = names(all);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"d1/Report.TXT", "d1/d2", "d1/d2/report-old.txt"}));

  BrowseResponse limited = run(BrowseSearch{"s1", "", "", 2, std::nullopt});
  EXPECT_EQ(limited.total_count, 2u);

  // Folders deeper than ten levels below the searched one are not entered.
  fs::path deep = share_;
  // Builds the chain n0 to n11, with n0 at depth 1, so that n9 is the last folder whose entries
  // are read.
  for (int i = 0; i <= 11; ++i) deep /= "n" + std::to_string(i);
  fs::create_directories(deep);
  write_file(deep.parent_path() / "needle", "");                // inside n10: depth 11
  write_file(deep.parent_path().parent_path() / "needle", "");  // inside n9: depth 10
  BrowseResponse needle = run(BrowseSearch{"s1", "", "needle", 100, std::nullopt});
  EXPECT_EQ(names(needle), std::vector<std::string>{"n0/n1/n2/n3/n4/n5/n6/n7/n8/n9/needle"});
}

// The denial must keep the system's own message in brackets at the end, after the explanation. An
// error of another kind gets just the prefix and its message.
TEST(ReadDirErrorTextTest, PermissionDenialsByMeaning) {
  Error denied(Errc::kPermission, "Permission denied",
               std::error_code(13, std::generic_category()));
  EXPECT_TRUE(read_dir_error_text(denied).starts_with(
      "Failed to read directory: [code:share_permission_denied]"));
  EXPECT_TRUE(read_dir_error_text(denied).ends_with("(Permission denied)"));
  // 5 is EIO here, not a permission denial.
  Error io(Errc::kIo, "Input/output error", std::error_code(5, std::generic_category()));
  EXPECT_EQ(read_dir_error_text(io), "Failed to read directory: Input/output error");
}

}  // namespace
}  // namespace tarnbeck::protocols
