/*
 * Checks the sharelink package code from path rules to finished archive bytes. The PackageZipTest
 * cases collect streamed parts into one string and read header fields at fixed offsets, comparing
 * them with the sizes package_zip_size computes. The PackageScanTest cases build small trees and
 * compare the sorted entries, limits and error texts. The SourceCheckTest cases change a tree
 * after it was set up or scanned, to see that opening, streaming and verifying notice it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/sharelink/package_scan.h"
#include "core/sharelink/source_check.h"
#include "core/sharelink/zip_layout.h"
#include "core/sharelink/zip_stream.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders and truncates an existing file, which the size-change tests use
// to rewrite a source after its scan.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 50 4B 03 04 gives 0x04034B50. The cast keeps a signed char
  // such as 0xA6 from being sign-extended over the other bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                    (static_cast<std::uint8_t>(s[at + 1]) << 8));
}
std::uint64_t le64(const std::string& s, std::size_t at) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return le32(s, at) | (static_cast<std::uint64_t>(le32(s, at + 4)) << 32);
}

// What one streaming run delivered: the parts as sent and the same bytes joined. After a failed
// run, result keeps its default value.
struct Streamed {
  std::vector<SharePart> parts;
  std::string whole;
  ZipStreamResult result;
};

Streamed stream(const std::vector<PackageEntry>& entries, std::uint64_t part_size, bool large) {
  Streamed out;
  PartSender sender = [&out](SharePart part) -> std::optional<UploadError> {
    // The bytes are appended before the part is moved away.
    out.whole += part.bytes;
    out.parts.push_back(std::move(part));
    return std::nullopt;
  };
  auto result = stream_zip_to_channel(entries, 0, 0, part_size, large, sender, {});
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (result) out.result = *result;
  return out;
}

// Sets no root or source path, so these entries suit the pure size calculations but not streaming.
PackageEntry file_entry_package_zip(std::string path, std::uint64_t size) {
  PackageEntry e;
  e.path = std::move(path);
  e.size = size;
  return e;
}
PackageEntry dir_entry_package_zip(std::string path) {
  PackageEntry e;
  e.kind = PackageEntry::Kind::kDirectory;
  e.path = std::move(path);
  return e;
}

TEST(PackageZipTest, EmptyArchiveIsTheBareEndRecord) {
  // The part size equals the archive size, so the end record fills one part exactly and no second
  // one follows.
  Streamed s = stream({}, 22, false);
  // The count constructor is needed for the zeros, because a literal converted from a char pointer
  // would end at the first NUL.
  const std::string want = std::string("PK\x05\x06") + std::string(18, '\0');
  EXPECT_EQ(s.whole, want);
  ASSERT_EQ(s.parts.size(), 1u);
  EXPECT_EQ(s.parts[0].part_number, 1u);
  EXPECT_EQ(s.result.archive_size, 22u);
}

TEST(PackageZipTest, OneSmallFileHasTheClassicLayoutAndCutsIntoParts) {
  testkit::TempDir tmp;
  write_file(tmp / "d/a.txt", "hello");
  auto scan = scan_package_folder_default(tmp / "d");
  ASSERT_TRUE(scan);
  // Local header 30 + 5, data 5, descriptor 16, central header 46 + 5 and end record 22 add up to
  // 129.
  EXPECT_EQ(scan->archive_size, 129u);

  Streamed s = stream(scan->entries, 10, false);
  const std::string& z = s.whole;
  ASSERT_EQ(z.size(), 129u);
  // Local header.
  EXPECT_EQ(le32(z, 0), 0x04034B50u);
  EXPECT_EQ(le16(z, 4), 20);
  EXPECT_EQ(le16(z, 6), 0x0808);
  EXPECT_EQ(le16(z, 26), 5);
  EXPECT_EQ(z.substr(30, 5), "a.txt");
  EXPECT_EQ(z.substr(35, 5), "hello");
  // Descriptor.
  EXPECT_EQ(le32(z, 40), 0x08074B50u);
  EXPECT_EQ(le32(z, 44), 0x3610A686u);  // CRC-32 of "hello"
  EXPECT_EQ(le32(z, 48), 5u);
  EXPECT_EQ(le32(z, 52), 5u);
  // Central header at 56.
  EXPECT_EQ(le32(z, 56), 0x02014B50u);
  // Within a central header the CRC lies at 16, the compressed size at 20, the local header's
  // offset at 42 and the name at 46.
  EXPECT_EQ(le32(z, 56 + 16), 0x3610A686u);
  EXPECT_EQ(le32(z, 56 + 20), 5u);
  EXPECT_EQ(le32(z, 56 + 42), 0u);
  EXPECT_EQ(z.substr(56 + 46, 5), "a.txt");
  // End record at 107.
  EXPECT_EQ(le32(z, 107), 0x06054B50u);
  EXPECT_EQ(le16(z, 107 + 8), 1);
  // The directory is 46 + 5 = 51 bytes long and starts at 56, right after the first entry's
  // descriptor; 56 + 51 = 107 is where this end record begins.
  EXPECT_EQ(le32(z, 107 + 12), 51u);
  EXPECT_EQ(le32(z, 107 + 16), 56u);

  ASSERT_EQ(s.result.index.size(), 1u);
  // The index points at the file's data, not at its header: 30 header bytes and 5 name bytes put
  // it at 35.
  EXPECT_EQ(s.result.index[0], (PackageIndexEntryV1{"a.txt", false, 35, 5, 0x3610A686u}));
  // 129 bytes in parts of 10 make twelve full parts and one of 9.
  ASSERT_EQ(s.parts.size(), 13u);
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    EXPECT_EQ(s.parts[i].part_number, i + 1);
    EXPECT_EQ(s.parts[i].bytes.size(), i + 1 < s.parts.size() ? 10u : 9u);
  }
  EXPECT_EQ(s.result.part_count, 13u);
  // An exact multiple gives no empty last part.
  EXPECT_EQ(stream(scan->entries, 43, false).parts.size(), 3u);
}

// A single empty directory is enough to see the whole large form, because the caller's flag
// selects it and not the size. The name is stored as "e/", so n is 2 and the archive has 230
// bytes.
TEST(PackageZipTest, LargeFormWritesZip64RecordsForEveryEntry) {
  const std::vector<PackageEntry> entries = {dir_entry_package_zip("e")};
  Streamed s = stream(entries, 1 << 20, true);
  const std::string& z = s.whole;
  // local 30+2, descriptor 24, central 74+2, ZIP64 end 56, locator 20, end 22.
  ASSERT_EQ(z.size(), 32u + 24 + 76 + 98);
  EXPECT_EQ(*package_zip_size(entries, true), z.size());
  // Version 4.5 is the one that ZIP64 readers need.
  EXPECT_EQ(le16(z, 4), 45);
  EXPECT_EQ(le32(z, 32), 0x08074B50u);
  EXPECT_EQ(le64(z, 32 + 8), 0u);
  const std::size_t cd = 56;
  EXPECT_EQ(le32(z, cd), 0x02014B50u);
  // All ones in a 32-bit field tells the reader to take the value from the ZIP64 extra field.
  EXPECT_EQ(le32(z, cd + 20), 0xFFFFFFFFu);
  // The extra field has a 4-byte head and 24 bytes of data: two 64-bit sizes and the 64-bit local
  // offset. It begins at cd + 48, after 46 fixed bytes and the 2-byte name.
  EXPECT_EQ(le16(z, cd + 30), 28);
  EXPECT_EQ(le32(z, cd + 42), 0xFFFFFFFFu);
  EXPECT_EQ(le16(z, cd + 48), 0x0001);
  EXPECT_EQ(le16(z, cd + 50), 24);
  const std::size_t end64 = cd + 76;
  EXPECT_EQ(le32(z, end64), 0x06064B50u);
  EXPECT_EQ(le64(z, end64 + 24), 1u);
  EXPECT_EQ(le64(z, end64 + 40), 76u);
  // The ZIP64 end record gives the directory's real size, 76, and its start, 56, which the classic
  // end record below leaves as all ones.
  EXPECT_EQ(le64(z, end64 + 48), cd);
  EXPECT_EQ(le32(z, end64 + 56), 0x07064B50u);
  // The locator follows the 56-byte ZIP64 end record and leads back to it, at offset 132.
  EXPECT_EQ(le64(z, end64 + 56 + 8), end64);
  const std::size_t end = end64 + 76;
  EXPECT_EQ(le32(z, end), 0x06054B50u);
  // The entry count still fits 16 bits, so the classic record holds the true number.
  EXPECT_EQ(le16(z, end + 8), 1);
  EXPECT_EQ(le32(z, end + 12), 0xFFFFFFFFu);
  EXPECT_EQ(le32(z, end + 16), 0xFFFFFFFFu);
  EXPECT_EQ(s.result.index[0], (PackageIndexEntryV1{"e", true, 0, 0, 0}));
}

TEST(PackageZipTest, Crc32CheckValues) {
  const std::pair<std::string, std::uint32_t> rows[] = {{"", 0},
                                                        {"hello", 0x3610A686u},
                                                        {"123456789", 0xCBF43926u},
                                                        {std::string(1000, 'a'), 0x9A38DA03u}};
  for (const auto& [text, want] : rows) {
    Crc32 whole;
    whole.update(text);
    EXPECT_EQ(whole.value(), want) << text.size();
    Crc32 pieces;  // any split gives the same value
    // "123456789" is fed as 7 + 2 bytes and the long text as 143 pieces. The empty text makes no
    // update call, so its row checks the value of a fresh object.
    for (std::size_t at = 0; at < text.size(); at += 7) pieces.update(text.substr(at, 7));
    EXPECT_EQ(pieces.value(), want) << text.size();
  }
}

TEST(PackageZipTest, GeometryRows) {
  auto many = [](std::size_t n) {
    std::vector<PackageEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) entries.push_back(file_entry_package_zip("f", 0));
    return entries;
  };
  // The classic entry count is inclusive: 65535 entries stay classic and one more needs the large
  // form.
  EXPECT_FALSE(*zip_needs_large_form(many(65535)));
  EXPECT_TRUE(*zip_needs_large_form(many(65536)));
  // Per entry the classic overhead is 30 + 16 + 46 = 92 and the large one 30 + 24 + 74 = 128; the
  // one-letter name is written twice, hence the 2.
  EXPECT_EQ(*package_zip_size(many(65535), false), 65535u * (92 + 2) + 22);
  EXPECT_EQ(*package_zip_size(many(65536), true), 65536u * (128 + 2) + 98);

  // 114 + 2n + d at most 4294967295 keeps the classic form.
  EXPECT_FALSE(*zip_needs_large_form({file_entry_package_zip("ab", 4294967295ULL - 118)}));
  EXPECT_TRUE(*zip_needs_large_form({file_entry_package_zip("ab", 4294967295ULL - 117)}));
  EXPECT_TRUE(*zip_needs_large_form({file_entry_package_zip("a", 4294967295ULL)}));
  EXPECT_TRUE(*zip_needs_large_form({file_entry_package_zip("a", 4294967296ULL)}));

  // The directory is stored as "d/", so n is 2: 92 + 4 + 22 = 118.
  EXPECT_EQ(*package_zip_size({dir_entry_package_zip("d")}, false), 118u);
  EXPECT_EQ(*package_zip_size({}, false), 22u);
  EXPECT_TRUE(package_zip_size({file_entry_package_zip(std::string(65535, 'x'), 0)}, false));
  EXPECT_EQ(package_zip_size({file_entry_package_zip(std::string(65536, 'x'), 0)}, false).error(),
            "Package ZIP entry name is 65536 bytes and exceeds the 65535-byte header limit");
  // The trailing "/" counts towards the limit, so a 65535-byte directory name is already one byte
  // too long.
  EXPECT_EQ(package_zip_size({dir_entry_package_zip(std::string(65535, 'x'))}, false).error(),
            "Package ZIP entry name is 65536 bytes and exceeds the 65535-byte header limit");
  // This size leaves room for 50 more bytes in 64 bits, while the rest of the archive needs 116.
  EXPECT_EQ(package_zip_size({file_entry_package_zip("a", ~0ULL - 50)}, false).error(),
            "Package ZIP size overflow");

  EXPECT_EQ(part_count_of(129, 10), 13u);
  EXPECT_EQ(part_count_of(130, 10), 13u);
  EXPECT_EQ(part_count_of(0, 10), 0u);
  EXPECT_EQ(part_count_of(10, 0), 0u);
}

TEST(PackageScanTest, NormalizePackagePathRows) {
  struct Case {
    std::string text;
    std::string want;  // result, or the error text
    bool ok;
  };
  // The table also fixes which rule speaks first: a leading "/" is reported even when the text
  // holds a NUL too. Texts with a NUL are given an explicit length, without which they would be
  // cut there. "C:/x" is refused as a drive path while "C:x" passes as a plain name. An "e"
  // followed by U+0301 comes back as the single character U+00E9.
  const Case cases[] = {
      {"", "Invalid package path: ", false},
      {"/a", "Invalid package path: /a", false},
      {"a/", "Invalid package path: a/", false},
      {"a\\b", "Invalid package path: a\\b", false},
      {"C:/x", "Invalid package path: C:/x", false},
      {"a//b", "Invalid package path component in a//b", false},
      {"./a", "Invalid package path component in ./a", false},
      {"a/..", "Invalid package path component in a/..", false},
      {std::string("a\0b", 3), "Invalid package path: NUL is not allowed", false},
      {std::string("/a\0b", 4), std::string("Invalid package path: /a\0b", 26), false},
      {"C:x", "C:x", true},
      {"a/.b", "a/.b", true},
      {"cafe\xCC\x81/x", "caf\xC3\xA9/x", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    auto got = normalize_package_path(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// Marks directories with a "/", so one list of strings checks both the order and the kind of the
// entries.
std::vector<std::string> paths_of(const PackageScan& scan) {
  std::vector<std::string> out;
  for (const auto& e : scan.entries) out.push_back(e.path + (e.is_dir() ? "/" : ""));
  return out;
}

TEST(PackageScanTest, ScanShapesEntries) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  write_file(root / "a-b", "1");
  write_file(root / "a/b", "22");
  write_file(root / "a0", "333");
  fs::create_directories(root / "x/y");    // only an empty folder inside x
  fs::create_directories(root / "links");  // holds only a link: empty
  fs::create_symlink(root / "a0", root / "links/to-a0");
  fs::create_symlink(tmp.path(), root / "outside");  // never followed
  auto scan = scan_package_folder_default(root);
  ASSERT_TRUE(scan) << scan.error();
  // The order is by the bytes of the whole path: "-" is 0x2D, "/" is 0x2F and "0" is 0x30, so
  // "a/b" falls between "a-b" and "a0". A folder gets an entry of its own only when nothing
  // packable lies in it: "x" is implied by "x/y/", and "links/" counts as empty because links are
  // left out.
  EXPECT_EQ(paths_of(*scan), (std::vector<std::string>{"a-b", "a/b", "a0", "links/", "x/y/"}));
  EXPECT_EQ(scan->file_count, 3u);
  EXPECT_EQ(scan->logical_size, 6u);
  EXPECT_EQ(scan->archive_size, *package_zip_size(scan->entries, false));
  EXPECT_EQ(scan->entries[0].source_path, scan->root / "a-b");

  auto listed = scan_files_for_upload(root);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->files, (std::vector<PackageFile>{{"a-b", 1}, {"a/b", 2}, {"a0", 3}}));

  fs::create_directories(tmp / "only-dirs/e");
  auto dirs = scan_package_folder_default(tmp / "only-dirs");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->archive_size, 118u);
  // Empty folders alone make a valid archive, but they give the file upload nothing to send.
  EXPECT_EQ(scan_files_for_upload(tmp / "only-dirs").error(), "Folder is empty");
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(scan_package_folder_default(tmp / "empty")->archive_size, 22u);
  EXPECT_EQ(scan_files_for_upload(tmp / "empty").error(), "Folder is empty");
  EXPECT_EQ(scan_package_folder_default(tmp / "missing").error(),
            "Not a directory: " + (tmp / "missing").string());
}

TEST(PackageScanTest, NfcCollisionsAndLimits) {
  testkit::TempDir tmp;
  // Decomposed and precomposed names side by side.
  write_file(tmp / "same/cafe\xCC\x81", "1");
  write_file(tmp / "same/caf\xC3\xA9", "2");
  EXPECT_EQ(scan_package_folder_default(tmp / "same").error(),
            "portable package path collision after NFC normalization: caf\xC3\xA9");
  // A decomposed file name beside a precomposed folder holding a file.
  write_file(tmp / "mixed/e\xCC\x81", "1");
  write_file(tmp / "mixed/\xC3\xA9/f", "2");
  EXPECT_EQ(scan_package_folder_default(tmp / "mixed").error(),
            "portable package path collision after NFC normalization: \xC3\xA9");

  for (int i = 0; i < 4; ++i) write_file(tmp / "four" / std::to_string(i), "");
  // The limit is inclusive, so four files pass with a maximum of 4.
  EXPECT_TRUE(scan_package_folder(tmp / "four", 4));
  EXPECT_EQ(scan_package_folder(tmp / "four", 3).error(),
            "Package exceeds the maximum of 3 entries");
  fs::create_directories(tmp / "deep/a/b/c");
  // Only "a/b/c" would become an entry, so the entry limit of 1 holds. The nodes a, a/b and a/b/c
  // are counted separately, and three exceed the 2 allowed for that limit.
  EXPECT_EQ(scan_package_folder(tmp / "deep", 1).error(),
            "Package portable structure exceeds the maximum of 2 nodes");
}

// Each test gets a fresh tree. The root is a subfolder of the temporary directory, so a link can
// lead out of the package and still end at a file the test owns.
class SourceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    write_file(root_ / "sub/f.txt", "payload");
    write_file(tmp_ / "outside.txt", "secret");
  }
  testkit::TempDir tmp_;
  fs::path root_;
};

// The steps build on each other: the same path is replaced again and again, and the error shows
// what was found there. A link leading out of the root is an escape, while one to a file inside
// the root is reported as a symlink.
TEST_F(SourceCheckTest, OpenRefusesLinksMovesAndEscapes) {
  const fs::path file = root_ / "sub/f.txt";
  EXPECT_TRUE(open_source_file_safely(root_, file));

  fs::remove(file);
  fs::create_symlink(tmp_ / "outside.txt", file);
  EXPECT_EQ(open_source_file_safely(root_, file).error(),
            "Source file escaped package root: " + file.string());

  write_file(root_ / "other.txt", "x");
  fs::remove(file);
  fs::create_symlink(root_ / "other.txt", file);
  EXPECT_EQ(open_source_file_safely(root_, file).error(),
            "Source file changed into a symlink: " + file.string());

  fs::remove(file);
  EXPECT_TRUE(open_source_file_safely(root_, file)
                  .error()
                  .starts_with("Source file could not be resolved safely: "));

  // A directory on the way swapped for a link to the outside.
  write_file(tmp_ / "elsewhere/f.txt", "other");
  fs::remove_all(root_ / "sub");
  fs::create_symlink(tmp_ / "elsewhere", root_ / "sub");
  // Here the last component is an ordinary file and the link is its parent folder, so checking the
  // file alone would not notice the move.
  EXPECT_EQ(open_source_file_safely(root_, file).error(),
            "Source file escaped package root: " + file.string());

  fs::create_directories(root_ / "dir");
  EXPECT_EQ(open_source_file_safely(root_, root_ / "dir").error(),
            "Source file changed and is no longer a regular file: " + (root_ / "dir").string());

  EXPECT_TRUE(open_source_file_safely(tmp_ / "gone", file)
                  .error()
                  .starts_with("Source package root could not be resolved: "));
}

// The scan records 10 bytes for z.txt, and the stream must deliver exactly that many, since the
// sizes and offsets were planned from the scan.
TEST_F(SourceCheckTest, StreamFailsWhenAFileChangesSize) {
  write_file(root_ / "z.txt", "0123456789");
  auto scan = scan_package_folder_default(root_);
  ASSERT_TRUE(scan);
  std::vector<SharePart> sent;
  PartSender sender = [&sent](SharePart part) -> std::optional<UploadError> {
    sent.push_back(std::move(part));
    return std::nullopt;
  };
  write_file(root_ / "z.txt", "0123456789AB");
  // The 1 MiB part is larger than the whole archive, so sub/f.txt, which is streamed first, still
  // lies in the open part when z.txt fails.
  auto grew = stream_zip_to_channel(scan->entries, 0, 0, 1 << 20, false, sender, {});
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().message, "File size changed during ZIP: z.txt grew beyond 10 bytes");
  EXPECT_TRUE(sent.empty());  // the open part was never handed over

  // 4 bytes remain of the recorded 10, which gives the 6 missing ones in the message.
  write_file(root_ / "z.txt", "0123");
  auto shrank = stream_zip_to_channel(scan->entries, 0, 0, 1 << 20, false, sender, {});
  ASSERT_FALSE(shrank);
  EXPECT_EQ(shrank.error().message,
            "File size changed during ZIP: z.txt shrank (6 of 10 bytes missing)");
  EXPECT_FALSE(shrank.error().retryable);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SourceCheckTest, StreamReportsProgressAndChannelClosure) {
  auto scan = scan_package_folder_default(root_);
  ASSERT_TRUE(scan);
  std::vector<std::array<std::uint64_t, 4>> calls;
  ShareProgressFn progress = [&calls](std::uint64_t b, std::uint64_t tb, std::uint64_t f,
                                      std::uint64_t tf) {
    calls.push_back({b, tb, f, tf});
  };
  // An empty sender is accepted: the archive is still produced and progress reported, with no part
  // handed on.
  auto ok = stream_zip_to_channel(scan->entries, 7, 1, 8, false, {}, progress);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(calls.empty());
  // The counts cover file contents only: "payload" has 7 bytes, without headers or directory.
  EXPECT_EQ(calls.back(), (std::array<std::uint64_t, 4>{7, 7, 1, 1}));

  PartSender closed = [](SharePart) -> std::optional<UploadError> {
    return retryable_error(std::string(kChannelClosedText));
  };
  auto failed = stream_zip_to_channel(scan->entries, 7, 1, 8, false, closed, {});
  ASSERT_FALSE(failed);
  // The sender's error comes back unchanged, so the caller can tell a closed channel from a
  // failure of the source.
  EXPECT_EQ(failed.error(), retryable_error(std::string(kChannelClosedText)));
}

TEST_F(SourceCheckTest, VerifySourceUnchangedRows) {
  write_file(root_ / "a/b", "12");
  fs::create_directories(root_ / "empty");
  // Written with a backslash and out of scan order on purpose: the check matches by normalized
  // path, not by spelling or position.
  const std::vector<PackageFile> expected = {{"sub\\f.txt", 7}, {"a/b", 2}};
  auto kept = verify_source_unchanged(root_, expected, 9, true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->entries.size(), 3u);  // the empty folder stays

  // With false the result follows the caller's order and drops the empty folder. That folder,
  // stored as "empty/", cost 92 + 2 * 6 = 104 bytes.
  auto ordered = verify_source_unchanged(root_, expected, 9, false);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(paths_of(*ordered), (std::vector<std::string>{"sub/f.txt", "a/b"}));
  EXPECT_LT(ordered->archive_size, kept->archive_size);

  // Both spellings become "a/b"; the duplicate has its own error text, apart from the general one
  // for a changed source.
  EXPECT_EQ(verify_source_unchanged(root_, {{"a/b", 2}, {"a\\b", 2}}, 4, true).error(),
            "Source file changed since folder scan: duplicate normalized path a/b");
  // In turn a file missing from the list, a wrong size and a file that the folder does not have.
  const std::vector<std::vector<PackageFile>> wrong = {
      {{"sub/f.txt", 7}},
      {{"sub/f.txt", 7}, {"a/b", 3}},
      {{"sub/f.txt", 7}, {"a/b", 2}, {"c", 0}},
  };
  for (const auto& list : wrong) {
    EXPECT_EQ(verify_source_unchanged(root_, list, 9, true).error(), kSourceChangedText);
  }
  // The list itself matches, but its sizes add up to 7 + 2 = 9, so a stated total of 10 alone is
  // enough to fail.
  EXPECT_EQ(verify_source_unchanged(root_, expected, 10, true).error(), kSourceChangedText);
}

}  // namespace
}  // namespace tarnbeck::sharelink
