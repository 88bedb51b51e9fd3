/*
 * Pins how a failed object-store receive is treated. Error texts are sorted into terminal,
 * resumable or neither, and that verdict decides whether partial data on disk is deleted or kept
 * for a later resume. The classifiers work on plain strings, so the tests feed them whole
 * messages, some produced by tag_storage_error, and then run the clean-up functions on real
 * temporary directories. The last test drives the awaitable clean-up forms through a blocking pool
 * and uses the job fault hook to learn which thread a deletion ran on. The wait limits read from
 * an environment map are covered as well.
 */
#include "core/objectstore/receive_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::objectstore {
namespace {

// 1800 is the fallback. Zero, a negative number, a lone sign, text and a number too large for the
// type fall back with a warning, while an unset variable and bytes that are not valid UTF-8 fall
// back silently. A leading plus is accepted, so "+90" gives 90.
TEST(ReceiveErrors, WaitSettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t seconds;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 1800, false},
      {"+90", 90, false},
      {"90", 90, false},
      {"0", 1800, true},
      {"abc", 1800, true},
      {"-5", 1800, true},
      {"+", 1800, true},
      {"99999999999999999999", 1800, true},
      {std::string("\xff"), 1800, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the unset row has no entry at all rather than an empty one. The
    // log capture below is per case too, which keeps one row's warning out of the next row's
    // count.
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["TARNBECK_R2_CHUNK_WAIT_SECS"] = *c.value;
    testkit::LogCapture log("tarnbeck_core=debug");
    EXPECT_EQ(chunk_wait_limit(config::env_from_map(vars)).count(), c.seconds)
        << c.value.value_or("<unset>");
    EXPECT_EQ(log.matching("[R2Receiver] Ignoring invalid TARNBECK_R2_CHUNK_WAIT_SECS=").size(),
              c.warns ? 1u : 0u)
        << c.value.value_or("<unset>");
  }
  // An empty environment gives the default window of 600 seconds; the leading plus is accepted
  // here as well, so "+7" gives 7.
  EXPECT_EQ(interrupted_window(config::env_from_map({})).count(), 600);
  EXPECT_EQ(
      interrupted_window(config::env_from_map({{"TARNBECK_R2_INTERRUPTED_RESUME_SECS", "+7"}}))
          .count(),
      7);
}

// In these rows the two predicates are never both true, but both can be false: running out the
// 1800s chunk wait is neither terminal nor a resumable wait. One status word can decide the class,
// as "became interrupted before the integrity checksum" is resumable and "became failed before the
// integrity checksum" is terminal.
TEST(ReceiveErrors, Classification) {
  struct Case {
    std::string text;
    bool terminal;
    bool resumable;
  };
  const Case cases[] = {
      {"Transfer t was Cancelled by the user", true, false},
      {"Chunk 3 not available: sender became interrupted before R2 chunk was available and did "
       "not resume within 600s; leaving transfer resumable",
       false, true},
      {"[checksum_wait_timeout] Timed out waiting for the sender to publish the integrity "
       "checksum for transfer t",
       false, true},
      {"Transfer t became interrupted before the integrity checksum was published", false, true},
      {"Transfer t became failed before the integrity checksum was published", true, false},
      {"R2 metadata inconsistent: total_chunks=2 != ceil(file_size=0/chunk_size=4)", true, false},
      {"Chunk 1 not available: timed out after 1800s waiting for the sender to upload it (set "
       "TARNBECK_R2_CHUNK_WAIT_SECS to extend)",
       false, false},
      {"[disk_full] Failed to write staged file /x: No space left on device", true, false},
      {"[read_only_fs] Failed to open temp file: Read-only file system", true, false},
      {"decrypt frame 12: Decryption failed", true, false},
      {"Shuttle integrity check failed: expected a, got b", true, false},
      // Library wording is not ours: a cancelled HTTP operation or a time-out keeps the data.
      {"TarnBeck transfer network error: Operation timed out", false, false},
      {"Chunk 4 download returned 400 Bad Request", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_receive_error(c.text), c.terminal) << c.text;
    EXPECT_EQ(is_resumable_wait_error(c.text), c.resumable) << c.text;
  }
  // The tag may stand anywhere in the text but counts only with its square brackets; the bare word
  // is not enough.
  EXPECT_TRUE(is_checksum_wait_timeout("x [checksum_wait_timeout] y"));
  EXPECT_FALSE(is_checksum_wait_timeout("checksum_wait_timeout"));
}

TEST(ReceiveErrors, StorageTagsOnlyFullAndReadOnlyDisks) {
  struct Case {
    int errno_value;
    const char* prefix;
  };
  // 39 and 112 mean "directory not empty" and "host is down" on Linux: no tag.
  const Case cases[] = {{ENOSPC, "[disk_full] "},
                        {EDQUOT, "[disk_full] "},
                        {EROFS, "[read_only_fs] "},
                        {39, ""},
                        {112, ""},
                        {EIO, ""}};
  for (const auto& c : cases) {
    std::string text = transfer::tag_storage_error(
        "Failed to write", std::error_code(c.errno_value, std::generic_category()));
    // Searching backwards from position 0 makes this a "starts with" test. For an untagged code
    // the prefix is empty, so the text has to begin with "Failed to write: " itself.
    EXPECT_EQ(text.rfind(std::string(c.prefix) + "Failed to write: ", 0), 0u) << text;
    // Ties the tag to the classifier: ENOSPC yields "[disk_full] " and is terminal, while EIO
    // stays untagged and so leaves the partial data in place.
    EXPECT_EQ(is_terminal_receive_error(text), c.prefix[0] != '\0') << text;
  }
}

// A status leads to a failure text, to sender_finished, or to neither. Matching is case-sensitive,
// so "Completed" is treated like a missing status and does not end the wait.
TEST(ReceiveErrors, ManifestWaitStatus) {
  EXPECT_EQ(manifest_wait_status("failed").failure,
            "sender reported failure while waiting for E2E manifest");
  EXPECT_EQ(manifest_wait_status("cancelled").failure,
            "transfer was cancelled while waiting for E2E manifest");
  EXPECT_TRUE(manifest_wait_status("ready").sender_finished);
  EXPECT_TRUE(manifest_wait_status("completed").sender_finished);
  auto other = manifest_wait_status("Completed");
  EXPECT_FALSE(other.sender_finished);
  EXPECT_FALSE(other.failure);
  EXPECT_FALSE(manifest_wait_status(std::nullopt).sender_finished);
}

// The returned bool says whether the error called for deletion, not whether something was removed:
// a terminal error still answers true when both files are already gone.
TEST(ReceiveErrors, CleanupDeletesOnlyAfterTerminalErrors) {
  testkit::TempDir dir;
  auto temp = dir / ".t.a.tmp";
  auto side = dir / ".t.a.progress";
  auto make = [&] {
    std::ofstream(temp) << "x";
    std::ofstream(side) << "{}";
  };
  auto folder = platform::ConfinedDir::open(dir.path());
  ASSERT_TRUE(folder);
  // Clean-up takes bare names that are resolved inside the opened folder, so only the last path
  // component is passed.
  const std::string t = temp.filename().string(), s = side.filename().string();
  make();
  // The data file and its sidecar share one fate. A sidecar that outlived its data would claim
  // chunks that are no longer on disk.
  EXPECT_FALSE(
      cleanup_failed_file_receive(*folder, t, s, "TarnBeck transfer network error: reset"));
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(side));
  EXPECT_TRUE(cleanup_failed_file_receive(*folder, t, s, "decrypt frame 0: Decryption failed"));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(side));
  // Already gone is fine.
  EXPECT_TRUE(cleanup_failed_file_receive(*folder, t, s, "transfer was cancelled"));
  // A link at the temporary name goes as a link: what it points to stays.
  testkit::TempDir outside;
  std::ofstream(outside / "kept") << "x";
  std::filesystem::create_symlink(outside / "kept", temp);
  EXPECT_TRUE(cleanup_failed_file_receive(*folder, t, s, "transfer was cancelled"));
  // is_symlink looks at the entry itself. exists() follows the link, so it would also be false if
  // the link had stayed and its target had been deleted.
  EXPECT_FALSE(std::filesystem::is_symlink(temp));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept"));

  // The staging folder holds a file in a subdirectory, so only a recursive removal can make the
  // last check of this test pass.
  auto staging = dir / ".tb-t.tmp";
  std::filesystem::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "f") << "x";
  EXPECT_FALSE(cleanup_failed_folder_receive(staging, "[checksum_wait_timeout] checksum late"));
  EXPECT_TRUE(std::filesystem::exists(staging / "sub" / "f"));
  EXPECT_TRUE(cleanup_failed_folder_receive(staging, "[disk_full] Failed to write"));
  EXPECT_FALSE(std::filesystem::exists(staging));
}

// The forms a receive awaits on its loop delete on the pool, and are done when they complete.
TEST(ReceiveErrors, CleanupFromALoopDeletesOnThePool) {
  // The hook writes the map from the pool's thread while the test body reads it from its own, so
  // both sides take this lock.
  std::mutex mu;
  // One entry per label, holding the thread of its latest run.
  std::map<std::string, std::thread::id> ran;  // job label -> thread
  // The hook is used only as an observer here: it notes the job's label and the current thread,
  // and injects no fault.
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    std::lock_guard hold(mu);
    ran[std::string(label)] = std::this_thread::get_id();
  });
  // The hook refers to mu and ran by reference, so it has to be cleared on each way out, including
  // the early return of a failed ASSERT. Being declared after them, this guard is destroyed before
  // them.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  BlockingPool pool(1, 4);
  testkit::TempDir dir;
  auto temp = dir / ".t.a.tmp";
  auto side = dir / ".t.a.progress";
  std::ofstream(temp) << "x";
  std::ofstream(side) << "{}";
  auto opened = platform::ConfinedDir::open(dir.path());
  ASSERT_TRUE(opened);
  auto folder = std::make_shared<const platform::ConfinedDir>(std::move(*opened));
  const std::string t = temp.filename().string(), s = side.filename().string();
  EXPECT_FALSE(testkit::run_sync(
      cleanup_failed_file_receive_on(pool, folder, t, s, "TarnBeck transfer network error")));
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(side));
  EXPECT_TRUE(testkit::run_sync(
      cleanup_failed_file_receive_on(pool, folder, t, s, "integrity check failed")));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(side));

  auto staging = dir / ".tb-t.tmp";
  std::filesystem::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "f") << "x";
  EXPECT_FALSE(testkit::run_sync(
      cleanup_failed_folder_receive_on(pool, staging, "[checksum_wait_timeout] checksum late")));
  EXPECT_TRUE(std::filesystem::exists(staging / "sub" / "f"));
  EXPECT_TRUE(testkit::run_sync(
      cleanup_failed_folder_receive_on(pool, staging, "[disk_full] Failed to write")));
  EXPECT_FALSE(std::filesystem::exists(staging));

  std::lock_guard hold(mu);
  for (const char* label : {"failed file receive clean-up", "failed folder receive clean-up"}) {
    // Checked before the lookup below, because operator[] would insert a missing label and so
    // change the size tested at the end.
    ASSERT_TRUE(ran.contains(label)) << label;
    EXPECT_NE(ran[label], std::this_thread::get_id()) << label;
  }
  EXPECT_EQ(ran.size(), 2u);  // a kept receive schedules no deletion
}

}  // namespace
}  // namespace tarnbeck::objectstore
