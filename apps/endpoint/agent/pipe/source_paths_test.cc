// Pipe sources checked beneath their share: a link swapped in after the check is never read.
#include "apps/endpoint/agent/pipe/source_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/transfer/sender/send_folder.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::pipe {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What a read of |file| would give: its text, or none when the open is refused.
std::optional<std::string> read_source(const transfer::SourceFile& file) {
  Result<platform::FileReader> reader = transfer::open_source_file(file);
  if (!reader) return std::nullopt;
  std::string out(64, '\0');
  Result<std::size_t> n = reader->read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// A share "share" with share/docs/a.txt, and outside it outside/docs/a.txt holding a secret.
class CheckedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir_ / "share" / "docs" / "a.txt", "shared");
    write(dir_ / "outside" / "docs" / "a.txt", "secret");
    shares_ = {{"s1", "share", (dir_ / "share").string()}};
  }
  fs::path share() const { return dir_ / "share"; }
  fs::path outside() const { return dir_ / "outside"; }

  testkit::TempDir dir_;
  std::vector<p2p::LocalShare> shares_;
};

TEST(CheckedSource, FileSwappedAfterTheCheckIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& share, const fs::path& outside)> swap;
  };
  const std::vector<Case> cases = {
      {"the file becomes a link",
       [](const fs::path& share, const fs::path& outside) {
         fs::rename(share / "docs" / "a.txt", share / "docs" / "a.old");
         fs::create_symlink(outside / "docs" / "a.txt", share / "docs" / "a.txt");
       }},
      {"its folder becomes a link",
       [](const fs::path& share, const fs::path& outside) {
         fs::rename(share / "docs", share / "docs.old");
         fs::create_symlink(outside / "docs", share / "docs");
       }},
      {"another file takes its place",
       [](const fs::path& share, const fs::path&) {
         write(share / "docs" / "a.new", "replaced");
         fs::rename(share / "docs" / "a.new", share / "docs" / "a.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    write(dir / "share" / "docs" / "a.txt", "shared");
    write(dir / "outside" / "docs" / "a.txt", "secret");
    const std::vector<p2p::LocalShare> shares{{"s1", "share", (dir / "share").string()}};

    Result<CheckedSource> checked =
        check_source_in_shares(shares, dir / "share" / "docs" / "a.txt");
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_FALSE(checked->is_folder);
    EXPECT_EQ(checked->size, 6u);
    const transfer::SourceFile file{checked->path, "a.txt", checked->size, checked->identity};
    EXPECT_EQ(read_source(file), "shared");

    c.swap(dir / "share", dir / "outside");
    // By path alone the swapped-in file would be read; pinned, it is refused.
    transfer::SourceFile unpinned = file;
    unpinned.pinned.reset();
    EXPECT_NE(read_source(unpinned), "shared");
    EXPECT_EQ(read_source(file), std::nullopt);
  }
}

TEST_F(CheckedSourceTest, LinksInTheWayAreRefusedAtTheCheck) {
  fs::create_symlink(outside() / "docs", share() / "out");
  fs::create_symlink(outside() / "docs" / "a.txt", share() / "secret.txt");
  for (const fs::path& p : {share() / "out" / "a.txt", share() / "secret.txt", share() / "out"}) {
    SCOPED_TRACE(p.string());
    Result<CheckedSource> checked = check_source_in_shares(shares_, p);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, Errc::kPermission) << checked.error().to_string();
  }
  // The share's own folder, given with a trailing separator, is a folder inside it.
  Result<CheckedSource> root = check_source_in_shares(shares_, share().string() + "/");
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_TRUE(root->is_folder);
  EXPECT_EQ(root->path, fs::canonical(share()));
}

TEST_F(CheckedSourceTest, FolderSwappedForALinkAfterTheCheckSendsNothingFromOutside) {
  write(share() / "docs" / "b.txt", "shared b");
  write(outside() / "docs" / "c.txt", "secret c");
  Result<CheckedSource> checked = check_source_in_shares(shares_, share() / "docs");
  ASSERT_TRUE(checked) << checked.error().to_string();
  ASSERT_TRUE(checked->is_folder);

  // The folder is moved aside and a link to the outside put in its place before the walk.
  fs::rename(share() / "docs", share() / "docs.old");
  fs::create_symlink(outside() / "docs", share() / "docs");
  // Told which folder was checked, the walk refuses to list the one in its place.
  Result<platform::EntryInfo> info = checked->folder->status();
  ASSERT_TRUE(info);
  Result<std::vector<transfer::SourceFile>> refused = transfer::send_folder(
      checked->path, "docs", std::nullopt, platform::FileIdentity{info->device, info->inode});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to walk directory: " + checked->path.string() +
                                         ": Not the folder that was checked");
  Result<std::vector<transfer::SourceFile>> files =
      transfer::send_folder(checked->path, "docs", std::nullopt);
  ASSERT_TRUE(files);
  // A listing without that check went through the link (outside's a.txt and c.txt); pinning
  // beneath the folder that was checked refuses c.txt, which is not there...
  EXPECT_FALSE(pin_folder_files(*checked, *files));
  // ...and a.txt too: the file there is not the outside one the listing saw, so nothing the
  // listing saw outside is ever pinned for a read.
  std::vector<transfer::SourceFile> only_a;
  for (const auto& f : *files) {
    if (f.source_path.filename() == "a.txt") only_a.push_back(f);
  }
  ASSERT_EQ(only_a.size(), 1u);
  Result<void> pinned_a = pin_folder_files(*checked, only_a);
  ASSERT_FALSE(pinned_a);
  EXPECT_EQ(pinned_a.error().message,
            only_a[0].source_path.string() + ": Not the file that was listed");

  // Undisturbed, every file is pinned and read.
  fs::remove(share() / "docs");
  fs::rename(share() / "docs.old", share() / "docs");
  Result<CheckedSource> again = check_source_in_shares(shares_, share() / "docs");
  ASSERT_TRUE(again);
  Result<std::vector<transfer::SourceFile>> listed =
      transfer::send_folder(again->path, "docs", std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(pin_folder_files(*again, *listed));
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(read_source((*listed)[0]), "shared");
  EXPECT_EQ(read_source((*listed)[1]), "shared b");
}

// A folder holding files the operator's account could not read is not sent with them left out:
// its listing fails naming the first one met (the pipe answers "Walk failed: {}" with it).
TEST(CheckedSource, AFolderOfAShareServedForAnAccountFailsOnWhatItCouldNotRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  testkit::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path share = fs::canonical(dir.path()) / "share";
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(share / "docs"));
  const platform::AccountAccess op{4242, {4343}};
  if (!platform::may_list_folder(op, share / "docs")) {
    GTEST_SKIP() << "the temporary folder " << share << " lies where another account cannot go";
  }
  const std::vector<p2p::LocalShare> made{{"s1", "share", share.string(), true, op}};
  Result<CheckedSource> checked = check_source_in_shares(made, share / "docs");
  ASSERT_TRUE(checked) << checked.error().to_string();
  Result<std::vector<transfer::SourceFile>> files = list_checked_folder(*checked, "docs", 100);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().code, Errc::kPermission);
  const std::string message = files.error().message;
  EXPECT_TRUE(message == "Failed to walk directory: " + (share / "docs" / "their.key").string() +
                             ": Not readable by the operator's account" ||
              message == "Failed to walk directory: " + (share / "docs" / "inner").string() +
                             ": Not readable by the operator's account")
      << message;
  // A folder it could read whole is sent whole.
  fs::create_directories(share / "open");
  std::ofstream(share / "open" / "a.txt") << "a";
  Result<CheckedSource> open = check_source_in_shares(made, share / "open");
  ASSERT_TRUE(open) << open.error().to_string();
  Result<std::vector<transfer::SourceFile>> sent = list_checked_folder(*open, "open", 100);
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].bundle_path, "open/a.txt");
  EXPECT_EQ(read_source((*sent)[0]), "a");
  // Named directly, the others are refused.
  for (const char* name : {"their.key", "inner", "inner/secret"}) {
    Result<CheckedSource> refused = check_source_in_shares(made, share / "docs" / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "Source " + (share / "docs" / name).string() +
                                           " is not readable by the operator's account");
  }
  // The administrator's share keeps the agent's rights.
  const std::vector<p2p::LocalShare> admin{{"s1", "share", share.string()}};
  Result<CheckedSource> all = check_source_in_shares(admin, share / "docs");
  ASSERT_TRUE(all);
  Result<std::vector<transfer::SourceFile>> every = list_checked_folder(*all, "docs", 100);
  ASSERT_TRUE(every) << every.error().to_string();
  EXPECT_EQ(every->size(), 3u);
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
