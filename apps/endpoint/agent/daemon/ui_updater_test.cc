#include "apps/endpoint/agent/daemon/ui_updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "apps/endpoint/agent/web/status_record.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/async/blocking_job.h"
#include "platform/files.h"
#include "testing/cloud_stand_in.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;

// One archive member, with the fields ordered for brace lists: {"a", "file"} is a regular file and
// {"link", "", AE_IFLNK, "/etc"} a symbolic link.
struct Entry {
  std::string path;
  std::string content;
  mode_t type = AE_IFREG;
  std::string link = {};  // symlink target, or hard-link target with type 0
};

// A tar archive of |entries| inside |gzip_layers| gzip streams (one for a proper bundle).
std::string tar_gz(const std::vector<Entry>& entries, int gzip_layers = 1) {
  // libarchive writes into this memory and does not grow it, so a test bundle has to fit into 1
  // MiB in its written form.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  // Each filter wraps the output once more: 0 leaves a bare tar, 2 puts a gzip stream inside
  // another one.
  for (int i = 0; i < gzip_layers; ++i) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A hard link is stored as a regular file with a link name; no size is set and no data written
    // for it.
    if (e.type == 0) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
    }
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // Tar puts the size in the header ahead of the data, so it has to be set before
    // archive_write_header.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, e.content.size());
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and of the gzip stream, so |used| is final only after it and
  // the resize has to come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The placeholder makes a file that cannot be read show up as an ordinary mismatch in EXPECT_EQ,
// without touching the value of a failed Result.
std::string read(const fs::path& p) {
  Result<std::string> t = platform::read_file(p);
  return t ? *t : "<missing>";
}

// Starts each test with an installed interface, content "old" and build "old-build". It lies one
// level down, in "cfg/ui", so that its siblings and a path that climbs out of the staging
// directory still end inside the temporary directory.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = dir_.path() / "cfg" / "ui";
    ASSERT_TRUE(platform::ensure_directory(ui_));
    ASSERT_TRUE(platform::write_file_atomically(ui_ / "index.html", "old"));
    ASSERT_TRUE(platform::write_file_atomically(ui_ / ".build", "old-build"));
  }
  // The staging directory is a sibling of ui_, under the same parent. A test that calls this in a
  // loop removes the directory after each round, so every call starts with an empty one.
  fs::path staging() {
    fs::path s = dir_.path() / "cfg" / "ui-tmp-1";
    EXPECT_TRUE(platform::ensure_directory(s));
    return s;
  }
  testkit::TempDir dir_;
  fs::path ui_;
};

// A refusal may come after good entries were already read: several cases put a valid "index.html"
// first, so leaving the old files alone cannot depend on the bad entry being the first one.
TEST_F(UnpackTest, RefusedBundlesLeaveTheOldInterface) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string message_part;
    int gzip_layers = 1;
  };
  const std::vector<Case> cases = {
      {"index in a subfolder", {{"site/index.html", "x"}}, "Bundle missing index.html"},
      {"parent escape", {{"index.html", "x"}, {"../x", "evil"}}, "leaves the bundle"},
      {"nested parent escape", {{"index.html", "x"}, {"a/../../x", "evil"}}, "leaves the bundle"},
      {"absolute", {{"index.html", "x"}, {"/tmp/tarnbeck-evil-abs", "evil"}}, "absolute"},
      {"symbolic link", {{"index.html", "x"}, {"link", "", AE_IFLNK, "/etc"}}, "link"},
      {"link then write through it",
       {{"d", "", AE_IFLNK, ".."}, {"d/x", "evil"}, {"index.html", "x"}},
       "link"},
      {"hard link", {{"index.html", "x"}, {"h", "", 0, "/etc/passwd"}}, "link"},
      {"fifo", {{"index.html", "x"}, {"p", "", AE_IFIFO}}, "not a file"},
      {"not gzip", {}, "gzip"},
      {"a file where a folder must go",
       {{"index.html", "x"}, {"a", "file"}, {"a/b", "y"}},
       "Not a directory"},
      {"tar not compressed", {{"index.html", "x"}}, "not gzip-compressed", 0},
      {"tar compressed twice", {{"index.html", "x"}}, "gzip-compressed more than once", 2},
  };
  for (const Case& c : cases) {
    const fs::path s = staging();
    // An empty entry list stands for bytes that are no archive at all.
    const std::string bytes =
        c.entries.empty() ? std::string("plain text") : tar_gz(c.entries, c.gzip_layers);
    Result<void> r = unpack_and_swap(bytes, s, ui_, "new-build");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << r.error().message;
    EXPECT_EQ(read(ui_ / "index.html"), "old") << c.name;
    EXPECT_EQ(read(ui_ / ".build"), "old-build") << c.name;
    // Seen from cfg/ui-tmp-1, the names "../x", "a/../../x" and "d/x" through the link d -> ".."
    // all come to cfg/x, so this one look serves three cases. The next line looks one level
    // higher.
    EXPECT_FALSE(fs::exists(dir_.path() / "cfg" / "x")) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "x")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/tarnbeck-evil-abs")) << c.name;
    // Clears whatever the refused attempt left, so that the next case does not meet files of this
    // one.
    fs::remove_all(s);
  }
}

TEST_F(UnpackTest, InstallsAndReplacesAtomically) {
  // A "ui-old" directory that already exists must not stop the swap, and none may remain
  // afterwards.
  ASSERT_TRUE(platform::ensure_directory(dir_.path() / "cfg" / "ui-old"));  // a leftover
  const std::string bytes = tar_gz({{"index.html", "v1"},
                                    {"assets", "", AE_IFDIR},
                                    {"assets/app.js", "js"},
                                    {"index.html", "v2"}});
  const fs::path s = staging();
  ASSERT_TRUE(unpack_and_swap(bytes, s, ui_, "b-123"));
  EXPECT_EQ(read(ui_ / "index.html"), "v2") << "a later entry replaces an earlier one";
  EXPECT_EQ(read(ui_ / "assets" / "app.js"), "js");
  EXPECT_EQ(read(ui_ / ".build"), "b-123");
  EXPECT_FALSE(fs::exists(s));
  EXPECT_FALSE(fs::exists(dir_.path() / "cfg" / "ui-old"));
  // Both slashes at the end of the address are dropped before "/_agent" is added. Nothing is
  // requested here; the updater only serves to look at the directory.
  UiUpdater u = new_ui_updater("http://127.0.0.1:1//", ui_, "unused");
  EXPECT_EQ(u.base_url, "http://127.0.0.1:1/_agent");
  EXPECT_TRUE(has_ui(u));
  EXPECT_EQ(installed_build(u), "b-123");
}

// An interface directory written with a trailing "/" has the same siblings as without it.
TEST_F(UnpackTest, ATrailingSlashNamesTheSameDirectory) {
  const fs::path s = staging();
  // For std::filesystem the parent of "cfg/ui/" is "cfg/ui" itself, so siblings derived from the
  // unnormalized path would land inside the interface directory. The two checks on "ui-old" below
  // cover both places.
  ASSERT_TRUE(unpack_and_swap(tar_gz({{"index.html", "new"}}), s, ui_.string() + "/", "b-2"));
  EXPECT_EQ(read(ui_ / "index.html"), "new");
  EXPECT_EQ(read(ui_ / ".build"), "b-2");
  EXPECT_FALSE(fs::exists(ui_ / "ui-old"));
  EXPECT_FALSE(fs::exists(dir_.path() / "cfg" / "ui-old"));
}

// The marker is read as the status reads it: trimmed, a blank one as the empty build.
TEST_F(UnpackTest, InstalledBuildIsTheTrimmedMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no ".build"
    std::optional<std::string> build;
  };
  // A blank marker and a missing one are different answers: "" and " \n" give an empty build, no
  // file gives none. Only the ends are trimmed, so " \tb-7 \r\n" becomes "b-7".
  const std::vector<Case> cases = {
      {"line end", "b-7\n", "b-7"},    {"blanks around", " \tb-7 \r\n", "b-7"}, {"blank", "", ""},
      {"white space only", " \n", ""}, {"missing", std::nullopt, std::nullopt},
  };
  const UiUpdater u = new_ui_updater("http://127.0.0.1:1", ui_, "unused");
  for (const Case& c : cases) {
    // SetUp and the case before may have left a marker; without this the "missing" case would read
    // that one.
    fs::remove(ui_ / ".build");
    if (c.marker) {
      ASSERT_TRUE(platform::write_file_atomically(ui_ / ".build", *c.marker));
    }
    EXPECT_EQ(installed_build(u), c.build) << c.name;
    // The status has its own reader for the marker, and the two must agree in each case.
    EXPECT_EQ(installed_build(u), web::installed_ui_build(ui_)) << c.name;
  }
}

// The public half of the test key with which the cloud stand-in signs "manifest.json".
std::string test_release_key() {
  // A minisign public key file has a comment line before the key, and the key line begins with
  // "RW". When the file cannot be opened or has no such line the result is empty, which the
  // fixture below checks for.
  std::ifstream in(testkit::source_dir() / "testing" / "keys" / "ui-release.pub");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RW")) return line;
  }
  return {};
}

// Downloads from the stand-in's "/_agent" folder into a fresh interface directory.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testkit::CloudStandIn::start();
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    cloud_ = std::move(*cloud);
    updater_ = new_ui_updater(cloud_->base_url(), dir_.path() / "cfg" / "ui", test_release_key());
    // An empty key is refused during the manifest check, so a key file that was not found is
    // better noticed here than as a failed download in each test.
    ASSERT_FALSE(updater_.release_public_key.empty());
    ASSERT_TRUE(updater_.client);
    // A manifest that leaves the size open (0).
    Result<nlohmann::json> set = cloud_->control("POST", "ui-bundle", {{"size", 0}});
    if (!set && set.error().message.find("minisign is not installed") != std::string::npos) {
      GTEST_SKIP() << "the stand-in cannot sign without the minisign tool";
    }
    ASSERT_TRUE(set) << set.error().to_string();
  }
  // Runs one whole attempt and returns its outcome; the details stay in slot_->progress.
  bool ensure() { return testkit::run_sync(ensure_ui_bundle(updater_, slot_)); }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
  UiUpdater updater_;
  std::shared_ptr<UiDownloadSlot> slot_ = std::make_shared<UiDownloadSlot>();
};

TEST_F(DownloadTest, UnstatedSizeTakesTheAnnouncedLength) {
  // Fetches the same archive directly to learn its length, so the expected numbers follow the
  // served bundle and no constant has to be kept up to date.
  Result<testkit::HttpResponse> archive =
      testkit::http_request("GET", cloud_->base_url() + "/_agent/bundle.tar.gz");
  ASSERT_TRUE(archive) << archive.error().to_string();
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(has_ui(updater_));
  ASSERT_TRUE(slot_->progress);
  EXPECT_FALSE(slot_->progress->failed);
  EXPECT_EQ(slot_->progress->downloaded, archive->body.size());
  EXPECT_EQ(slot_->progress->total, archive->body.size()) << "the Content-Length is the total";
}

TEST_F(DownloadTest, AnnouncedLengthAboveTheCapIsRefusedBeforeTheBody) {
  // An answer that announces one byte more than the cap and then sends next to nothing: the
  // download must end on the announcement, not wait for the rest.
  ASSERT_TRUE(cloud_->script(
      "GET", "/_agent/bundle.tar.gz",
      {{{"body", "x"}, {"headers", {{"Content-Length", std::to_string(kUiBundleCap + 1)}}}}}));
  cloud::HttpClientOptions options;
  // If the download did wait for the announced bytes, the request would run into this limit
  // instead of hanging, and the error would differ from the one expected below.
  options.request_timeout = std::chrono::seconds(30);
  Result<std::shared_ptr<cloud::HttpClient>> client = cloud::HttpClient::create(options);
  ASSERT_TRUE(client);
  updater_.client = *client;
  testkit::LogCapture log;
  EXPECT_FALSE(ensure());
  // The cap is 64 MiB, 64 * 1024 * 1024 = 67108864, and the announced length is one more. The
  // digits are written out, so a change of kUiBundleCap has to be repeated here.
  const std::string expected = "UI bundle reports 67108865 bytes, exceeds 67108864-byte cap";
  EXPECT_EQ(log.matching("[UI] Failed to download bundle: " + expected).size(), 1u);
  ASSERT_TRUE(slot_->progress);
  EXPECT_TRUE(slot_->progress->failed);
  EXPECT_EQ(slot_->progress->error, expected);
  // The directory was not there before the attempt, so a refused download must not have created
  // it.
  EXPECT_FALSE(fs::exists(updater_.ui_dir));
}

TEST_F(DownloadTest, RefusedSignatureShowsTheRefusalAlone) {
  struct Case {
    const char* name;
    bool drop_signature;  // the signature's connection closes before any answer
    std::string key;
    std::string refusal;
  };
  // The first case has a good key and fails on the connection; in the other two the connection is
  // left alone and the key is what gets refused.
  const std::vector<Case> cases = {
      {"unreachable signature", true, test_release_key(), "failed to fetch UI manifest signature"},
      {"no built-in key", false, "", "invalid embedded release public key"},
      {"undecodable built-in key", false, "RWnot-a-key", "invalid embedded release public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes first and the bundle is set up again after it, as in SetUp, so that no case
    // depends on answers scripted for an earlier one.
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->control("POST", "ui-bundle", {{"size", 0}}));
    if (c.drop_signature) {
      // Every try: the client may send a request again at once when a reused connection dies.
      const nlohmann::json drop = {{"drop", true}};
      ASSERT_TRUE(cloud_->script("GET", "/_agent/manifest.json.minisig",
                                 nlohmann::json::array({drop, drop, drop, drop})));
    }
    updater_.release_public_key = c.key;
    testkit::LogCapture log;
    EXPECT_FALSE(ensure());
    // The same refusal is reported with two different prefixes: the log line says "Failed to fetch
    // manifest: ", while the progress record says "Could not reach cloud: ".
    const std::string expected = "Refusing UI manifest: " + c.refusal;
    EXPECT_EQ(log.matching("[UI] Failed to fetch manifest: " + expected).size(), 1u);
    ASSERT_TRUE(slot_->progress);
    EXPECT_TRUE(slot_->progress->failed);
    EXPECT_EQ(slot_->progress->error, "Could not reach cloud: " + expected);
    EXPECT_FALSE(fs::exists(updater_.ui_dir));
  }
}

// With a pool the digest, the unpacking and the swap run on its threads, not on the event loop;
// a job that throws fails the attempt like any other install failure and leaves no staging
// directory behind.
TEST_F(DownloadTest, InstallRunsOnThePoolAndAThrowingJobFailsTheAttempt) {
  struct Case {
    const char* name;
    bool throws;
  };
  const std::vector<Case> cases = {{"install", false}, {"job throws", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case installs an interface. Left in place, it would make has_ui true in the
    // throwing case, whatever the attempt did.
    fs::remove_all(updater_.ui_dir);
    updater_.pool = std::make_shared<BlockingPool>(1, 4);
    std::mutex mu;
    std::vector<std::thread::id> job_threads;
    // The hook runs on a pool thread, hence the mutex around the shared vector; |throws| is copied
    // into it, the rest is captured by reference.
    set_blocking_job_fault_for_testing([&, throws = c.throws](std::string_view label) {
      if (label != "ui install") return;
      {
        std::lock_guard lock(mu);
        // Noted before the throw, so that the failing case also has a thread to check.
        job_threads.push_back(std::this_thread::get_id());
      }
      if (throws) throw std::runtime_error("boom");
    });
    testkit::LogCapture log;
    const bool installed = ensure();
    // The hook refers to |mu| and |job_threads|, which end with this round of the loop, so it must
    // be gone before then.
    set_blocking_job_fault_for_testing({});
    updater_.pool.reset();  // waits for what the attempt left queued on it
    // Read without the lock, because the pool has finished its jobs by now.
    ASSERT_EQ(job_threads.size(), 1u) << "the install ran on the pool";
    EXPECT_NE(job_threads[0], std::this_thread::get_id());
    EXPECT_EQ(installed, !c.throws);
    EXPECT_EQ(has_ui(updater_), !c.throws);
    if (c.throws) {
      const std::string expected = "UI bundle install failed: boom";
      EXPECT_EQ(log.matching("[UI] Failed to download bundle: " + expected).size(), 1u);
      ASSERT_TRUE(slot_->progress);
      EXPECT_TRUE(slot_->progress->failed);
      EXPECT_EQ(slot_->progress->error, expected);
    }
    // The fixture does not create "cfg", so a failed attempt may leave no such directory, and
    // iterating over a missing one would throw.
    if (!fs::exists(updater_.ui_dir.parent_path())) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(updater_.ui_dir.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("ui-tmp-")) << e.path();
    }
  }
}

// With an interface installed the daemon's bundle task ends at once, without a download and
// without a progress record, after looking for it on the pool rather than on its event loop.
TEST(UiRetryTest, AnInstalledInterfaceEndsTheTaskAfterALookOnThePool) {
  testkit::TempDir dir;
  const fs::path ui = dir.path() / "ui";
  ASSERT_TRUE(platform::ensure_directory(ui));
  // An "index.html" alone is enough to count as installed; there is no ".build" here.
  ASSERT_TRUE(platform::write_file_atomically(ui / "index.html", "x"));
  auto pool = std::make_shared<BlockingPool>(1, 4);
  auto slot = std::make_shared<UiDownloadSlot>();
  std::mutex mu;
  std::vector<std::thread::id> look_threads;
  // Other jobs are ignored, so the count below is that of the presence check alone.
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    if (label != "ui presence check") return;
    std::lock_guard lock(mu);
    look_threads.push_back(std::this_thread::get_id());
  });
  // An address nothing answers on: a download attempt would fail and retry for ever.
  auto task = [](fs::path ui, std::shared_ptr<UiDownloadSlot> slot,
                 std::shared_ptr<BlockingPool> pool) -> boost::asio::awaitable<bool> {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame across the suspension.
    co_await check_ui_updates("http://127.0.0.1:9", std::move(ui), std::move(slot), DaemonClock(),
                              std::move(pool));
    // Reached only when check_ui_updates has ended; the value gives run_sync something to hand
    // back to the assertion.
    co_return true;
  };
  EXPECT_TRUE(testkit::run_sync(task(ui, slot, pool)));
  set_blocking_job_fault_for_testing({});
  pool.reset();
  ASSERT_EQ(look_threads.size(), 1u) << "the look ran on the pool";
  EXPECT_NE(look_threads[0], std::this_thread::get_id());
  // A download attempt would have left a progress record, as the download tests show.
  EXPECT_FALSE(slot->progress);
}

// The steps build on each other: "bin/ui" is first absent, then lacks an index, then has a folder
// of that name, and finally a real file. Moving a check changes which state it sees.
TEST(UiDirTest, ChoosesProgramThenConfigThenRelative) {
  testkit::TempDir dir;
  const fs::path program = dir.path() / "bin" / "tarnbeck-agent";
  const fs::path beside = dir.path() / "bin" / "ui";
  const fs::path config = dir.path() / "cfg" / "config.toml";
  // Nothing exists on disk yet, so this answer comes from the path alone.
  EXPECT_EQ(web::program_ui_dir(program), beside);
  EXPECT_EQ(web::program_ui_dir(fs::path("tarnbeck-agent")), std::nullopt) << "no parent";
  EXPECT_EQ(web::program_ui_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(web::ui_dir_if_indexed(std::nullopt), std::nullopt);
  ASSERT_TRUE(platform::ensure_directory(beside));
  ASSERT_TRUE(platform::write_file_atomically(beside / "app.js", "x"));
  // A "ui" beside the program without index.html is not used.
  EXPECT_EQ(web::ui_dir_if_indexed(beside), std::nullopt);
  EXPECT_EQ(web::ui_bundle_dir(program, config), dir.path() / "cfg" / "ui");
  ASSERT_TRUE(platform::ensure_directory(beside / "index.html"));
  EXPECT_EQ(web::ui_bundle_dir(program, config), dir.path() / "cfg" / "ui")
      << "a folder is no file";
  // fs::remove also deletes an empty directory, which makes room for the file of the same name.
  fs::remove(beside / "index.html");
  ASSERT_TRUE(platform::write_file_atomically(beside / "index.html", "x"));
  EXPECT_EQ(web::ui_dir_if_indexed(beside), beside);
  EXPECT_EQ(web::ui_bundle_dir(program, config), beside);
  // A bare "config.toml" has an empty parent path, so the result is relative to the working
  // directory.
  EXPECT_EQ(web::ui_bundle_dir(std::nullopt, "config.toml"), fs::path("ui"));
  // A directory given explicitly is returned although it was never created and a usable one lies
  // beside the program.
  EXPECT_EQ(web::ui_dir(dir.path() / "given", "config.toml"), dir.path() / "given");
}

}  // namespace
}  // namespace tarnbeck::agent
