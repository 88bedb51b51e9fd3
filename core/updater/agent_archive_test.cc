#include "core/updater/agent_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::updater {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
};

// Writes a ZIP or gzip-compressed tar archive holding |entries| in order.
void write_archive(const fs::path& path, bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == Entry::kDir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == Entry::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string text_of(const fs::path& p) {
  Result<std::string> t = platform::read_file(p);
  return t ? *t : std::string("<missing>");
}

class AgentArchiveTest : public ::testing::TestWithParam<bool> {
 protected:
  fs::path root() const { return dir_.path() / "bin"; }
  fs::path archive() const { return dir_.path() / (GetParam() ? "b.zip" : "b.tar.gz"); }
  testkit::TempDir dir_;
};

TEST_P(AgentArchiveTest, FindsTheProgramAndUnpacksOnlyPlainUiEntries) {
  write_archive(archive(), GetParam(),
                {{"README", "r"},
                 {"TARNBECK-AGENT", "wrong case"},
                 {"ui/", "", Entry::kDir},
                 {"ui/index.html", "<html>"},
                 {"ui/assets/app.js", "js"},
                 {"ui/../escape", "x"},
                 {"ui/a/../../escape2", "x"},
                 {"ui/C:/x", "x"},
                 {"ui/link", "/etc/passwd", Entry::kSymlink},
                 {"pkg/bin/tarnbeck-agent", "PROGRAM"},
                 {"other/tarnbeck-agent", "second"}});
  Result<std::string> program = extract_agent_from_archive(archive());
  ASSERT_TRUE(program) << program.error().to_string();
  EXPECT_EQ(*program, "PROGRAM");

  ASSERT_TRUE(platform::ensure_directory(root() / "slot-b" / "ui" / "stale"));
  ASSERT_TRUE(unpack_agent_bundle(root(), Slot::kB, *program, archive(), "B2"));
  EXPECT_EQ(text_of(slot_binary_path(root(), Slot::kB)), "PROGRAM");
  EXPECT_EQ(read_slot_build(root(), Slot::kB), "B2");
  const fs::path ui = root() / "slot-b" / "ui";
  EXPECT_EQ(text_of(ui / "index.html"), "<html>");
  EXPECT_EQ(text_of(ui / "assets" / "app.js"), "js");
  EXPECT_FALSE(fs::exists(ui / "stale"));
  EXPECT_FALSE(fs::is_symlink(ui / "link"));
  EXPECT_FALSE(fs::exists(ui / "link"));
  EXPECT_FALSE(fs::exists(root() / "slot-b" / "escape"));
  EXPECT_FALSE(fs::exists(root() / "escape2"));
  EXPECT_FALSE(fs::exists(ui / "C:"));
  EXPECT_NE(fs::status(slot_binary_path(root(), Slot::kB)).permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST_P(AgentArchiveTest, WithoutUiOrProgram) {
  write_archive(archive(), GetParam(), {{"bin/tarnbeck-agent", "P"}});
  ASSERT_TRUE(platform::ensure_directory(root() / "slot-a" / "ui"));
  ASSERT_TRUE(unpack_agent_bundle(root(), Slot::kA, "P", archive(), "B1"));
  EXPECT_FALSE(fs::exists(root() / "slot-a" / "ui"));
  EXPECT_EQ(read_slot_build(root(), Slot::kA), "B1");

  write_archive(archive(), GetParam(), {{"ui/index.html", "x"}});
  Result<std::string> none = extract_agent_from_archive(archive());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No tarnbeck-agent binary found in archive");
}

TEST_P(AgentArchiveTest, UnpacksAWholeArchiveFromMemoryWithoutEscaping) {
  write_archive(archive(), GetParam(),
                {{"tarnbeck-desktop", "PROGRAM"},
                 {"share/", "", Entry::kDir},
                 {"share/icon.png", "png"},
                 {"../escape", "x"},
                 {"share/../../escape2", "x"},
                 {"/abs", "x"},
                 {"C:/x", "x"},
                 {"link", "/etc/passwd", Entry::kSymlink}});
  Result<std::string> bytes = platform::read_file(archive());
  ASSERT_TRUE(bytes);
  const fs::path dest = dir_.path() / "out" / "dest";
  ASSERT_TRUE(platform::ensure_directory(dest, 0700));
  Result<void> r = unpack_archive_bytes(*bytes, dest);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(text_of(dest / "tarnbeck-desktop"), "PROGRAM");
  EXPECT_EQ(text_of(dest / "share" / "icon.png"), "png");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "out")) {
    found.push_back(fs::relative(e.path(), dir_.path() / "out").string());
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"dest", "dest/share", "dest/share/icon.png",
                                             "dest/tarnbeck-desktop"}));
  std::error_code ec;
  EXPECT_FALSE(fs::exists("/abs", ec));

  const std::string garbage = "PK\3\4 not really a zip";
  EXPECT_FALSE(unpack_archive_bytes(garbage, dest));
  EXPECT_FALSE(unpack_archive_bytes("", dest));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentArchiveTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Zip" : "TarGz"; });

TEST(AgentArchiveKindTest, MagicAndBackslashNames) {
  testkit::TempDir dir;
  const fs::path small = dir.path() / "small";
  ASSERT_TRUE(platform::write_file_atomically(small, "PK\3"));
  Result<bool> r = is_zip_archive(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("read archive magic ")) << r.error().message;
  EXPECT_FALSE(is_zip_archive(dir.path() / "missing"));
  ASSERT_TRUE(platform::write_file_atomically(small, "PK\5\6rest"));
  EXPECT_TRUE(*is_zip_archive(small));
  ASSERT_TRUE(platform::write_file_atomically(small, "\x1f\x8b\x08\x08"));
  EXPECT_FALSE(*is_zip_archive(small));

  const fs::path zip = dir.path() / "w.zip";
  write_archive(zip, true, {{"ui\\index.html", "win"}, {"tarnbeck-agent", "P"}});
  ASSERT_TRUE(unpack_agent_bundle(dir.path() / "bin", Slot::kA, "P", zip, "B"));
  EXPECT_EQ(text_of(dir.path() / "bin" / "slot-a" / "ui" / "index.html"), "win");
}

}  // namespace
}  // namespace tarnbeck::updater
