// r2_receive_folder against the cloud stand-in's signed object store and s3rver: bundles
// uploaded by the real object-store backend (plain and sealed), legacy manifests and their chunk
// objects written by legacy_folder_writer.py, faults injected by the stand-in.
#include "core/objectstore/folder_receive.h"

#include "core/objectstore/folder_receive_test_support.h"

namespace tarnbeck::objectstore::folder_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreFolderOverStoresTest,
                         ::testing::Values(Store::kStandIn, Store::kS3rver), store_name);

// One folder is sent twice, plain and then sealed, and must arrive identical both times with the
// same log lines. A separate transfer id and share directory for each pass keep the second from
// finding the first one's files.
TEST_P(ObjectStoreFolderOverStoresTest, NestedFolderArrivesSealedAndPlain) {
  const fs::path source = src_dir_ / "Photos";
  // With 300 files, make_tree yields 6 empty ones (indexes 0, 50, up to 250) and 8 larger than a
  // 65536-byte chunk, such as index 1 with 70001 bytes. The receive therefore meets entries with
  // no data and entries that span chunks.
  make_tree(source, 300, 1);
  const Bundle b = bundle_of(source, "Photos");
  ASSERT_EQ(b.entries.size(), 300u);
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    reset_cloud();
    const std::string tid = sealed ? "t-sealed" : "t-plain";
    record(tid);
    send_bundle(tid, b, {.sealed = sealed});
    const fs::path share = dest_dir_ / tid;
    // The capture has to exist before the receive starts, since the checks below count lines
    // written while it runs.
    testkit::LogCapture log(kLogFilter);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(same_tree(source, share / "Photos"));
    EXPECT_EQ(log.matching("[R2Folder] Streaming bundle complete: 300 files, " +
                           std::to_string(b.content.size()) + " bytes in ")
                  .size(),
              1u);
    // Rounds up to whole chunks of the default Send size: 65536 bytes give 1 and 65537 give 2. An
    // empty stream would give 0 here while send_bundle declares 1, so the formula relies on the
    // tree having content.
    const auto chunks = (b.content.size() + 65535) / 65536;
    EXPECT_EQ(log.matching(fmt::format("[R2] Folder transfer {} download complete (size={}, "
                                       "chunks={})",
                                       tid, b.content.size(), chunks))
                  .size(),
              1u);
    EXPECT_EQ(last_status(tid), "completed");
    EXPECT_TRUE(leftovers(share).empty());
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
    // The presign timing line is the single-file receive's alone.
    EXPECT_TRUE(log.matching(" URLs in ").empty());
    // With s3rver, no object went through the stand-in.
    if (GetParam() == Store::kS3rver) {
      EXPECT_TRUE(chunk_gets().empty());
    }
  }
}

// The sender stops half-way: the receive keeps its staging directory and sidecar, reports
// nothing, and the next receive fetches only what is missing.
TEST_P(ObjectStoreFolderOverStoresTest, InterruptedReceiveResumesWithTheMissingChunksOnly) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 40, 2);
  const Bundle b = bundle_of(source, "Photos");
  const std::string tid = "t-resume";
  // Must match the chunk count send_bundle works out for the same 4096-byte chunks. File 1 alone
  // has 70001 bytes, which takes 18 chunks, so the tree is well above the minimum asserted next.
  const std::uint32_t chunks = static_cast<std::uint32_t>((b.content.size() + 4095) / 4096);
  ASSERT_GT(chunks, 4u);
  std::set<std::uint32_t> late;
  // The upper half is held back: with 18 chunks, late is 9 to 17 and completedChunks below is 9.
  for (std::uint32_t i = chunks / 2; i < chunks; ++i) late.insert(i);
  record(tid);
  // With finish off, only the early manifest and the first half of the chunks are uploaded; no
  // final manifest or checksum follows, as when a sender stops part-way.
  send_bundle(tid, b, {.chunk = 4096, .skip = late, .finish = false});
  set_status(tid, {{"status", "interrupted"}, {"completedChunks", chunks / 2}});
  const fs::path dest = dest_dir_ / "Photos";
  auto ctx = context({{"TARNBECK_R2_INTERRUPTED_RESUME_SECS", "5"}});
  {
    // The inner scope ends this capture before the second receive, so the count covers the
    // interrupted run alone.
    testkit::LogCapture log(kLogFilter);
    EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(
        log.matching("[R2] Folder transfer t-resume interrupted; leaving it resumable").size(), 1u);
  }
  EXPECT_TRUE(failure_report(tid).is_null());
  // The staging directory is found from the destination's parent and the transfer id. The second
  // receive must reuse both, or it would not find the chunks already written.
  const fs::path staging = bundle_staging_dir(dest_dir_.path(), tid);
  EXPECT_TRUE(fs::exists(staging / ".tarnbeck.progress"));
  EXPECT_FALSE(fs::exists(dest));

  reset_cloud();
  record(tid);
  // The second send leaves out the chunks the first one delivered and finishes with the checksum
  // of the whole stream. The receive can complete only by joining its staged first half with the
  // newly fetched second half.
  std::set<std::uint32_t> early;
  for (std::uint32_t i = 0; i < chunks / 2; ++i) early.insert(i);
  send_bundle(tid, b, {.chunk = 4096, .skip = early});
  // Taken after the send, so that chunks_asked looks only at requests made by the second receive.
  const auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  // Equality checks both directions: an index below chunks / 2 would mean a staged chunk was asked
  // for again, and an absent one would mean a gap.
  EXPECT_EQ(chunks_asked(tid, before), late);
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_FALSE(fs::exists(staging));
}

// The receive itself is stopped half-way (the agent shuts down): its downloads stop with it,
// the staging directory keeps a record of every chunk written, the caller's bookkeeping still
// runs, and the next receive fetches only the chunks that are missing.
TEST_F(ObjectStoreFolderTest, ReceiveAbortedHalfWayResumesWithTheMissingChunksOnly) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 40, 5);
  const Bundle b = bundle_of(source, "Photos");
  const std::string tid = "t-abort";
  const std::uint32_t chunks = static_cast<std::uint32_t>((b.content.size() + 4095) / 4096);
  const std::uint32_t stalled = chunks / 2;
  record(tid);
  send_bundle(tid, b, {.chunk = 4096});
  // The stall marks a known point in the download: once this chunk is asked for, the receive stays
  // there until the abort.
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled),
                             {{{"stall_after", 0}, {"stall", 600}}}));
  const fs::path dest = dest_dir_ / "Photos";
  // With a single download at a time, the chunks before the stalled one are finished when it is
  // asked for. More in flight would make the set still missing after the abort depend on timing.
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  bool finished = false;
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  in.on_finished = [&finished] { finished = true; };
  // The receive gets its own io_context and thread so that this thread can watch the journal and
  // abort it. The task is spawned before the thread starts because io.run() returns at once when
  // it has no work. The coroutine keeps a pointer to ctx, which must outlive the join.
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string wanted = fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled);
  bool asked = false;
  // The wait is bounded by 5000 reads of the journal, not by a clock. Aborting before the stalled
  // chunk is seen would leave fewer chunks staged than the comparison at the end expects.
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& p : chunk_gets()) asked = asked || p == wanted;
  }
  EXPECT_TRUE(asked);
  task.abort();
  // io.run() returns once the aborted task has ended, so the join is also the wait for its
  // cleanup. It must come before finished is read, because the runner thread writes that flag.
  runner.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure_report(tid).is_null());
  const fs::path staging = bundle_staging_dir(dest_dir_.path(), tid);
  ASSERT_TRUE(fs::exists(staging / ".tarnbeck.progress"));
  EXPECT_FALSE(fs::exists(dest));

  // The second receive asks for the stalled chunk again, so the store is reset and the whole
  // bundle sent anew. All chunks are on offer this time, and only the staged record keeps the
  // early ones from being fetched.
  ASSERT_TRUE(cloud().reset());
  record(tid);
  send_bundle(tid, b, {.chunk = 4096});
  const auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  // Sets are compared, so a chunk fetched twice through a retry does not fail the test, while a
  // fetch of any index below stalled does.
  std::set<std::string> fetched;
  for (auto& p : chunk_gets(before)) fetched.insert(p);
  std::set<std::string> missing;
  for (std::uint32_t i = stalled; i < chunks; ++i) {
    missing.insert(fmt::format("/objects/transfers/{}/chunk-{}", tid, i));
  }
  EXPECT_EQ(fetched, missing);
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_FALSE(fs::exists(staging));
}

// Unlike the bundle form, an aborted legacy receive keeps nothing for a later resume: no staging,
// no partial files, and an older file at a carried path retains its contents.
TEST_F(ObjectStoreFolderTest, LegacyReceiveAbortedHalfWayLeavesTheFolderAsItWas) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 20, 6);
  const std::string tid = "t-legacy-abort";
  record(tid);
  auto manifest = send_legacy(tid, source, 4096, 1024);
  publish_legacy(tid, manifest);
  const int stalled = manifest.value("totalChunks", 0) / 2;
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled),
                             {{{"stall_after", 0}, {"stall", 600}}}));
  const fs::path dest = dest_dir_ / "Photos";
  // This is the path make_tree gives index 0, which is empty in the source. A receive that touched
  // it too early would change its contents and show up in the snapshot.
  write(dest / "d0" / "e0" / "f0.bin", "older");
  const auto before = snapshot(dest_dir_.path());
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  bool finished = false;
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  // Legacy chunk data is placed by this size, so it has to equal the 4096 passed to send_legacy.
  in.chunk_size = 4096;
  in.on_finished = [&finished] { finished = true; };
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string wanted = fmt::format("/objects/transfers/{}/chunk-{}", tid, stalled);
  bool asked = false;
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& p : chunk_gets()) asked = asked || p == wanted;
  }
  EXPECT_TRUE(asked);
  task.abort();
  runner.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(failure_report(tid).is_null());
  EXPECT_TRUE(snapshot(dest_dir_.path()) == before);
  // The snapshot holds regular files only; leftovers also reports directories, so an empty staging
  // directory would be caught here.
  EXPECT_TRUE(leftovers(dest_dir_.path()).empty());
}

// Legacy chunks are taken as they finish: while one chunk is held up, the others go on and
// every chunk of the window is asked for, two at a time.
TEST_F(ObjectStoreFolderTest, LegacyChunksAreTakenAsTheyFinish) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 20, 8);
  const std::string tid = "t-legacy-order";
  record(tid);
  auto manifest = send_legacy(tid, source, 4096, 1024);
  publish_legacy(tid, manifest);
  const int chunks = manifest.value("totalChunks", 0);
  ASSERT_GE(chunks, 6);
  // Here the stall is given a name instead of a number, and chunk 0 stays held until the release
  // request further down sends the same name.
  ASSERT_TRUE(cloud().script("GET", fmt::format("/objects/transfers/{}/chunk-0", tid),
                             {{{"stall_after", 0}, {"stall", "legacy-order-chunk-0"}}}));
  // Chunk 0 occupies one of the two slots, so the rest must all pass through the other. If
  // finished chunks were taken in index order, the last one might never be asked for while chunk 0
  // is held.
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "2"}});
  const fs::path dest = dest_dir_ / "Photos";
  FolderReceiveInputs in;
  in.transfer_id = tid;
  in.destination = dest;
  in.chunk_size = 4096;
  boost::asio::io_context io;
  auto task = spawn_task(io.get_executor(), receive_as_task(&ctx, std::move(in)), "receive");
  std::thread runner([&io] { io.run(); });
  const std::string first = fmt::format("/objects/transfers/{}/chunk-0", tid);
  const std::string last = fmt::format("/objects/transfers/{}/chunk-{}", tid, chunks - 1);
  bool asked = false;
  int first_asked = 0;
  for (int i = 0; i < 5000 && !asked; ++i) {
    // chunk_gets returns the whole journal on each pass, so the count starts again from zero;
    // otherwise one request would be counted many times.
    first_asked = 0;
    for (auto& p : chunk_gets()) {
      asked = asked || p == last;
      first_asked += p == first ? 1 : 0;
    }
  }
  EXPECT_TRUE(asked);
  // Still the first request for chunk 0: the rest did not wait for it to give up.
  EXPECT_EQ(first_asked, 1);
  auto released =
      cloud().request("POST", "/_control/release", R"({"name":"legacy-order-chunk-0"})");
  ASSERT_TRUE(released && released->status == 200);
  runner.join();
  // The runner has already ended, so this only collects the task's result. The outer Result tells
  // whether the task itself ran to its end, the inner value how the receive went.
  auto out = run_sync(task.join());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(same_tree(source, dest));
}

// The chunk size bounds a legacy chunk's success body only: a refusal whose error document is
// longer than the chunk is judged by its status (a 503 retried and the receive completes, a 404
// of a transfer its sender finished reported missing), while a success body longer than the
// chunk is still refused.
TEST_F(ObjectStoreFolderTest, LegacyChunkErrorAnswersLongerThanTheChunkAreJudgedByTheirStatus) {
  struct Case {
    int status;
    std::size_t document;
    std::string error;  // empty: the receive completes
    std::size_t gets;   // of the scripted chunk
  };
  // Both document sizes exceed the 4096-byte chunk. The script holds one answer, so after a 503
  // the second GET receives the real chunk, giving 2 gets; the 404 and the oversized 200 are final
  // after 1.
  const Case cases[] = {
      {503, 5000, "", 2},
      {503, 1 << 20, "", 2},
      {404, 5000,
       "Chunk 0 not available: sender reported the transfer complete, but this chunk is missing "
       "from R2",
       1},
      {200, 5000, "Invalid chunk 0: the body holds more than the chunk size 4096", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.document << " bytes");
    ASSERT_TRUE(cloud().reset());
    const std::string tid = "t-legacy-doc-" + std::to_string(n++);
    const fs::path source = src_dir_ / tid / "Photos";
    make_tree(source, 6, 4);
    record(tid);
    // Publishing also sets the status to ready, which is what turns the 404 into a chunk missing
    // from a finished transfer.
    publish_legacy(tid, send_legacy(tid, source, 4096, 1024));
    const std::string chunk0 = fmt::format("/objects/transfers/{}/chunk-0", tid);
    ASSERT_TRUE(cloud().script("GET", chunk0,
                               {{{"status", c.status}, {"body", std::string(c.document, '<')}}}));
    const fs::path dest = dest_dir_ / tid / "Photos";
    auto ctx = context();
    const FileReceiveOutcome out = receive(ctx, tid, dest, 4096);
    std::size_t asked = 0;
    for (const auto& p : chunk_gets()) asked += p == chunk0 ? 1 : 0;
    EXPECT_EQ(asked, c.gets);
    if (c.error.empty()) {
      EXPECT_EQ(out, FileReceiveOutcome::kCompleted);
      EXPECT_TRUE(same_tree(source, dest));
    } else {
      EXPECT_EQ(out, FileReceiveOutcome::kFailed);
      // failure_report returns null when no failed status was sent, and value() throws on null, so
      // a receive that fails without reporting it fails the test too.
      const std::string error = failure_report(tid).value("errorMessage", "");
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A file job of a folder receive that throws fails the receive with its own text, on each of
// the three ways a folder arrives, and the folder stays as it was.
TEST_F(ObjectStoreFolderTest, FolderJobThatThrowsFailsTheReceive) {
  // The fault hook is set through a free function and would outlast this test. The guard clears it
  // even when an assertion or exception leaves the loop early.
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  // Each label serves twice: it picks the job that throws, and it begins the expected error, as in
  // "bundle unpack task failed: injected".
  const struct {
    const char* way;  // "streaming", "materialised" or "legacy"
    const char* label;
  } cases[] = {
      {"streaming", "staged bundle preparation task failed"},
      {"streaming", "staged bundle verify join error"},
      {"streaming", "staged bundle placement task failed"},
      {"materialised", "bundle unpack task failed"},
      {"legacy", "legacy folder preparation task failed"},
      {"legacy", "legacy chunk write task failed"},
      {"legacy", "legacy folder verify task failed"},
      {"legacy", "legacy folder placement task failed"},
  };
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 12, 9);
  const Bundle b = bundle_of(source, "Photos");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "t-folder-job-" + std::to_string(n++);
    record(tid);
    if (std::string_view(c.way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 4096, 1024));
    } else {
      Send s;
      // Two bytes after the last entry make the declared total differ from the sum of the entry
      // sizes, which sends the receive through the temporary bundle file.
      if (std::string_view(c.way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
    }
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "older.txt", "older");
    const auto before = snapshot(dest_dir_ / tid);
    const std::string label = c.label;
    set_blocking_job_fault_for_testing([label](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    auto ctx = context();
    // The legacy form places chunk data by the task's chunk size (the bundle form ignores it).
    EXPECT_EQ(receive(ctx, tid, dest, 4096), FileReceiveOutcome::kFailed);
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(failure_report(tid).value("errorMessage", ""), label + ": injected");
    // A failed receive may leave working files behind, so they are filtered out and only ordinary
    // files compared. The ".tb-" test looks at the whole path, which also drops files inside a
    // staging directory.
    std::map<std::string, std::string> after;
    for (const auto& [path, body] : snapshot(dest_dir_ / tid)) {
      if (path.find(".tb-") == std::string::npos && !path.ends_with(".tmp") &&
          !path.ends_with(".progress")) {
        after[path] = body;
      }
    }
    EXPECT_TRUE(after == before);
  }
}

// The 100 padding bytes belong to the stream and its checksum but to no entry. The receive must
// log both totals, unpack the entries from a temporary bundle, and let no padding reach a file.
TEST_P(ObjectStoreFolderOverStoresTest, SizesThatDoNotAddUpGoThroughATemporaryBundle) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 30, 3);
  const Bundle b = bundle_of(source, "Photos");
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    reset_cloud();
    const std::string tid = sealed ? "t-mat-sealed" : "t-mat-plain";
    record(tid);
    send_bundle(tid, b, {.sealed = sealed, .padding = std::string(100, 'p')});
    const fs::path share = dest_dir_ / tid;
    testkit::LogCapture log(kLogFilter);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kCompleted);
    EXPECT_EQ(log.matching(fmt::format("[R2Folder] falling back to materialized bundle temp file "
                                       "because total_size {} != sum(entry.size) {}",
                                       b.content.size() + 100, b.content.size()))
                  .size(),
              1u);
    EXPECT_TRUE(same_tree(source, share / "Photos"));
    EXPECT_TRUE(leftovers(share).empty());
  }
}

// Into a folder that already holds files: a failure leaves every file as it was; success
// replaces exactly the entries carried and keeps the rest.
TEST_P(ObjectStoreFolderOverStoresTest, ExistingFilesChangeOnlyOnSuccess) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> status_after_send;
    FileReceiveOutcome outcome;
    std::string error_start;
    bool with_directory_in_the_way = false;
  };
  const std::string wrong(64, 'b');
  // The order matters: the cancelled case expects the id t-existing-1, which it gets by being
  // second in the list.
  const Case cases[] = {
      {"checksum mismatch", nlohmann::json{{"status", "ready"}, {"checksum", wrong}},
       FileReceiveOutcome::kFailed, "Shuttle integrity check failed: expected " + wrong},
      {"cancelled", nlohmann::json{{"status", "cancelled"}}, FileReceiveOutcome::kFailed,
       "Transfer t-existing-1 became cancelled"},
      {"folder where a file goes", std::nullopt, FileReceiveOutcome::kFailed,
       "[code:dest_name_conflict] A folder or file with the same name already exists at the "
       "destination, so \"b.bin\" couldn't be saved.",
       true},
      {"success", std::nullopt, FileReceiveOutcome::kCompleted, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-existing-" + std::to_string(n++);
    const fs::path source = src_dir_ / tid / "Photos";
    std::mt19937_64 rng(n);
    write(source / "a.bin", random_bytes(5000, rng));
    write(source / "sub" / "b.bin", random_bytes(90000, rng));
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "a.bin", "old a");
    write(dest / "keep.txt", "kept");
    write(dest / "sub" / "c.txt", "kept too");
    if (c.with_directory_in_the_way) {
      // A directory at sub/b.bin blocks that entry alone. The snapshot then shows that a.bin,
      // which could have been replaced, also keeps its old contents.
      write(dest / "sub" / "b.bin" / "inner", "inside");
    } else {
      write(dest / "sub" / "b.bin", "old b");
    }
    const auto before = snapshot(dest);
    record(tid);
    send_bundle(tid, bundle_of(source, "Photos"), {});
    // Applied after send_bundle has completed the transfer, so it overrides the ready status and
    // the true checksum set there.
    if (c.status_after_send) set_status(tid, *c.status_after_send);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest), c.outcome);
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      auto expected = before;
      expected["a.bin"] = read(source / "a.bin");
      expected["sub/b.bin"] = read(source / "sub" / "b.bin");
      EXPECT_TRUE(snapshot(dest) == expected);
      EXPECT_TRUE(leftovers(dest_dir_ / tid).empty());
    } else {
      const std::string error = failure_report(tid).value("errorMessage", "");
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
      EXPECT_TRUE(snapshot(dest) == before);
    }
  }
}

// With 65536-byte chunks and packing below 4096, one.bin takes 3 chunks, two.bin fills exactly 1,
// and the four small files (3320 bytes together) share 1 packed chunk: 5 in all. The empty file
// needs no chunk but is still among the 7 verified.
TEST_P(ObjectStoreFolderOverStoresTest, LegacyManifestFilesArriveAndAreVerified) {
  const fs::path source = src_dir_ / "Photos";
  std::mt19937_64 rng(7);
  // Names that a text search would take for a bundle manifest's words.
  write(source / "format", random_bytes(300, rng));
  write(source / "bundle", random_bytes(20, rng));
  write(source / "big" / "one.bin", random_bytes(150000, rng));
  write(source / "big" / "two.bin", random_bytes(65536, rng));
  write(source / "small" / "a.txt", random_bytes(1000, rng));
  write(source / "small" / "b.txt", random_bytes(2000, rng));
  write(source / "empty", "");
  const std::string tid = "t-legacy";
  record(tid);
  auto manifest = send_legacy(tid, source, 65536, 4096);
  publish_legacy(tid, manifest);
  const fs::path dest = dest_dir_ / "Photos";
  write(dest / "big" / "one.bin", "older");
  write(dest / "other.txt", "not in the manifest");
  testkit::LogCapture log(kLogFilter);
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kCompleted);
  EXPECT_EQ(log.matching("[R2Folder] Legacy manifest format detected, falling back").size(), 1u);
  EXPECT_EQ(log.matching("[R2Folder] Verified file ").size(), 7u);
  EXPECT_EQ(log.matching("[R2Folder] Downloading 5 chunks (1 packed) with concurrency=").size(),
            1u);
  EXPECT_EQ(read(dest / "other.txt"), "not in the manifest");
  // The receive must keep this extra file, but diff -r would report it as a difference, so it is
  // removed once checked.
  fs::remove(dest / "other.txt");
  EXPECT_TRUE(same_tree(source, dest));
  EXPECT_TRUE(leftovers(dest_dir_.path()).empty());
  EXPECT_EQ(last_status(tid), "completed");
}

// The first case fails only after its chunks are fetched, the other two while the manifest is
// checked, before any chunk is even presigned. In each, one.bin and a.txt keep their older
// contents although their own data is sound.
TEST_P(ObjectStoreFolderOverStoresTest, LegacyFailuresLeaveTheOlderFilesUntouched) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
    bool fetches;  // whether any chunk is asked for
  };
  const Case cases[] = {
      {"wrong checksum of one file",
       [](nlohmann::json& m) {
         for (auto& f : m["files"]) {
           if (f["path"] == "small/b.txt") f["checksum"] = std::string(64, 'c');
         }
       },
       "Checksum mismatch for small/b.txt: expected " + std::string(64, 'c') + ", got ", true},
      {"packed entry past its chunk",
       [](nlohmann::json& m) {
         // 65000 + 2000 is 67000, past the 65536-byte end of the packed chunk, so the entry is
         // refused from the manifest's numbers alone.
         for (auto& f : m["files"]) {
           if (f["path"] == "small/b.txt") f["offsetInChunk"] = 65000;
         }
       },
       "Packed entry small/b.txt lies outside its chunk: offsetInChunk 65000 + size 2000 > chunk "
       "size 65536",
       false},
      {"chunk past totalChunks", [](nlohmann::json& m) { m["files"][0]["endChunk"] = 99; },
       "Legacy manifest entry big/one.bin names chunk 98 outside totalChunks 4", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-legacy-fail-" + std::to_string(n++);
    const fs::path source = src_dir_ / tid / "Photos";
    std::mt19937_64 rng(n);
    write(source / "big" / "one.bin", random_bytes(150000, rng));
    write(source / "small" / "a.txt", random_bytes(1000, rng));
    write(source / "small" / "b.txt", random_bytes(2000, rng));
    record(tid);
    auto manifest = send_legacy(tid, source, 65536, 4096);
    // The chunk objects are already uploaded and stay as written; only the manifest is altered,
    // and it must be changed before publishing.
    c.change(manifest);
    publish_legacy(tid, manifest);
    const fs::path dest = dest_dir_ / tid / "Photos";
    write(dest / "big" / "one.bin", "older one");
    write(dest / "small" / "a.txt", "older a");
    const auto before = snapshot(dest_dir_ / tid);
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest), FileReceiveOutcome::kFailed);
    const std::string error = failure_report(tid).value("errorMessage", "");
    // rfind from position 0 is a prefix test, needed because the checksum message goes on with the
    // digest actually computed.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(chunks_asked(tid).empty(), !c.fetches);
    EXPECT_TRUE(snapshot(dest_dir_ / tid) == before);
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore::folder_test
