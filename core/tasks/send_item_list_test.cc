/*
 * Checks how the paths a task names become send items, how upload concurrency and chunk size are
 * worked out, and which files a finished move removes. Rules on plain text and numbers run as
 * tables without touching the disk; the rest builds real files in a temporary folder through a
 * shared fixture. The move tests follow the order of a real send: list the items, change the tree,
 * then hand the old list to the clean-up, which compares it with what is there now. Tests that
 * check log lines create the capture before the call whose output they read.
 */
#include "core/tasks/send_item_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream creates only the file itself. The stream is a
// temporary, so it is flushed and closed at the end of the statement, and the next line of a test
// already sees the full size. Writing to an existing path truncates it in place.
void write_file_send_item_list(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Keeps the order of the list, so comparing against the result checks the order of the items as
// well as their names.
std::vector<std::string> names(const std::vector<transfer::SendItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.bundle_path);
  return out;
}

// One set serves the whole table, so the rows depend on each other: each result is taken for the
// rows after it. Reordering or removing a row changes what later rows must give.
TEST(UniqueBundleName, NumbersRepeatsBeforeTheLastDot) {
  std::set<std::string> used;
  // The split is at the last "." of the whole text, folders included: "photos.old/cat" is the stem
  // "photos" and the extension ".old/cat", hence "photos (2).old/cat". In ".env" the only dot
  // comes first, so the number goes at the end. The last row asks for "report (2).pdf", a name
  // that the second row already generated, and so gets a number of its own.
  const std::pair<std::string, std::string> seq[] = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (2).pdf"},
      {"report.pdf", "report (3).pdf"},
      {".env", ".env"},
      {".env", ".env (2)"},
      {"photos.old/cat", "photos.old/cat"},
      {"photos.old/cat", "photos (2).old/cat"},
      {"README", "README"},
      {"README", "README (2)"},
      {"report (2).pdf", "report (2) (2).pdf"},
  };
  for (const auto& [in, out] : seq) EXPECT_EQ(unique_bundle_name(used, in), out) << in;
}

// An absent |rel| means the text must be refused. A single letter with a colon is refused only as
// the first component, also after the leading "/" is removed ("/c:/x"); deeper down ("x/C:y") or
// with two letters before the colon ("ab:c") it is an ordinary name. The rows with NUL pass an
// explicit length, because a string built from the bare literal would end at the NUL and test an
// acceptable path instead.
TEST(RelativeSourcePath, NormalComponentsOnly) {
  const struct {
    std::string text;
    std::optional<std::string> rel;
  } cases[] = {
      {"//data/x.bin", "data/x.bin"},
      {"/", ""},
      {"", ""},
      {"a//b/", "a/b"},
      {"a/../b", std::nullopt},
      {"./a", std::nullopt},
      {"/..", std::nullopt},
      {"C:x", std::nullopt},
      {"/c:/x", std::nullopt},
      {"x/C:y", "x/C:y"},
      {"ab:c", "ab:c"},
      // The system would read these only up to the NUL, that is "docs/a.txt" and "docs".
      {std::string("docs/a.txt\0.pdf", 15), std::nullopt},
      {std::string("docs\0x/a.txt", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto rel = relative_source_path(c.text);
    // Must be an ASSERT: the branch below dereferences the expected value on the strength of this
    // equality.
    ASSERT_EQ(rel.has_value(), c.rel.has_value()) << c.text;
    if (rel) {
      // Compared as text, since two paths compare component by component and "a//b" would equal
      // "a/b", hiding a doubled separator left in the result.
      EXPECT_EQ(rel->string(), *c.rel) << c.text;
    } else {
      // The error quotes the text as the task gave it, with its leading "/" and any NUL still in
      // it.
      EXPECT_EQ(rel.error(), "source path " + c.text + " leaves the share");
    }
  }
}

// Each test gets a fresh fixture and so its own folder. The share does not exist until a test
// writes something beneath it.
class SendItemsTest : public ::testing::Test {
 protected:
  // A subfolder rather than the temporary folder itself, so that a test can place files next to
  // the share that are outside it and still within the temporary folder.
  fs::path share() const { return dir_ / "share"; }
  // The name and size are deliberately unlike any file the tests write: an item with 77 bytes or
  // called "named.bin" shows that the value came from the task and not from the disk.
  cloud::TransferTask task(std::string source, bool folder) const {
    cloud::TransferTask t;
    t.transfer_id = "t-1";
    t.file_name = "named.bin";
    t.file_size = 77;
    t.source_path = std::move(source);
    t.is_folder = folder;
    return t;
  }
  testkit::TempDir dir_;
};

// A selected file is named by its last component, a file from a selected folder by the folder's
// name and its path below it. Two folders called "docs" therefore share one prefix, and only the
// clashing file is numbered. The contents differ in length so that a size tells which source an
// item came from: 2 bytes for "a (2).txt" means y/a.txt.
TEST_F(SendItemsTest, SelectionNamesRepeatsAndFolderEntriesApart) {
  write_file_send_item_list(share() / "x/a.txt", "1");
  write_file_send_item_list(share() / "y/a.txt", "22");
  write_file_send_item_list(share() / "z/a.txt", "333");
  write_file_send_item_list(share() / "p/docs/readme.md", "r");
  write_file_send_item_list(share() / "q/docs/readme.md", "rr");
  auto items =
      collect_selection_items(share(), {"/x/a.txt", "y/a.txt", "//z/a.txt", "p/docs", "q/docs"});
  ASSERT_TRUE(items) << items.error().text;
  EXPECT_EQ(names(*items), (std::vector<std::string>{"a.txt", "a (2).txt", "a (3).txt",
                                                     "docs/readme.md", "docs/readme (2).md"}));
  EXPECT_EQ((*items)[1].size, 2u);
  EXPECT_TRUE((*items)[0].pinned.has_value());
}

TEST_F(SendItemsTest, SelectionLimitsAndMissingEntries) {
  write_file_send_item_list(share() / "a", "1");
  write_file_send_item_list(share() / "b", "1");
  write_file_send_item_list(share() / "dir/c", "1");
  write_file_send_item_list(share() / "dir/d", "1");
  // "a" counts 1 and the two files in "dir" bring the total to 3, one above the limit of 2. The
  // limit applies to files found, not to entries selected. The error is not final, unlike the
  // missing entry below.
  auto over = collect_selection_items(share(), {"a", "dir"}, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "Too many files in one transfer (3+). Select at most 2 files.");
  EXPECT_FALSE(over.error().final);
  auto missing = collect_selection_items(share(), {"a", "nope"}, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "stat nope: No such file or directory");
  EXPECT_TRUE(missing.error().final);
  // Metadata that cannot be read for another reason is named by that reason.
  const std::string long_name(300, 'n');
  // 300 bytes is more than the 255 that common Linux file systems allow in one name, so the lookup
  // fails for a reason other than absence. Only absence makes the error final here.
  auto unreadable = collect_selection_items(share(), {"a", long_name}, 10);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "stat " + long_name + ": File name too long");
  EXPECT_FALSE(unreadable.error().final);

  auto t = task("", false);
  t.source_paths = std::vector<std::string>{};  // empty: as if absent
  t.source_path = "/a";
  auto single = gather_send_items(share(), t);
  ASSERT_TRUE(single);
  // With the empty selection passed over, the single file of sourcePath is sent under the task's
  // file name, not under its name "a" on disk.
  EXPECT_EQ(names(*single), std::vector<std::string>{"named.bin"});
}

TEST_F(SendItemsTest, SingleFileFolderAndEmptyFolder) {
  write_file_send_item_list(share() / "data/x.bin", "hello");
  auto single = gather_send_items(share(), task("//data/x.bin", false));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].size, 5u);
  // The expected path starts from the canonical share because items are resolved beneath that; the
  // temporary folder's own path may run through a link.
  EXPECT_EQ((*single)[0].source_path, fs::canonical(share()) / "data/x.bin");

  // A file that cannot be read is still attempted, with the task's size.
  auto gone = gather_send_items(share(), task("data/gone.bin", false));
  ASSERT_TRUE(gone);
  // No file could be measured, so the size is the 77 the task states.
  EXPECT_EQ((*gone)[0].size, 77u);
  EXPECT_TRUE(single_file_source_absent(share(), task("data/gone.bin", false)));
  // A missing parent folder counts as absent just like a missing file. A folder task gives false
  // even though nothing is at its path, since the question is asked of single files only.
  EXPECT_TRUE(single_file_source_absent(share(), task("nodir/gone.bin", false)));
  EXPECT_FALSE(single_file_source_absent(share(), task("data/x.bin", false)));
  EXPECT_FALSE(single_file_source_absent(share(), task("data/gone.bin", true)));

  auto folder = gather_send_items(share(), task("/data", true));
  ASSERT_TRUE(folder);
  // Names inside the transfer begin with the sent folder's own name, so the receiver gets
  // "data/x.bin" and not a loose "x.bin".
  EXPECT_EQ(names(*folder), std::vector<std::string>{"data/x.bin"});
  // The whole share under the share folder's own name.
  auto root = gather_send_items(share(), task("/", true));
  ASSERT_TRUE(root);
  EXPECT_EQ(names(*root), std::vector<std::string>{"share/data/x.bin"});

  // A folder task without a folder, and a file task naming a folder: final, as waiting changes
  // neither.
  const struct {
    std::string source;
    bool folder;
    std::string text;
  } wrong[] = {
      {"data/x.bin", true, "Not a directory"},
      {"data/none", true, "No such file or directory"},
      {"data", false, "data is a directory"},
  };
  // Only the end of each text is compared, as that is the part giving the reason; what comes
  // before it is left open.
  for (const auto& c : wrong) {
    auto items = gather_send_items(share(), task(c.source, c.folder));
    ASSERT_FALSE(items) << c.source;
    EXPECT_TRUE(items.error().text.ends_with(c.text)) << items.error().text;
    EXPECT_TRUE(items.error().final) << c.source;
  }

  // A folder that exists but holds no file is an error of its own, not an empty list that would
  // look like a successful send.
  fs::create_directories(share() / "empty");
  auto empty = gather_send_items(share(), task("empty", true));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "Nothing to transfer: the folder contains no files");
}

// A link inside the share never carries a send outside it.
TEST_F(SendItemsTest, LinksNamedByTheTaskAreRefusedAsFinal) {
  write_file_send_item_list(dir_ / "outside/secret.txt", "secret");
  write_file_send_item_list(share() / "ok.txt", "ok");
  fs::create_directories(share());
  fs::create_symlink(dir_ / "outside/secret.txt", share() / "file-link");
  fs::create_directory_symlink(dir_ / "outside", share() / "dir-link");
  // Four ways out of the share: a link as the file, a link as the folder, a link in the middle of
  // a path, and "..". The third shows why each component has to be checked: secret.txt itself is a
  // regular file, and only the folder before it is a link.
  const struct {
    std::string source;
    bool folder;
  } cases[] = {{"file-link", false},
               {"dir-link", true},
               {"dir-link/secret.txt", false},
               {"../outside/secret.txt", false}};
  for (const auto& c : cases) {
    auto items = gather_send_items(share(), task(c.source, c.folder));
    ASSERT_FALSE(items) << c.source;
    EXPECT_TRUE(items.error().final) << c.source << ": " << items.error().text;
  }
  // One bad entry fails the whole selection, although "ok.txt" could be sent alone. A partial send
  // would otherwise look complete.
  auto t = task("", false);
  t.source_paths = std::vector<std::string>{"ok.txt", "dir-link"};
  auto selection = gather_send_items(share(), t);
  ASSERT_FALSE(selection);
  EXPECT_TRUE(selection.error().final);
  t.source_paths = std::vector<std::string>{"ok.txt", "a/../../x"};
  EXPECT_TRUE(gather_send_items(share(), t).error().final);
}

// A share served for the operator's account sends only what that account could read: a folder
// holding something it could not read is refused, final, never sent with it left out.
TEST_F(SendItemsTest, AShareReadForAnAccountSendsOnlyWhatItCouldRead) {
  if (!platform::running_as_root_for_testing()) {
    GTEST_SKIP() << "needs root to give files to another account";
  }
  // Another account must be able to pass through the temporary folder to reach the share, and such
  // folders are often created closed to others.
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_TRUE(platform::make_partly_readable_tree_for_testing(share() / "docs"));
  const auto op =
      std::make_shared<const platform::AccountAccess>(platform::AccountAccess{4242, {4343}});
  // Opening the temporary folder does not open the folders above it. If one of them shuts the
  // account out, the refusals below would come from there and prove nothing, so the test is
  // skipped.
  if (!platform::may_list_folder(*op, fs::canonical(share()))) {
    GTEST_SKIP() << "the temporary folder " << share() << " lies where another account cannot go";
  }
  // The folder, the whole share and a selection holding it fail on their.key or inner (the
  // first one the listing meets), naming it.
  const fs::path docs = fs::canonical(share()) / "docs";
  // Either name is accepted because the order in which a directory is listed is unspecified.
  // |prefix| is what a selection puts before the same error.
  auto names_unreadable = [&](const std::string& text, const std::string& prefix) {
    const std::string tail = ": Not readable by the operator's account";
    return text == prefix + "Failed to walk directory: " + (docs / "their.key").string() + tail ||
           text == prefix + "Failed to walk directory: " + (docs / "inner").string() + tail;
  };
  auto folder = gather_send_items(share(), task("docs", true), kMaxSendItems, op);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(names_unreadable(folder.error().text, "")) << folder.error().text;
  EXPECT_TRUE(folder.error().final);
  auto root = gather_send_items(share(), task("/", true), kMaxSendItems, op);
  ASSERT_FALSE(root);
  EXPECT_TRUE(names_unreadable(root.error().text, "")) << root.error().text;
  EXPECT_TRUE(root.error().final);
  // The readable file comes first in the selection and still does not save it: the folder after it
  // fails the whole list.
  auto picked = collect_selection_items(share(), {"docs/open.txt", "docs"}, kMaxSendItems, op);
  ASSERT_FALSE(picked);
  EXPECT_TRUE(names_unreadable(picked.error().text, "scan docs: ")) << picked.error().text;
  EXPECT_TRUE(picked.error().final);
  // The counterpart: the same file alone is sent, so an unreadable neighbour matters only when the
  // folder holding it is sent.
  auto open = collect_selection_items(share(), {"docs/open.txt"}, kMaxSendItems, op);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_EQ(names(*open), std::vector<std::string>{"open.txt"});

  // Named directly, they are refused, final.
  const struct {
    std::string source;
    bool folder;
  } refused[] = {{"docs/their.key", false}, {"docs/inner/secret", false}, {"docs/inner", true}};
  // Each path is tried alone and then as the second entry of a selection; both must give the same
  // text, which quotes the path as the task wrote it.
  for (const auto& c : refused) {
    auto items = gather_send_items(share(), task(c.source, c.folder), kMaxSendItems, op);
    ASSERT_FALSE(items) << c.source;
    EXPECT_EQ(items.error().text, c.source + ": Path is not readable by the operator's account");
    EXPECT_TRUE(items.error().final);
    auto selection = collect_selection_items(share(), {"docs/open.txt", c.source}, 10, op);
    ASSERT_FALSE(selection) << c.source;
    EXPECT_EQ(selection.error().text, items.error().text);
  }
  // Goes through the task's own selection, to show that gather_send_items passes the reader on to
  // that branch too.
  auto t = task("", false);
  t.source_paths = std::vector<std::string>{"docs/open.txt", "docs/their.key"};
  EXPECT_FALSE(gather_send_items(share(), t, kMaxSendItems, op));

  // Without a reader (an administrator's share), the agent's own rights.
  auto all = gather_send_items(share(), task("docs", true));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"docs/inner/secret", "docs/open.txt", "docs/their.key"}));
  EXPECT_TRUE(gather_send_items(share(), task("docs/their.key", false)));
}

// The result is the smaller of the default and a valid value: "64" stays at 48 with the server
// profile and at 16 without it, while "+8" gives 8. The profile words match by exact case, so
// "Yes", "True" and "ON" leave the default at 16. A value that is too large but still fits 64 bits
// is valid and has no effect, whereas one that overflows is invalid and is logged.
TEST(R2UploadConcurrency, DefaultsLoweringAndInvalidValues) {
  EXPECT_FALSE(r2_upload_concurrency(false, config::env_from_map({})));
  const struct {
    std::optional<std::string> profile;
    std::optional<std::string> value;
    std::uint64_t expected;
    bool warned;
  } cases[] = {
      {std::nullopt, std::nullopt, 16, false},
      {"1", std::nullopt, 48, false},
      {"TRUE", "64", 48, false},
      {"Yes", std::nullopt, 16, false},
      {"True", std::nullopt, 16, false},
      {"ON", std::nullopt, 16, false},
      {std::nullopt, "+8", 8, false},
      {std::nullopt, "64", 16, false},
      {std::nullopt, "0", 16, true},
      {std::nullopt, "-3", 16, true},
      {std::nullopt, "8x", 16, true},
      {std::nullopt, "+", 16, true},
      {std::nullopt, "", 16, true},
      {std::nullopt, " 8", 16, true},
      {std::nullopt, "99999999999999999999999", 16, true},
      // The largest values that fit 64 bits are valid; one more overflows.
      {std::nullopt, "18446744073709551606", 16, false},
      {std::nullopt, "+18446744073709551615", 16, false},
      {"1", "18446744073709551615", 48, false},
      {std::nullopt, "18446744073709551616", 16, true},
      {std::nullopt, "18446744073709551620", 16, true},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so the count of warnings below covers this row's call alone.
    testkit::LogCapture log;
    std::map<std::string, std::string, std::less<>> vars;
    if (c.profile) vars["TARNBECK_R2_SERVER_PROFILE"] = *c.profile;
    // An absent value is left out of the map rather than stored as "", since the two differ: the
    // empty string is invalid and logs a warning, an unset variable does not.
    if (c.value) vars["TARNBECK_R2_UPLOAD_CONCURRENCY"] = *c.value;
    EXPECT_EQ(r2_upload_concurrency(true, config::env_from_map(vars)), c.expected)
        << c.profile.value_or("-") << " " << c.value.value_or("-");
    const auto warnings = log.matching("Ignoring invalid TARNBECK_R2_UPLOAD_CONCURRENCY=");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.value.value_or("-");
    if (c.warned) {
      EXPECT_NE(warnings.front().find("=" + *c.value + "; using " + std::to_string(c.expected)),
                std::string::npos)
          << warnings.front();
    }
  }
}

// A backend of fixed answers. Only the two sizes given to the constructor matter to the planner;
// the transfer calls succeed at once without moving any data.
class SizedBackend : public transfer::TransferBackend {
 public:
  SizedBackend(std::uint32_t whole, std::uint32_t base) : whole_(whole), base_(base) {}
  boost::asio::awaitable<Result<std::uint32_t>> initiate(transfer::TransferDescriptor) override {
    co_return 0u;
  }
  boost::asio::awaitable<transfer::ChunkResult<void>> send_chunk(std::string, std::uint32_t,
                                                                 transfer::SharedBytes,
                                                                 std::string) override {
    co_return transfer::chunk_ok();
  }
  boost::asio::awaitable<Result<std::string>> complete(std::string, std::string c) override {
    co_return c;
  }
  boost::asio::awaitable<Result<std::string>> send_single(transfer::TransferDescriptor,
                                                          transfer::SharedBytes,
                                                          std::string c) override {
    co_return c;
  }
  bool zstd_chunks_enabled() const override { return false; }
  // The resume context expects a planner without a sealing key, so this has to stay false for the
  // backend to serve there as well.
  bool has_sealing_key() const override { return false; }
  std::vector<transfer::ChunkRange> completed_ranges() const override { return {}; }
  std::shared_ptr<transfer::DataChannelSender> take_data_channel() override { return nullptr; }
  std::optional<transfer::ChunkKey> chunk_key() const override { return std::nullopt; }
  std::optional<transfer::NegotiatedParams> negotiated_params() const override {
    return std::nullopt;
  }
  bool supports_streaming_bulk() const override { return false; }
  bool supports_direct_pack() const override { return false; }
  std::string_view final_status() const override { return "ready"; }
  // Ignores both the total and the requested size, so any difference between this value and the
  // planned size comes from plan_r2_chunk_size itself.
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t) const override { return whole_; }
  std::uint32_t default_chunk_size() const override { return base_; }
  bool is_relay() const override { return true; }
  bool streams_sealed() const override { return false; }
  std::string_view name() const override { return "r2"; }

 private:
  std::uint32_t whole_;
  std::uint32_t base_;
};

// For a bundle the total is divided by the number of upload slots, then held between the base size
// and the whole's size. Without |spread|, with no bytes or with no slots there is nothing to
// divide, and the whole's size stands.
TEST(PlanR2ChunkSize, BundlesAreSpreadOverTheUploadSlots) {
  constexpr std::uint32_t kMiB = 1 << 20;
  constexpr std::uint64_t kGiB = 1ull << 30;
  // 1 GiB over 16 slots is 64 MiB, which lies between 4 and 128 MiB and is used as it is; in the
  // first row the same 64 MiB is cut to the whole's 16 MiB. 8 MiB over 16 slots would be half a
  // MiB and is raised to the base of 4 MiB. The row of zeros shows the floor of 1, which keeps a
  // later division by the chunk size possible.
  const struct {
    std::uint32_t whole, base;
    std::uint64_t total;
    bool spread;
    std::uint64_t concurrency;
    std::uint32_t expected;
  } cases[] = {
      {16 * kMiB, 16 * kMiB, kGiB, true, 16, 16 * kMiB},
      {128 * kMiB, 4 * kMiB, kGiB, true, 16, 64 * kMiB},
      {128 * kMiB, 4 * kMiB, kGiB, false, 16, 128 * kMiB},  // a single file is never split
      {128 * kMiB, 4 * kMiB, 0, true, 16, 128 * kMiB},
      {0, 0, 0, false, 16, 1},
      {128 * kMiB, 4 * kMiB, kGiB, true, 0, 128 * kMiB},
      {128 * kMiB, 4 * kMiB, 8 * kMiB, true, 16, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SizedBackend backend(c.whole, c.base);
    EXPECT_EQ(plan_r2_chunk_size(backend, c.total, c.spread, 0, c.concurrency), c.expected)
        << c.whole << " " << c.base << " " << c.total;
  }
}

// The resume context takes a selection's entries in order: the first that fails is the one
// named, where a send checks every path against the share before it lists anything.
TEST_F(SendItemsTest, ResumeContextNamesTheFirstEntryThatFails) {
  write_file_send_item_list(share() / "ok.txt", "o");
  const std::string warning =
      "[R2] Could not build E2E resume context for t-1; forcing fresh-key chunk-0 policy: ";
  // The first row separates the two orders: the resume context meets "nope" first and reports the
  // failed stat, while the send rejects "../out" before it looks at any file. In the other rows
  // "../out" is the first entry to fail either way, so both report the same.
  const struct {
    std::vector<std::string> selection;
    std::string reported;  // the start of the error the warning ends with
    std::string sent;      // the start of the error of a send of that selection
  } cases[] = {
      {{"nope", "../out"}, "stat nope: ", "source path ../out leaves the share"},
      {{"ok.txt", "../out"},
       "source path ../out leaves the share",
       "source path ../out leaves the share"},
      {{"../out", "nope"},
       "source path ../out leaves the share",
       "source path ../out leaves the share"},
  };
  SizedBackend planner(1 << 20, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection.front() + " " + c.selection.back());
    auto t = task("", false);
    t.source_paths = c.selection;
    testkit::LogCapture log;
    const R2ResumeContext ctx =
        build_r2_resume_context(t, share(), planner, config::env_from_map({}));
    EXPECT_FALSE(ctx.chunk_size);
    EXPECT_FALSE(ctx.fingerprint);
    const auto lines = log.matching(warning);
    // Exactly one line, and an ASSERT because the next statement reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    // Cuts at the end of the warning text, so whatever the log puts before the message does not
    // affect the comparison.
    const std::string tail = lines[0].substr(lines[0].find(warning) + warning.size());
    EXPECT_TRUE(tail.starts_with(c.reported)) << tail;
    auto sent = gather_send_items(share(), t);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text.starts_with(c.sent)) << sent.error().text;
  }
}

// A source named with NUL is refused for good before anything is opened: the system would read
// the name only up to the NUL and so send (and for a move delete) the file named by the text
// before it. The same name without the NUL is sent.
TEST_F(SendItemsTest, SourcePathsHoldingNulNameNoFile) {
  write_file_send_item_list(share() / "docs/a.txt", "aaaa");
  // What stands before each NUL, "docs/a.txt" or "docs", really exists in the share. Code that
  // stopped reading at the NUL would therefore succeed here and be caught, instead of failing by
  // chance on a missing file. The lengths count the NUL: 10 + 1 + 4 = 15, 4 + 1 + 7 = 12 and 4 + 1
  // + 1 = 6.
  const std::string cut_file("docs/a.txt\0.pdf", 15);
  const std::string cut_dir("docs\0x/a.txt", 12);
  const std::string cut_folder("docs\0x", 6);
  const struct {
    std::string source;
    bool folder;
    std::optional<std::vector<std::string>> selection;
    std::string refused;  // the text naming the path
  } cases[] = {
      {cut_file, false, std::nullopt, cut_file},
      {cut_dir, false, std::nullopt, cut_dir},
      {cut_folder, true, std::nullopt, cut_folder},
      {"", false, std::vector<std::string>{"docs/a.txt", cut_file}, cut_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    auto t = task(c.source, c.folder);
    t.source_paths = c.selection;
    auto items = gather_send_items(share(), t);
    ASSERT_FALSE(items) << items->size() << " items";
    EXPECT_EQ(items.error().text, "source path " + c.refused + " leaves the share");
    EXPECT_TRUE(items.error().final);
    // The delete side has to refuse the same paths on its own, as it works from the task's texts
    // and not from the items.
    EXPECT_EQ(resolve_move_sources(c.selection, c.source).error(),
              "illegal component in move source path " + c.refused + " — refusing to delete");
  }
  // The control: the file is there and can be sent, so the refusals above are due to the NUL
  // alone.
  auto honest = gather_send_items(share(), task("docs/a.txt", false));
  ASSERT_TRUE(honest) << honest.error().text;
  ASSERT_EQ(honest->size(), 1u);
  EXPECT_EQ((*honest)[0].size, 4u);
  EXPECT_EQ(*resolve_move_sources(std::nullopt, "docs/a.txt"), std::vector<fs::path>{"docs/a.txt"});
}

TEST(ResolveMoveSources, RefusesTheRootAndIllegalComponentsForTheWholeList) {
  // A selection that is not empty decides alone; the source path "ignored" is legal but does not
  // appear in the result.
  auto ok_list = resolve_move_sources(std::vector<std::string>{"/a", "b/c"}, "ignored");
  ASSERT_TRUE(ok_list);
  EXPECT_EQ(*ok_list, (std::vector<fs::path>{"a", "b/c"}));
  EXPECT_EQ(resolve_move_sources(std::nullopt, "/").error(),
            "source path / resolves to the share root — refusing to delete");
  // "a" is fine, yet the result is an error and not a shorter list, so a caller has nothing to
  // delete. "b/../c" is refused although it would end up inside the share: the component itself is
  // forbidden, wherever it leads.
  EXPECT_EQ(resolve_move_sources(std::vector<std::string>{"a", "b/../c"}, "x").error(),
            "illegal component in move source path b/../c — refusing to delete");
  EXPECT_EQ(resolve_move_sources(std::nullopt, "./x").error(),
            "illegal component in move source path ./x — refusing to delete");
  EXPECT_EQ(resolve_move_sources(std::vector<std::string>{"a", "C:b"}, "x").error(),
            "illegal component in move source path C:b — refusing to delete");
  // An empty selection counts as none, as it does when the items are gathered, so sending and
  // deleting agree on the source.
  EXPECT_EQ(*resolve_move_sources(std::vector<std::string>{}, "/x"), std::vector<fs::path>{"x"});
}

TEST_F(SendItemsTest, MoveDeletesALinkNeverItsTarget) {
  write_file_send_item_list(dir_ / "outside/keep.txt", "keep");
  write_file_send_item_list(share() / "folder/inner.txt", "x");
  write_file_send_item_list(share() / "file.txt", "x");
  // Listed before the links exist, so that none of them is among the sent items.
  auto items = collect_selection_items(share(), {"file.txt", "folder"}, 100);
  ASSERT_TRUE(items) << items.error().text;
  fs::create_symlink(dir_ / "outside/keep.txt", share() / "link.txt");
  fs::create_directory_symlink(dir_ / "outside", share() / "folder/dirlink");
  fs::create_directory_symlink(dir_ / "outside", share() / "via");
  testkit::LogCapture log;
  // Five kinds of source: a sent file, a link, a folder that gains a link, a path leading through
  // a link, and nothing at all. The last two cannot be reached; they are logged and appear in
  // neither list of the result.
  auto cleanup = delete_move_sources(
      share(), {"file.txt", "link.txt", "folder", "via/keep.txt", "gone"}, *items);
  EXPECT_FALSE(fs::exists(share() / "file.txt"));
  EXPECT_FALSE(fs::exists(share() / "folder/inner.txt"));
  // Links were never sent: they stay as links, and what they point to is untouched.
  EXPECT_TRUE(fs::is_symlink(share() / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(share() / "folder/dirlink"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
  // "folder" loses inner.txt but remains, since dirlink is still in it. The lists can be compared
  // unsorted because each source adds at most one entry to each list.
  EXPECT_EQ(cleanup.deleted, (std::vector<fs::path>{"file.txt", "folder/inner.txt"}));
  EXPECT_EQ(cleanup.kept, (std::vector<fs::path>{"link.txt", "folder/dirlink"}));
  EXPECT_EQ(log.matching("Failed to delete move source").size(), 2u);  // via/keep.txt and gone
}

// A move deletes what it sent, not what came or changed while it ran.
TEST_F(SendItemsTest, MoveDeletesOnlyTheFilesItSent) {
  write_file_send_item_list(share() / "docs/a.txt", "aaaa");
  write_file_send_item_list(share() / "docs/sub/b.txt", "bb");
  write_file_send_item_list(share() / "docs/sub/c.txt", "cc");
  write_file_send_item_list(share() / "docs/old/d.txt", "d");
  write_file_send_item_list(share() / "single.txt", "s");
  write_file_send_item_list(share() / "swapped.txt", "w");
  // This listing fixes the device, inode and size that the clean-up compares against; every change
  // below has to come after it.
  auto items = collect_selection_items(share(), {"docs", "single.txt", "swapped.txt"}, 100);
  ASSERT_TRUE(items) << items.error().text;

  write_file_send_item_list(share() / "docs/new.txt", "added while the send ran");
  write_file_send_item_list(share() / "docs/later/e.txt", "e");
  // Same file, new size: "cc" grows from 2 bytes to 7, so the inode still matches and only the
  // size tells that this is not what was sent.
  std::ofstream(share() / "docs/sub/c.txt", std::ios::app) << "grown";
  // The opposite case: the size stays at 1 byte and only the inode differs. The new file is made
  // while the old one still exists, so it cannot receive the same inode, and is then renamed over
  // it. Writing "W" straight into swapped.txt would keep both inode and size, and the clean-up
  // would take it for the sent file.
  write_file_send_item_list(share() / "replacement", "W");
  fs::rename(share() / "replacement", share() / "swapped.txt");

  testkit::LogCapture log;
  auto cleanup = delete_move_sources(share(), {"docs", "single.txt", "swapped.txt"}, *items);
  // Sorted because the order in which the files of "docs" are visited is unspecified.
  std::sort(cleanup.deleted.begin(), cleanup.deleted.end());
  std::sort(cleanup.kept.begin(), cleanup.kept.end());
  EXPECT_EQ(cleanup.deleted, (std::vector<fs::path>{"docs/a.txt", "docs/old/d.txt",
                                                    "docs/sub/b.txt", "single.txt"}));
  EXPECT_EQ(cleanup.kept, (std::vector<fs::path>{"docs/later/e.txt", "docs/new.txt",
                                                 "docs/sub/c.txt", "swapped.txt"}));
  EXPECT_FALSE(fs::exists(share() / "docs/old"));  // emptied, so gone
  EXPECT_TRUE(fs::exists(share() / "docs/new.txt"));
  EXPECT_TRUE(fs::exists(share() / "docs/later/e.txt"));
  EXPECT_TRUE(fs::exists(share() / "docs/sub/c.txt"));
  EXPECT_TRUE(fs::exists(share() / "swapped.txt"));
  EXPECT_FALSE(fs::exists(share() / "single.txt"));
  // One outcome is logged per source, not per file. Four files were removed, but only single.txt
  // is gone whole; "docs" keeps 3 entries (later/e.txt, new.txt and sub/c.txt) and swapped.txt
  // counts as 1.
  EXPECT_EQ(log.matching("Deleted move source").size(), 1u);              // single.txt
  EXPECT_EQ(log.matching("Kept 3 entr(ies) of move source").size(), 1u);  // docs
  EXPECT_EQ(log.matching("Kept 1 entr(ies) of move source").size(), 1u);  // swapped.txt

  // Once everything of a folder was sent, the folder goes as a whole.
  write_file_send_item_list(share() / "whole/x/y.txt", "y");
  auto whole = collect_selection_items(share(), {"whole"}, 100);
  ASSERT_TRUE(whole);
  // Removal works from the inside out: y.txt goes first, which empties "x", and without "x" the
  // named source "whole" is empty and goes too.
  auto gone = delete_move_sources(share(), {"whole"}, *whole);
  EXPECT_TRUE(gone.kept.empty());
  EXPECT_FALSE(fs::exists(share() / "whole"));
}

}  // namespace
}  // namespace tarnbeck::tasks
