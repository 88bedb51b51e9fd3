/*
 * Builds small archives with libarchive's writer, feeds them to the archive functions and checks
 * what lands on disk. The parameterised tests put the same entries through a ZIP and a gzip tar;
 * the plain ones cover signatures, damaged forms and the empty ZIP. write_archive makes the input,
 * while text_of and listing read the result back. Names that try to climb out of the target are
 * checked by looking beside it as well as inside.
 */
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

// One archive entry to write. For a symlink |content| is the link's target; for a folder it is not
// used.
struct Entry {
  std::string name;
  std::string content;
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
};

// Writes a ZIP or tar archive holding |entries| in order; a tar inside |gzip_layers| gzip
// streams (one for a proper build archive).
void write_archive(const fs::path& path, bool zip, const std::vector<Entry>& entries,
                   int gzip_layers = 1) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // Each added filter wraps the output once more: 0 leaves a bare tar, 2 gives gzip inside gzip.
    for (int i = 0; i < gzip_layers; ++i) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A failed ASSERT returns from this helper only; the calling test runs on and fails later at its
  // own checks.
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
      // The size has to be set before the header is written, as the data written after it is
      // limited to that size.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the archive's tail, such as the central directory of a ZIP, so the file can be
  // read back only after this.
  archive_write_close(a);
  archive_write_free(a);
}

std::string text_of(const fs::path& p) {
  Result<std::string> t = platform::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Every path below |dir|, relative to it, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code overloads a folder that does not exist gives an empty list instead of an
  // exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    found.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// GetParam() is true for a ZIP and false for a gzip tar. gtest builds a new fixture for each run,
// so each run has its own |dir_|.
class AgentArchiveTest : public ::testing::TestWithParam<bool> {
 protected:
  fs::path root() const { return dir_.path() / "bin"; }
  fs::path archive() const { return dir_.path() / (GetParam() ? "b.zip" : "b.tar.gz"); }
  testkit::TempDir dir_;
};

// Covers name matching and entry filtering together: the upper-case name must not match, and of
// the two real matches the first in archive order wins, whatever folder it lies in.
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

  // Leftover of an earlier install. It has to vanish, because the old "ui" folder is removed
  // before the new entries are written.
  ASSERT_TRUE(platform::ensure_directory(root() / "slot-b" / "ui" / "stale"));
  ASSERT_TRUE(unpack_agent_bundle(root(), Slot::kB, *program, archive(), "B2"));
  EXPECT_EQ(text_of(slot_binary_path(root(), Slot::kB)), "PROGRAM");
  EXPECT_EQ(read_slot_build(root(), Slot::kB), "B2");
  const fs::path ui = root() / "slot-b" / "ui";
  EXPECT_EQ(text_of(ui / "index.html"), "<html>");
  EXPECT_EQ(text_of(ui / "assets" / "app.js"), "js");
  EXPECT_FALSE(fs::exists(ui / "stale"));
  // exists() follows links and would be false for a dangling one too, so the link itself is tested
  // first.
  EXPECT_FALSE(fs::is_symlink(ui / "link"));
  EXPECT_FALSE(fs::exists(ui / "link"));
  EXPECT_FALSE(fs::exists(root() / "slot-b" / "escape"));
  EXPECT_FALSE(fs::exists(root() / "escape2"));
  // A part with a colon makes the whole entry be skipped, so not even its folder is created.
  EXPECT_FALSE(fs::exists(ui / "C:"));
  EXPECT_NE(fs::status(slot_binary_path(root(), Slot::kB)).permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

// The two halves of an archive are independent: a slot can be filled without "ui" entries, and a
// missing program is an error only for the function that looks for it.
TEST_P(AgentArchiveTest, WithoutUiOrProgram) {
  write_archive(archive(), GetParam(), {{"bin/tarnbeck-agent", "P"}});
  // Nothing in the archive recreates this folder once unpacking has removed it, so it must be gone
  // afterwards.
  ASSERT_TRUE(platform::ensure_directory(root() / "slot-a" / "ui"));
  ASSERT_TRUE(unpack_agent_bundle(root(), Slot::kA, "P", archive(), "B1"));
  EXPECT_FALSE(fs::exists(root() / "slot-a" / "ui"));
  EXPECT_EQ(read_slot_build(root(), Slot::kA), "B1");

  write_archive(archive(), GetParam(), {{"ui/index.html", "x"}});
  Result<std::string> none = extract_agent_from_archive(archive());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No tarnbeck-agent binary found in archive");
}

// Here the whole archive is wanted, so "." parts are dropped instead of causing a skip:
// "./tarnbeck-desktop" becomes "tarnbeck-desktop" and "share/./notes" becomes "share/notes". The
// entry "./" leaves an empty path and is skipped.
TEST_P(AgentArchiveTest, UnpacksAWholeArchiveFromMemoryWithoutEscaping) {
  write_archive(archive(), GetParam(),
                {{"./", "", Entry::kDir},
                 {"./tarnbeck-desktop", "PROGRAM"},
                 {"share/", "", Entry::kDir},
                 {"share/icon.png", "png"},
                 {"share/./notes", "n"},
                 {"../escape", "x"},
                 {"share/../../escape2", "x"},
                 {"/abs", "x"},
                 {"C:/x", "x"},
                 {"link", "/etc/passwd", Entry::kSymlink}});
  Result<std::string> bytes = platform::read_file(archive());
  ASSERT_TRUE(bytes);
  // Nested one level down so that "../escape" and "share/../../escape2" would both land in "out",
  // where the listing below sees them.
  const fs::path dest = dir_.path() / "out" / "dest";
  ASSERT_TRUE(platform::ensure_directory(dest, 0700));
  Result<void> r = unpack_archive_bytes(*bytes, dest);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(text_of(dest / "tarnbeck-desktop"), "PROGRAM");
  EXPECT_EQ(text_of(dest / "share" / "icon.png"), "png");
  std::vector<std::string> found;
  // Walks "out" and not |dest|; the exact comparison then rules out both escaped files and
  // unexpected ones inside.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "out")) {
    found.push_back(fs::relative(e.path(), dir_.path() / "out").string());
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"dest", "dest/share", "dest/share/icon.png",
                                             "dest/share/notes", "dest/tarnbeck-desktop"}));
  std::error_code ec;
  EXPECT_FALSE(fs::exists("/abs", ec));

  // The first four bytes choose the ZIP reader, which then finds no central directory.
  const std::string garbage = "PK\3\4 not really a zip";
  EXPECT_FALSE(unpack_archive_bytes(garbage, dest));
  // Input without a ZIP signature, empty input included, is taken for a gzip tar and fails as one.
  EXPECT_FALSE(unpack_archive_bytes("", dest));
}

// Which entries reach the slot's web interface, and where: a ZIP name's remainder after "ui/" is
// read as a path of its own (so "ui//x" is rooted), a tar path component by component.
TEST_P(AgentArchiveTest, UiEntryRulesPerKind) {
  const bool zip = GetParam();
  struct Case {
    const char* name;
    const char* zip_dest;  // below the slot's "ui", or nullptr when the entry is skipped
    const char* tar_dest;
    Entry::Kind kind = Entry::kFile;
  };
  // A name must begin with exactly "ui/": "./ui/i.txt", "/ui/j.txt", "uix/k.txt" and the bare "ui"
  // fail that, while "ui/" passes but leaves nothing to create. A "." part is refused here, unlike
  // when a whole archive is unpacked.
  const Case cases[] = {
      {"ui/a.txt", "a.txt", "a.txt"},
      {"ui\\b.txt", "b.txt", nullptr},  // a back-slash separates only in a ZIP name
      {"ui//c.txt", nullptr, "c.txt"},
      {"ui/d//e.txt", "d/e.txt", "d/e.txt"},
      {"ui/dir/", "dir", "dir", Entry::kDir},
      {"ui/../f.txt", nullptr, nullptr},
      {"ui/./g.txt", nullptr, nullptr},
      {"ui/C:/h.txt", nullptr, nullptr},
      {"./ui/i.txt", nullptr, nullptr},
      {"/ui/j.txt", nullptr, nullptr},
      {"uix/k.txt", nullptr, nullptr},
      {"ui/", nullptr, nullptr, Entry::kDir},
      {"ui", nullptr, nullptr},
  };
  std::vector<Entry> entries{{"tarnbeck-agent", "P"}};
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // Each file holds its own entry name, so the content found later tells which entry was written
    // there.
    entries.push_back({c.name, c.kind == Entry::kFile ? c.name : "", c.kind});
    if (const char* dest = zip ? c.zip_dest : c.tar_dest) {
      // The listing reports folders too, so each parent is expected as well: "d/e.txt" adds
      // "d/e.txt" and then "d", and the empty parent ends the loop.
      for (fs::path p = dest; !p.empty(); p = p.parent_path()) want.push_back(p.string());
    }
  }
  std::sort(want.begin(), want.end());
  // unique() drops only neighbouring repeats, so it relies on the sort above. A ZIP should end
  // with a.txt, b.txt, d, d/e.txt and dir; a tar has c.txt in place of b.txt.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  write_archive(archive(), zip, entries);
  ASSERT_TRUE(unpack_agent_bundle(root(), Slot::kA, "P", archive(), "B"));
  const fs::path ui = root() / "slot-a" / "ui";
  EXPECT_EQ(listing(ui), want);
  for (const Case& c : cases) {
    const char* dest = zip ? c.zip_dest : c.tar_dest;
    if (dest != nullptr && c.kind == Entry::kFile) {
      EXPECT_EQ(text_of(ui / dest), c.name) << c.name;
    }
  }
  // The first path is where "ui/../f.txt" would land if its ".." were followed, the last where
  // "/ui/j.txt" would if taken as absolute.
  for (const fs::path& outside :
       {root() / "slot-a" / "f.txt", root() / "f.txt", fs::path("/ui/j.txt")}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

// A file the system cannot create is reported with the system's own reason.
TEST_P(AgentArchiveTest, AFileThatCannotBeCreatedNamesTheSystemsReason) {
  // The folder entry comes first, so the file entry of the same name meets an existing folder and
  // cannot be created. In the other order the folder would be what fails.
  write_archive(archive(), GetParam(),
                {{"tarnbeck-agent", "P"}, {"ui/page/", "", Entry::kDir}, {"ui/page", "x"}});
  Result<void> r = unpack_agent_bundle(root(), Slot::kA, "P", archive(), "B");
  ASSERT_FALSE(r);
  // Compared in full: the failure comes from creating the file, not from the archive, so the text
  // holds the path and the system's reason and nothing from libarchive.
  EXPECT_EQ(r.error().to_string(),
            "create " + (root() / "slot-a" / "ui" / "page").string() + ": Is a directory");
}

// The suffix makes the runs tell their kind, as in
// Kinds/AgentArchiveTest.WithoutUiOrProgram/TarGz.
INSTANTIATE_TEST_SUITE_P(Kinds, AgentArchiveTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Zip" : "TarGz"; });

TEST(AgentArchiveKindTest, MagicAndBackslashNames) {
  testkit::TempDir dir;
  const fs::path small = dir.path() / "small";
  // Three bytes, one short of a signature: the read reaches the end of the file and reports an
  // error instead of answering "not a ZIP".
  ASSERT_TRUE(platform::write_file_atomically(small, "PK\3"));
  Result<bool> r = is_zip_archive(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("read archive magic ")) << r.error().message;
  // Without a star this tests for an error; the checks below use the star to test the answer
  // itself, since a successful "false" still counts as a success.
  EXPECT_FALSE(is_zip_archive(dir.path() / "missing"));
  // Just the signature is looked at, so the invalid remainder does not matter.
  ASSERT_TRUE(platform::write_file_atomically(small, "PK\5\6rest"));
  EXPECT_TRUE(*is_zip_archive(small));
  ASSERT_TRUE(platform::write_file_atomically(small, "\x1f\x8b\x08\x08"));
  EXPECT_FALSE(*is_zip_archive(small));

  const fs::path zip = dir.path() / "w.zip";
  // The back-slash is turned into "/" before the "ui/" prefix is compared, so this entry counts as
  // one below "ui".
  write_archive(zip, true, {{"ui\\index.html", "win"}, {"tarnbeck-agent", "P"}});
  ASSERT_TRUE(unpack_agent_bundle(dir.path() / "bin", Slot::kA, "P", zip, "B"));
  EXPECT_EQ(text_of(dir.path() / "bin" / "slot-a" / "ui" / "index.html"), "win");
}

// Archives that are valid of their kind's neighbour but not of the form read here: a ZIP whose
// central directory is cut off (its local entries still all there), a tar not compressed or
// compressed twice. Each fails as a whole, from a file and from memory, with the failure's
// text outermost and the reader's reason under it.
TEST(AgentArchiveKindTest, OtherFormsFailAsAWhole) {
  testkit::TempDir dir;
  const fs::path zip = dir.path() / "whole.zip";
  write_archive(zip, true, {{"tarnbeck-agent", "P"}, {"ui/index.html", "x"}});
  const std::string whole_zip = platform::read_file(zip).value();
  struct Case {
    const char* what;
    std::string bytes;
    std::string file_outer;  // before ": " for the file; {path} stands for it
    const char* memory_outer;
  };
  // The first cut falls just before the first central directory record, the second takes 10 bytes
  // off the 22-byte end record. Both still begin with a local entry, so neither is mistaken for an
  // empty ZIP.
  std::vector<Case> cases = {
      {"ZIP without its directory", whole_zip.substr(0, whole_zip.find("PK\1\2")),
       "Failed to read zip archive", "Failed to read zip archive"},
      {"ZIP cut short at its end", whole_zip.substr(0, whole_zip.size() - 10),
       "Failed to read zip archive", "Failed to read zip archive"},
  };
  // One gzip layer gives two filters, gzip and the raw input. With 0 layers the outermost filter
  // is not gzip; with 2 the count is 3. Both are refused although libarchive can read the tar
  // itself.
  for (int layers : {0, 2}) {
    const fs::path tar = dir.path() / "t.tar";
    write_archive(tar, false, {{"tarnbeck-agent", "P"}, {"ui/index.html", "x"}}, layers);
    cases.push_back({layers == 0 ? "tar not compressed" : "tar compressed twice",
                     platform::read_file(tar).value(), "open archive {path}",
                     "Failed to read tar archive"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / "archive";
    ASSERT_TRUE(platform::write_file_atomically(path, c.bytes));
    std::string outer = c.file_outer;
    // Only the tar cases carry the placeholder; the ZIP text names no path and stays as it is.
    if (auto at = outer.find("{path}"); at != std::string::npos)
      outer.replace(at, 6, path.string());
    Result<std::string> program = extract_agent_from_archive(path);
    ASSERT_FALSE(program);
    // Compared only up to the ": ", as what follows is the reader's own reason and differs from
    // case to case.
    EXPECT_TRUE(program.error().to_string().starts_with(outer + ": "))
        << program.error().to_string();
    const fs::path dest = dir.path() / "out";
    ASSERT_TRUE(platform::ensure_directory(dest, 0700));
    Result<void> r = unpack_archive_bytes(c.bytes, dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(std::string(c.memory_outer) + ": "))
        << r.error().to_string();
    // The form is checked while opening, before the first entry is read, so a refused archive
    // leaves nothing behind.
    EXPECT_TRUE(listing(dest).empty());
    fs::remove_all(dest);
  }
}

// A ZIP of no entries at all is a ZIP: no program in it, and a slot filled from it has no web
// interface.
TEST(AgentArchiveKindTest, AZipOfNoEntries) {
  // The directory reader cannot open such a ZIP, so it is recognised by its end record alone and
  // opened again with the streaming reader, which reports the end at once.
  testkit::TempDir dir;
  const fs::path zip = dir.path() / "empty.zip";
  write_archive(zip, true, {});
  Result<std::string> program = extract_agent_from_archive(zip);
  ASSERT_FALSE(program);
  // Reading succeeds and finds nothing, hence "not found" and not "Failed to read zip archive".
  EXPECT_EQ(program.error().message, "No tarnbeck-agent binary found in archive");
  const fs::path root = dir.path() / "bin";
  // Created beforehand to show that an empty archive still clears the old folder.
  ASSERT_TRUE(platform::ensure_directory(root / "slot-a" / "ui"));
  ASSERT_TRUE(unpack_agent_bundle(root, Slot::kA, "P", zip, "B"));
  EXPECT_FALSE(fs::exists(root / "slot-a" / "ui"));
  // Unpacking no entries from memory is a success too, not an error.
  EXPECT_TRUE(unpack_archive_bytes(platform::read_file(zip).value(), dir.path()));
}

// The kind test names the system's own reason when the file cannot be opened or read.
TEST(AgentArchiveKindTest, KindErrorsNameTheSystemsReason) {
  testkit::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  Result<bool> r = is_zip_archive(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "open archive " + missing.string() + ": No such file or directory");
  // A folder can be opened for reading but not read, so the failure moves from the open step to
  // the magic step and the message changes with it.
  r = is_zip_archive(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "read archive magic " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace tarnbeck::updater
