/*
 * Runs browse_directory on real directories: trees built in a temporary folder, plus system
 * folders of the machine the test runs on. The tests cover order and entry fields, a listing that
 * breaks off, the choice of the starting folder, and what the folder rules close. Where the
 * contents of "/" or "/usr" matter, only facts that do not depend on the machine are checked, such
 * as the parent of the first entry. Expected names are compared in listing order, so the tables
 * check sorting as well as filtering.
 */
#include "apps/endpoint/agent/web/directory_browse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/failing_listing_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::web {
namespace {

namespace fs = std::filesystem;

// Binary mode stores the bytes unchanged, so the size in a listing equals the length of the text.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps the listing's order, so that comparing the names also checks the sort.
std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DirectoryBrowseTest, DirectoriesFirstThenNamesInByteOrderWithoutHiddenEntries) {
  testkit::TempDir dir;
  write(dir / "b", "bb");
  write(dir / "A", "");
  write(dir / "a", "12345");
  write(dir / ".profile", "x");
  fs::create_directory(dir / "z");
  fs::create_directory(dir / ".git");
  fs::create_directory_symlink(dir / "z", dir / "link-to-z");

  auto listed = browse_directory(dir.path().string(), std::nullopt, {});
  ASSERT_TRUE(listed) << listed.error().message;
  // "z" is the only visible directory and leads. The rest follow by byte value: "A" is 0x41, "a"
  // 0x61 and "b" 0x62. The link sorts among the files because its own type is not a directory.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"z", "A", "a", "b", "link-to-z"}));
  // Entry paths are built on the canonical folder, which can differ from the temporary path when
  // that path runs through a link.
  const fs::path canonical = fs::canonical(dir.path());
  // A directory's size stays 0; only regular files get one, such as 5 for "12345" below.
  EXPECT_EQ((*listed)[0], (DirectoryEntry{"z", (canonical / "z").string(), true, 0}));
  EXPECT_EQ((*listed)[2], (DirectoryEntry{"a", (canonical / "a").string(), false, 5}));
  // A link to a directory is listed as a link, not as a directory.
  EXPECT_FALSE((*listed)[4].is_dir);
}

// A folder whose listing fails part way is answered with the failure, never with the entries
// read before it as if they were all.
TEST(DirectoryBrowseTest, AListingThatFailsPartWayIsAnError) {
  testkit::TempDir dir;
  for (const char* f : {"a", "b", "c", "d", "e"}) write(dir / f, "x");
  platform::FailingListingForTesting failing(dir.path(), 4);
  auto listed = browse_directory(dir.path().string(), std::nullopt, {});
  // Separates a failure that never happened from one that browse_directory swallowed; both would
  // show up as a successful listing in the next check.
  EXPECT_EQ(failing.failures(), 1u);
  ASSERT_FALSE(listed) << listed->size() << " entries";
  // The fixed prefix is followed by the system's text for the error code.
  EXPECT_EQ(listed.error().message, "Cannot read directory: Input/output error");
}

TEST(DirectoryBrowseTest, PathsAreCheckedOnTheirCanonicalForm) {
  testkit::TempDir dir;
  write(dir / "file", "x");
  // Gives the table a path that looks harmless as text and is closed only once the link is
  // resolved.
  fs::create_directory_symlink("/dev", dir / "devices");
  struct Case {
    std::string path;
    std::string error;  // empty: listed
  };
  // "/tmp/../sys" resolves to "/sys" and is refused there. "/usr" is the counterpart that must be
  // listed, so a rule that closed everything would fail. The NUL row passes the length 7 (4 + 1 +
  // 2 bytes) because a string built from the bare literal would end at the NUL and simply be
  // "/usr".
  const Case cases[] = {
      {"/proc/self", "Access denied"},
      {"/tmp/../sys", "Access denied"},
      {(dir / "devices").string(), "Access denied"},
      {(dir / "file").string(), "Path is not a directory"},
      {(dir / "missing").string(), "Path does not exist: " + (dir / "missing").string()},
      {"/etc", "Access denied"},
      {"/etc/ssl", "Access denied"},
      {"/root", "Access denied"},
      {"/run", "Access denied"},
      {"/usr", ""},
      // The system would read the path only up to the NUL, which names a listable folder.
      {std::string("/usr\0/x", 7), "Path does not exist: " + std::string("/usr\0/x", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto listed = browse_directory(c.path, std::nullopt, {});
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_FALSE(listed->empty());
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message, c.error);
    }
  }
}

TEST(DirectoryBrowseTest, NoPathListsHomeElseTheRoot) {
  testkit::TempDir dir;
  write(dir / "in-home", "");
  // An empty path has to behave like an absent one and fall through to the home folder.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto listed = browse_directory(path, dir.path().string(), {});
    ASSERT_TRUE(listed);
    EXPECT_EQ(names(*listed), std::vector<std::string>{"in-home"});
  }
  auto root = browse_directory(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->empty());
  // What "/" holds differs between machines, so the first entry's parent identifies the listed
  // folder.
  EXPECT_EQ(fs::path((*root)[0].path).parent_path(), fs::path("/"));
  // A HOME that is not UTF-8 is not used.
  auto bad_home = browse_directory(std::nullopt, std::string("/no\xff"), {});
  ASSERT_TRUE(bad_home);
  EXPECT_EQ(fs::path((*bad_home)[0].path).parent_path(), fs::path("/"));
}

TEST(DirectoryBrowseTest, TheAgentsFoldersAndWhatTheyHoldAreNeverListed) {
  testkit::TempDir dir;
  // The folder below the agent's own lets the table show that everything under a closed folder is
  // closed too.
  fs::create_directories(dir / "var" / "lib" / "tarnbeck" / "sessions");
  fs::create_directories(dir / "var" / "lib" / "other");
  fs::create_directories(dir / "var" / "www");
  write(dir / "var" / "notes", "n");
  fs::create_directory_symlink(dir / "var" / "lib" / "tarnbeck", dir / "var" / "to-agent");
  fs::create_directory_symlink("/etc", dir / "var" / "to-etc");
  fs::create_directory_symlink(dir / "var" / "www", dir / "var" / "to-www");
  // The rules are compared with canonical paths, so the agent's folder must be given in canonical
  // form as well.
  const fs::path root = fs::canonical(dir.path());
  // Only the agent's folder is named here; the system folders are closed without any entry in
  // these rules.
  BrowseRules rules{
      {{config::AgentFolder::Kind::kState, root / "var" / "lib" / "tarnbeck"}}, false, {}};

  struct Case {
    fs::path path;
    bool shareable_only;
    std::vector<std::string> names;  // empty with |denied|
    bool denied;
  };
  // Directories come before files: "lib" and "www", then "notes" and "to-www". With
  // |shareable_only| the last two drop out, one as a file and the other as a link, although its
  // target may be listed.
  const Case cases[] = {
      // The folder that holds the agent's folder is walked through; the agent's folder is not
      // shown, and neither are links into it or into a system folder.
      {dir / "var", false, {"lib", "www", "notes", "to-www"}, false},
      {dir / "var" / "lib", false, {"other"}, false},
      // As the machine's service: only directories, no files, no links.
      {dir / "var", true, {"lib", "www"}, false},
      {dir / "var" / "lib" / "tarnbeck", false, {}, true},
      {dir / "var" / "lib" / "tarnbeck" / "sessions", true, {}, true},
      {dir / "var" / "to-agent", false, {}, true},
      {dir / "var" / "lib" / "tarnbeck" / ".." / "tarnbeck", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.shareable_only ? " (service)" : ""));
    // One rules object serves all rows. The last row leaves the flag false, which is what the
    // calls after the loop run with.
    rules.shareable_only = c.shareable_only;
    auto listed = browse_directory(c.path.string(), std::nullopt, rules);
    if (c.denied) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message, "Access denied");
    } else {
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_EQ(names(*listed), c.names);
    }
  }
  // A home folder that may not be listed is no starting point: the listing starts at "/".
  auto from_home =
      browse_directory(std::nullopt, (dir / "var" / "lib" / "tarnbeck").string(), rules);
  ASSERT_TRUE(from_home);
  ASSERT_FALSE(from_home->empty());
  // The home folder exists but its canonical path is closed, so the choice falls to "/" instead of
  // ending in "Access denied".
  EXPECT_EQ(fs::path((*from_home)[0].path).parent_path(), fs::path("/"));
  // "/" never shows the system folders.
  auto top = browse_directory("/", std::nullopt, rules);
  ASSERT_TRUE(top);
  // Checks for absence only, so it also holds on a machine that lacks some of these folders.
  for (const DirectoryEntry& e : *top) {
    for (const char* system : {"etc", "proc", "sys", "dev", "boot", "run", "root"}) {
      EXPECT_NE(e.name, system);
    }
  }
}

TEST(DirectoryBrowseTest, MachineModeNeverListsOtherHomesHiddenFoldersOrPrivateState) {
  testkit::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* folder : {"home/ann/.ssh", "home/ann/Documents", "home/bob/Documents",
                             "var/lib/postgresql", "var/www"}) {
    fs::create_directories(root / folder);
  }
  // Puts something into the hidden folder, so a wrongly allowed listing would have an entry to
  // expose.
  write(root / "home" / "ann" / ".ssh" / "id_ed25519", "key");
  fs::create_directory_symlink(root / "home" / "bob", root / "home" / "ann" / "to-bob");
  BrowseRules rules;
  rules.shareable_only = true;
  rules.machine.active = true;
  // Both homes are known, but only bob's is also among the other homes. Ann's therefore stays open
  // while bob's is refused.
  rules.machine.homes = {root / "home" / "ann", root / "home" / "bob"};
  rules.machine.other_homes = {root / "home" / "bob"};
  rules.machine.private_state = {root / "var" / "lib"};
  struct Case {
    fs::path path;
    std::vector<std::string> names;  // empty: denied
  };
  // Since no names means denied, each row that may be listed needs at least one visible entry. In
  // ann's home ".ssh" goes because of its leading dot and "to-bob" because it is a link. Asked for
  // directly, ".ssh" is not an entry to be skipped, so there the folder rules must refuse it.
  const Case cases[] = {
      {root / "home", {"ann"}},
      {root / "home" / "ann", {"Documents"}},
      {root / "var", {"www"}},
      {root / "home" / "bob", {}},
      {root / "home" / "bob" / "Documents", {}},
      {root / "home" / "ann" / "to-bob", {}},
      // A hidden folder given directly is not listed either.
      {root / "home" / "ann" / ".ssh", {}},
      {root / "home" / "ann" / "Documents" / ".." / ".ssh", {}},
      {root / "var" / "lib", {}},
      {root / "var" / "lib" / "postgresql", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto listed = browse_directory(c.path.string(), std::nullopt, rules);
    if (c.names.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message, "Access denied");
    } else {
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_EQ(names(*listed), c.names);
    }
  }
}

TEST(DirectoryBrowseTest, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  testkit::TempDir dir;
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but the name ends there, so it is invalid.
  write(dir / "caf\xe9", "");
  auto listed = browse_directory(dir.path().string(), std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The one bad byte becomes U+FFFD, which is EF BF BD in UTF-8; "caf" is kept.
  EXPECT_EQ((*listed)[0].name, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarnbeck::agent::web
