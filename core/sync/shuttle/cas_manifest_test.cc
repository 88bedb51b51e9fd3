/*
 * Pins down the behaviour of CAS manifests: their JSON text, the validation rules, the
 * fingerprint, normalisation, and the folder walk that builds them. Most tests start from one
 * valid manifest, change a single thing and look at the outcome, so a failure points at one rule.
 * The later tests work on real folders in a temporary directory and check which files are taken
 * over from a base manifest, which are left to be chunked, and how entries that cannot be read
 * make the walk fail. Error texts are compared as well as outcomes, so rewording a message breaks
 * tests here.
 */
#include "core/sync/shuttle/cas_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

// Gives an id of the length the validator wants. The character matters: lower-case hex letters and
// digits pass, while 'A' is refused, which the upper-case case relies on.
std::string id(char c) { return std::string(64, c); }

// The file size is the sum of the given sizes, so a caller passing chunks without sizes gets size
// 0 and must set it afterwards. The sum is unsigned and may wrap: {~0, 2} gives 1.
CasFile file_of(std::vector<std::string> chunks, std::vector<std::uint64_t> sizes) {
  CasFile f;
  for (auto s : sizes) f.size += s;
  f.mtime_ms = 1'700'000'000'123;
  f.chunks = std::move(chunks);
  f.chunk_sizes = std::move(sizes);
  return f;
}

CasFile dir_entry() {
  CasFile d;
  d.is_dir = true;
  return d;
}

// A valid starting point for the edits below. The pack holds chunk a at bytes 0 to 99 and chunk c
// at 100 to 149, leaving 150 to 199 free so that a test can add a slice without causing an
// overlap. Chunk b is in no pack, which is allowed.
CasManifest base_manifest() {
  CasManifest m;
  m.endpoint_id = "e1";
  m.version = 7;
  m.files["docs/"] = dir_entry();
  m.files["docs/a.txt"] = file_of({id('a'), id('b')}, {10, 20});
  m.files["docs/b.txt"] = file_of({id('c')}, {5});
  // One flag for the one chunk of this file; docs/a.txt carries no flags at all, so both forms go
  // through each test that uses this manifest.
  m.files["docs/b.txt"].chunk_zstd = {true};
  m.files["empty"] = file_of({}, {});
  m.packs[id('1')].size = 200;
  m.packs[id('1')].chunks[id('a')] = {0, 100};
  m.packs[id('1')].chunks[id('c')] = {100, 50};
  // Packs are refused under schema 1, so the manifest needs this to be valid.
  m.schema_version = 2;
  return m;
}

TEST(CasManifestTest, SerialiseParseSerialiseIsByteIdentical) {
  CasManifest m = base_manifest();
  // Texts with escapes, a slash and non-ASCII characters.
  m.files["q\"\x01\t\n/\xc3\xa9.txt"] = file_of({id('d')}, {3});
  auto text = serialize_cas_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("q\"\u0001\t\n/é.txt")"), std::string::npos) << *text;
  // Proves compact output; this works only because no path or id in the manifest contains a space.
  EXPECT_EQ(text->find(' '), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // also fixes the order of the leading keys.
  EXPECT_EQ(text->rfind(R"({"schema_version":2,"endpoint_id":"e1","version":7,"files":{)", 0), 0u);
  auto parsed = parse_cas_manifest(*text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, m);
  auto again = serialize_cas_manifest(*parsed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  // Empty lists and no packs: keys left out, chunks and is_dir always written.
  CasManifest bare;
  // Schema, version and mode are left untouched, so the expected text also pins their defaults: 1,
  // 0 and 420.
  bare.endpoint_id = "e1";
  bare.files["x"] = file_of({}, {});
  EXPECT_EQ(*serialize_cas_manifest(bare),
            R"({"schema_version":1,"endpoint_id":"e1","version":0,"files":{"x":{"size":0,)"
            R"("mtime_ms":1700000000123,"mode":420,"is_dir":false,"chunks":[]}}})");
}

// The reader ignores unknown keys and accepts arrays holding the fields in order, but refuses
// missing or repeated fields and a schema above those it knows.
TEST(CasManifestTest, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"schema_version":1,"endpoint_id":"e","version":1,"files":{}})", ""},
      {R"({"schema_version":1,"endpoint_id":"e","version":1,"files":{},"extra":[1]})", ""},
      {R"([2,"e",1,{"a":[3,0,420,false,[]]}])", ""},
      {R"({"schema_version":1,"endpoint_id":"e","files":{}})", "missing field `version`"},
      {R"({"schema_version":1,"schema_version":1,"endpoint_id":"e","version":1,"files":{}})",
       "duplicate field `schema_version`"},
      {R"({"schema_version":3,"endpoint_id":"e","version":1,"files":{}})",
       "unsupported manifest schema 3"},
      {R"({"schema_version":1,"endpoint_id":"e","version":1,"files":{"a":{"size":0,"mtime_ms":0,"chunks":[]}}})",
       "missing field `mode`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cas_manifest(c.text);
    // Goes through string_view because comparing two char pointers would compare addresses, not
    // text.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      // Looks for the message anywhere in the error, as the parser may put context around it.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  auto bad = parse_cas_manifest("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("deserialize CasManifest: ", 0), 0u);
}

TEST(CasManifestTest, ValidationTable) {
  using Edit = void (*)(CasManifest&);
  // Each edit is applied to a fresh base manifest and the whole error text must match. Where an
  // edit breaks two rules at once, the expected text also fixes which check speaks first.
  struct Case {
    const char* name;
    Edit edit;
    // A std::string, since one expected message contains a NUL: 23 characters of prefix plus the 3
    // of the path give the length 26 passed there. A char pointer would stop at the NUL.
    std::string error;  // empty: valid
  };
  // Used only in the expected texts. The edits are plain function pointers, so their lambdas
  // cannot capture these and build their ids again.
  const std::string A = id('a'), C = id('c'), P = id('1');
  const Case cases[] = {
      {"no entries",
       [](CasManifest& m) {
         m.files.clear();
         // With no files left, the slices of the base pack would be unreferenced and fail
         // validation, so the packs go too.
         m.packs.clear();
         m.schema_version = 1;
       },
       ""},
      {"empty endpoint",
       [](CasManifest& m) {
         m.files.clear();
         m.packs.clear();
         m.endpoint_id.clear();
       },
       "manifest endpoint_id is empty"},
      {"dot inside", [](CasManifest& m) { m.files["a/./b"] = file_of({}, {}); }, ""},
      {"double slash", [](CasManifest& m) { m.files["a//b"] = file_of({}, {}); }, ""},
      {"leading dot", [](CasManifest& m) { m.files["./a"] = file_of({}, {}); },
       "invalid manifest path: ./a"},
      {"root", [](CasManifest& m) { m.files["/a"] = file_of({}, {}); },
       "invalid manifest path: /a"},
      {"drive", [](CasManifest& m) { m.files["C:/a"] = file_of({}, {}); },
       "invalid manifest path: C:/a"},
      {"drive relative", [](CasManifest& m) { m.files["C:a"] = file_of({}, {}); },
       "invalid manifest path: C:a"},
      {"parent", [](CasManifest& m) { m.files["a/../b"] = file_of({}, {}); },
       "invalid manifest path: a/../b"},
      {"backslash", [](CasManifest& m) { m.files["a\\b"] = file_of({}, {}); },
       "invalid manifest path: a\\b"},
      {"nul", [](CasManifest& m) { m.files[std::string("a\0b", 3)] = file_of({}, {}); },
       std::string("invalid manifest path: a\0b", 26)},
      {"empty path", [](CasManifest& m) { m.files[""] = file_of({}, {}); },
       "invalid manifest path: empty"},
      {"only slashes", [](CasManifest& m) { m.files["//"] = dir_entry(); },
       "invalid manifest path: //"},
      {"file with slash", [](CasManifest& m) { m.files["zz/"] = file_of({}, {}); },
       "file manifest entry zz/ must not end with slash"},
      {"dir without slash", [](CasManifest& m) { m.files["zz"] = dir_entry(); },
       "directory manifest path must end with slash: zz"},
      {"dir with chunks",
       [](CasManifest& m) {
         m.files["zz/"] = dir_entry();
         m.files["zz/"].chunks = {id('a')};
       },
       "directory manifest entry zz/ must not contain chunks"},
      {"dir with sizes",
       [](CasManifest& m) {
         m.files["zz/"] = dir_entry();
         m.files["zz/"].chunk_sizes = {1};
       },
       "directory manifest entry zz/ must not contain chunk sizes"},
      {"dir with flags",
       [](CasManifest& m) {
         m.files["zz/"] = dir_entry();
         m.files["zz/"].chunk_zstd = {true};
       },
       "directory manifest entry zz/ must not contain chunk encodings"},
      {"sizes unknown",
       [](CasManifest& m) {
         // Chunks without sizes are legal: there is then nothing to add up, and the size of 9 set
         // below is accepted as it is.
         m.files["zz"] = file_of({id('e'), id('f')}, {});
         m.files["zz"].size = 9;
       },
       ""},
      {"upper-case hash",
       [](CasManifest& m) { m.files["zz"] = file_of({std::string(64, 'A')}, {}); },
       "invalid chunk hash for zz: invalid chunk hash: " + std::string(64, 'A')},
      {"flag count",
       [](CasManifest& m) {
         m.files["zz"] = file_of({id('e')}, {1});
         m.files["zz"].chunk_zstd = {true, false};
       },
       "file manifest entry zz has 1 chunks but 2 chunk encodings"},
      {"size count",
       [](CasManifest& m) {
         m.files["zz"] = file_of({id('e')}, {1, 2});
       },
       "file manifest entry zz has 1 chunks but 2 chunk sizes"},
      {"zero size",
       [](CasManifest& m) {
         // The total of 10 agrees with the file size, so only the zero entry can be at fault.
         m.files["zz"] = file_of({id('e'), id('f')}, {0, 10});
       },
       "file manifest entry zz contains an empty chunk size"},
      {"overflow",
       [](CasManifest& m) {
         // The total wraps to 1, and so does the size computed by file_of, so a plain sum would
         // find them equal. The first size is also far above the chunk limit, yet the overflow
         // must be reported first.
         m.files["zz"] = file_of({id('e'), id('f')}, {~0ull, 2});
       },
       "chunk size total overflow"},
      {"sum differs",
       [](CasManifest& m) {
         // The sizes add up to 4, then the next line moves the file size to 5 so that the two
         // disagree.
         m.files["zz"] = file_of({id('e')}, {4});
         m.files["zz"].size = 5;
       },
       "file manifest entry zz chunk sizes total 4 but file size is 5"},
      {"largest chunk", [](CasManifest& m) { m.files["zz"] = file_of({id('e')}, {16'777'216}); },
       ""},
      {"chunk beyond the chunker's longest",
       [](CasManifest& m) {
         // The second size is one byte above the limit and the first is harmless, so the check has
         // to look beyond the first chunk.
         m.files["zz"] = file_of({id('e'), id('f')}, {5, 16'777'217});
       },
       "file manifest entry zz has a chunk size 16777217 above the 16777216 byte limit"},
      {"one 64 GiB chunk",
       [](CasManifest& m) { m.files["zz"] = file_of({id('e')}, {64ull << 30}); },
       "file manifest entry zz has a chunk size 68719476736 above the 16777216 byte limit"},
      {"conflicting sizes",
       [](CasManifest& m) {
         // Each file is consistent by itself; the clash shows only when sizes of the same chunk
         // are compared across files.
         m.files["z1"] = file_of({id('e')}, {10});
         m.files["z2"] = file_of({id('e')}, {11});
       },
       "chunk " + id('e') + " has conflicting plaintext sizes 10 and 11"},
      {"schema 1 with pack", [](CasManifest& m) { m.schema_version = 1; },
       "manifest schema 1 must not contain micro-packs"},
      {"schema 2 without packs", [](CasManifest& m) { m.packs.clear(); }, ""},
      {"bad pack id",
       [](CasManifest& m) {
         m.packs["xyz"] = m.packs[id('1')];
         // The original has to go, otherwise the same chunks would sit in two packs, which is an
         // error of its own.
         m.packs.erase(id('1'));
       },
       "invalid pack id: invalid chunk hash: xyz"},
      {"empty pack", [](CasManifest& m) { m.packs[id('1')].size = 0; },
       "micro-pack " + P + " is empty"},
      {"largest pack", [](CasManifest& m) { m.packs[id('1')].size = 33'554'432; }, ""},
      {"pack too large", [](CasManifest& m) { m.packs[id('1')].size = 33'554'433; },
       "micro-pack " + P + " exceeds 32 MiB"},
      {"pack without chunks", [](CasManifest& m) { m.packs[id('1')].chunks.clear(); },
       "micro-pack " + P + " has no chunks"},
      {"bad slice id",
       [](CasManifest& m) {
         // The slice lies in the free bytes of the pack. No file names "q" either, but the
         // malformed id is reported before the missing reference.
         m.packs[id('1')].chunks["q"] = {150, 1};
       },
       "invalid chunk hash in micro-pack " + P + ": invalid chunk hash: q"},
      {"unreferenced",
       [](CasManifest& m) {
         // A well-formed id on free bytes, so the missing reference is the only fault.
         m.packs[id('1')].chunks[id('9')] = {150, 1};
       },
       "micro-pack " + P + " contains unreferenced chunk " + id('9')},
      {"two packs", [](CasManifest& m) { m.packs[id('2')] = m.packs[id('1')]; },
       "chunk " + A + " appears in more than one micro-pack"},
      {"empty slice",
       [](CasManifest& m) {
         m.packs[id('1')].chunks[id('c')] = {100, 0};
       },
       "micro-pack slice " + C + " is empty"},
      {"slice overflow",
       [](CasManifest& m) {
         // Offset plus length wraps to 1, which would seem to lie inside the pack if the addition
         // were not checked.
         m.packs[id('1')].chunks[id('c')] = {~0ull, 2};
       },
       "micro-pack slice range overflow"},
      {"slice outside",
       [](CasManifest& m) {
         // The slice would end at 201 in a pack of 200 bytes.
         m.packs[id('1')].chunks[id('c')] = {100, 101};
       },
       "micro-pack slice " + C + " exceeds pack " + P},
      {"touching slices",
       [](CasManifest& m) {
         // Chunk c starts at 100, where a ends, and stops at 200, the pack's size; both limits are
         // still allowed.
         m.packs[id('1')].chunks[id('c')] = {100, 100};
       },
       ""},
      {"overlapping slices",
       [](CasManifest& m) {
         // Byte 99 is the last one of chunk a, so a single shared byte is enough to be refused.
         m.packs[id('1')].chunks[id('c')] = {99, 1};
       },
       "micro-pack " + P + " has overlapping chunks " + A + " and " + C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit can leak into the next one.
    CasManifest m = base_manifest();
    c.edit(m);
    auto r = validate_cas_manifest(m);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Folder-view files are removed while parsing, whatever the letter case of desktop.ini. Removal
// has a knock-on effect: slices used only by those files go, then packs left without slices, then
// schema 2.
TEST(CasManifestTest, ParsingDropsFolderViewFilesAndTheirPacks) {
  CasManifest m = base_manifest();
  m.files["docs/desktop.ini"] = file_of({id('d')}, {4});
  m.files["docs/DESKTOP.INI"] = file_of({}, {});
  m.files["Icon\r"] = file_of({}, {});
  // The base pack would survive, as docs files still use its chunks, and would hide whether the
  // new pack was dropped.
  m.packs.clear();
  m.packs[id('2')].size = 10;
  // Chunk d is named by docs/desktop.ini alone, so the pack loses its only slice when that file is
  // removed.
  m.packs[id('2')].chunks[id('d')] = {0, 10};
  auto parsed = parse_cas_manifest(*serialize_cas_manifest(m));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_FALSE(parsed->files.contains("docs/desktop.ini"));
  EXPECT_FALSE(parsed->files.contains("docs/DESKTOP.INI"));
  EXPECT_FALSE(parsed->files.contains("Icon\r"));
  EXPECT_TRUE(parsed->packs.empty());
  EXPECT_EQ(parsed->schema_version, 1u);
}

// The fingerprint stays the same when only the version or the compression flags differ; each other
// change listed here must alter it.
TEST(CasManifestTest, FingerprintIgnoresVersionAndCompressionOnly) {
  const CasManifest m = base_manifest();
  const std::string fp = cas_manifest_fingerprint(m);
  EXPECT_EQ(fp.size(), 64u);
  CasManifest same = m;
  same.version = 99;
  same.files["docs/b.txt"].chunk_zstd.clear();
  EXPECT_EQ(cas_manifest_fingerprint(same), fp);
  using Edit = void (*)(CasManifest&);
  const Edit changes[] = {
      [](CasManifest& x) {
        // Size and chunk size move together, so the changed manifest still adds up.
        x.files["docs/b.txt"].size = 6;
        x.files["docs/b.txt"].chunk_sizes = {6};
      },
      [](CasManifest& x) { x.files["docs/b.txt"].mtime_ms += 1; },
      [](CasManifest& x) { x.files["docs/b.txt"].chunks = {id('e')}; },
      [](CasManifest& x) { x.packs[id('1')].size = 201; },
      [](CasManifest& x) { x.endpoint_id = "e2"; },
  };
  for (auto edit : changes) {
    // Copied from the untouched original each time, so every edit is measured alone against the
    // same fingerprint.
    CasManifest x = m;
    edit(x);
    EXPECT_NE(cas_manifest_fingerprint(x), fp);
  }
}

TEST(CasManifestTest, NormaliseDropsUnreferencedSlicesAndEmptyPacks) {
  CasManifest m = base_manifest();
  // Leaves chunk a without a user while docs/b.txt still needs c, so the pack keeps one slice of
  // two and schema 2 stays.
  m.files.erase("docs/a.txt");
  normalize_cas_manifest(m);
  ASSERT_EQ(m.packs.size(), 1u);
  EXPECT_EQ(m.packs[id('1')].chunks.size(), 1u);
  EXPECT_EQ(m.schema_version, 2u);
  // Now c loses its last user too: the pack becomes empty, is removed, and the schema falls back
  // to 1.
  m.files.erase("docs/b.txt");
  normalize_cas_manifest(m);
  EXPECT_TRUE(m.packs.empty());
  EXPECT_EQ(m.schema_version, 1u);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. Callers
// set modification times right after, and a later flush would overwrite them.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(CasManifestTest, BuildReusesOnlyUnchangedSubSecondFilesFromTheBase) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root/sub");
  write(dir / "root/sub/a.txt", "hello");
  write(dir / "root/b.txt", "");
  fs::last_write_time(dir / "root/b.txt",
                      fs::file_time_type(std::chrono::milliseconds(1'700'000'000'123)));
  write(dir / "root/whole.txt", "whole");
  // A time on a whole second. The size will match the base, but without a sub-second part the
  // match is not enough and the file must be chunked again.
  fs::last_write_time(dir / "root/whole.txt",
                      fs::file_time_type(std::chrono::seconds(1'700'000'000)));
  auto built = build_cas_manifest(dir / "root", "e1", 3, kDefaultChunking, nullptr);
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(validate_cas_manifest(*built));
  EXPECT_TRUE(built->files.at("sub/").is_dir);
  EXPECT_EQ(
      built->files.at("sub/a.txt").chunks,
      std::vector<std::string>{"ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f"});
  // An empty file is complete without chunks, so it never needs chunking.
  EXPECT_TRUE(built->files.at("b.txt").chunks.empty());
  EXPECT_EQ(built->version, 3u);

  // A base whose entries lie about the content: reused only where size and sub-second time match.
  CasManifest base = *built;
  // Made-up ids that hashing the content would not give. Seeing one in the plan proves the entry
  // was copied from the base, not computed.
  base.files["sub/a.txt"].chunks = {id('a')};
  base.files["whole.txt"].chunks = {id('b')};
  auto plan = collect_shuttle_entries(dir / "root", "e1", 4, &base);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->manifest.files.at("sub/a.txt").chunks, std::vector<std::string>{id('a')});
  // A file that still needs chunking is kept out of the manifest and listed in to_chunk, so the
  // two together make up the share.
  EXPECT_FALSE(plan->manifest.files.contains("whole.txt"));
  ASSERT_EQ(plan->to_chunk.size(), 1u);
  EXPECT_EQ(plan->to_chunk[0].rel_path, "whole.txt");
}

TEST(CasManifestTest, BuildFailsOnAnUnreadableEntryRatherThanLeavingItOut) {
  testkit::TempDir dir;
  // A share that cannot be walked at all.
  auto missing = collect_shuttle_entries(dir / "gone", "e1", 1, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("walk share: "))
      << missing.error().to_string();

  // One folder more than the error text names, so that the count and the list of names can be told
  // apart.
  const std::vector<std::string> folders = {"a", "b", "c", "d"};
  for (const auto& f : folders) {
    fs::create_directories(dir / "root" / f);
    write(dir / "root" / f / "x", "x");
    // Permissions go last, because the file inside could not be written afterwards.
    fs::permissions(dir / "root" / f, fs::perms::none);
  }
  auto plan = collect_shuttle_entries(dir / "root", "e1", 1, nullptr);
  // Restored before any check can end the test, so the temporary folder can be removed in each
  // outcome.
  for (const auto& f : folders) fs::permissions(dir / "root" / f, fs::perms::owner_all);
  if (plan) GTEST_SKIP() << "running with access to every folder (root)";
  // Four errors counted, the first three named.
  const std::string text = plan.error().to_string();
  EXPECT_TRUE(text.starts_with("share walk incomplete (4 error(s)): ")) << text;
  // Three named errors are joined by two separators. The search resumes two characters on, past
  // the separator just found.
  std::size_t separators = 0;
  for (std::size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 2)) {
    ++separators;
  }
  EXPECT_EQ(separators, 2u) << text;
}

// A source read for an account plans nothing while it holds what that account could not read:
// the plan fails naming each such file and folder, never leaving them out of the manifest.
TEST(PlanCasManifest, ASourceReadForAnAccountPlansOnlyWhatItCouldRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  testkit::TempDir dir;
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(dir / "root"));
  const auto op =
      std::make_shared<const platform::AccountAccess>(platform::AccountAccess{4242, {4343}});
  // Sorted, so the comparisons do not depend on the order in which the walk meets the files.
  auto planned = [](const ShuttleEntries& plan) {
    std::vector<std::string> out;
    for (const PendingFile& f : plan.to_chunk) out.push_back(f.rel_path);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto plan = collect_shuttle_entries(dir / "root", "e1", 1, nullptr, op);
  ASSERT_FALSE(plan);
  const std::string text = plan.error().message;
  // Two errors for three files: the file inside 'inner' is not counted itself, as the folder in
  // front of it is already refused.
  EXPECT_TRUE(text.starts_with("share walk incomplete (2 error(s)): ")) << text;
  EXPECT_NE(text.find("read file 'their.key': Not readable by the operator's account"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("read directory 'inner': Not readable by the operator's account"),
            std::string::npos)
      << text;
  // The same account on a tree it can read must succeed, which shows that the failure above comes
  // from the entries and not from passing an account.
  fs::create_directories(dir / "open");
  write(dir / "open" / "a.txt", "a");
  auto whole = collect_shuttle_entries(dir / "open", "e1", 1, nullptr, op);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(planned(*whole), std::vector<std::string>{"a.txt"});
  // Without an account the walk uses the rights of the process, here root, so the very tree that
  // failed above is planned in full.
  auto all = collect_shuttle_entries(dir / "root", "e1", 1, nullptr);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(planned(*all), (std::vector<std::string>{"inner/secret", "open.txt", "their.key"}));
}

}  // namespace
}  // namespace tarnbeck::shuttle
