// r2_receive_file end to end over both object stores: the acceptance cases (plain and sealed,
// resume, waits, conflicts, a full disk) against the stand-in's store and s3rver.
#include "core/objectstore/file_receive.h"

#include "core/objectstore/file_receive_test_support.h"

namespace tarnbeck::objectstore::receive_test {
namespace {

// Every TEST_P below runs once per store, with GetParam() telling which one; store_name supplies
// the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreReceiveOverStoresTest,
                         ::testing::Values(Store::kStandIn, Store::kS3rver), store_name);

// 40 MiB in chunks of 16 MiB makes three chunks, the last of 8 MiB, which is the 3 in the presign
// line checked below.
TEST_P(ObjectStoreReceiveOverStoresTest, FortyMebibytesArriveSealedAndPlain) {
  const std::string content = random_bytes(40 * kMiB, 1);
  for (bool sealed : {false, true}) {
    reset_cloud();
    // A new capture for each pass: the presign line carries no transfer id, so one shared by both
    // passes would count it twice.
    testkit::LogCapture log(kLogFilter);
    const std::string tid = sealed ? "t-sealed" : "t-plain";
    record(tid);
    if (sealed) {
      send_sealed(tid, content, 16 * kMiB, 65536);
    } else {
      send_plain(tid, content, 16 * kMiB);
    }
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 16 * kMiB), FileReceiveOutcome::kCompleted);
    // Digests are compared rather than the contents, so a mismatch prints two short strings and
    // not 40 MiB of bytes.
    EXPECT_EQ(b3(read(dest)), b3(content)) << tid;
    EXPECT_EQ(log.matching("[R2] Transfer " + tid + " download complete").size(), 1u);
    // One window of 3 chunks.
    EXPECT_EQ(log.matching("[R2Receiver] Presigned 3 URLs in ").size(), 1u);
    EXPECT_EQ(statuses_sent(tid).back(), "completed");
    EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
    EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
    // With s3rver, no object went through the stand-in.
    if (GetParam() == Store::kS3rver) {
      EXPECT_TRUE(requests_to("GET", "/objects/").empty());
    }
    // No presigned query reached a log line.
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
  }
}

// 196708 bytes make four chunks: 0 to 2 are full and chunk 3 holds the last 100 bytes. The two
// receives share the transfer id and the destination, so the second finds the temporary file and
// sidecar the first one left.
TEST_P(ObjectStoreReceiveOverStoresTest, InterruptedReceiveResumesWithTheMissingChunksOnly) {
  const std::string tid = "t-resume";
  const std::string content = random_bytes(3 * 65536 + 100, 2);
  record(tid);
  // The fourth argument lists the chunks left out and the last one says whether the transfer is
  // published. Here 0, 1 and 3 are in the store, chunk 2 is missing and no checksum is out.
  send_plain(tid, content, 65536, {2}, false);
  set_status(tid, {{"status", "interrupted"}, {"completedChunks", 3}});
  const fs::path dest = dest_dir_ / "r.bin";
  auto ctx = context({{"TARNBECK_R2_INTERRUPTED_RESUME_SECS", "5"}});
  {
    testkit::LogCapture log(kLogFilter);
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(log.matching("[R2] Transfer t-resume interrupted; leaving it resumable").size(), 1u);
  }
  EXPECT_TRUE(failure_report(tid).is_null());
  EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
  // An ASSERT, because the second half has nothing to resume from without the sidecar.
  ASSERT_TRUE(fs::exists(sidecar_of(dest, tid)));

  // The sender comes back and finishes; only chunk 2 is fetched again.
  reset_cloud();
  record(tid);
  send_plain(tid, content, 65536, {0, 1, 3}, true);
  testkit::LogCapture log(kLogFilter);
  // Requests counted up to here belong to the setup; the loop below looks only at what the second
  // receive adds.
  auto before = requests().size();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kCompleted);
  // Chunk 3 is already in although chunk 2 is not, so the count is 3 of 4 while the resume point
  // is the lowest missing chunk. The sidecar thus records single chunks, not just an unbroken run
  // from the start.
  EXPECT_EQ(log.matching("[R2Receiver] Found progress sidecar " + sidecar_of(dest, tid).string() +
                         ": 3/4 chunks, resuming from 2")
                .size(),
            1u);
  std::vector<std::string> fetched;
  auto all = requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i]["method"] == "GET" &&
        all[i]["path"].get<std::string>().find("/chunk-") != std::string::npos) {
      fetched.push_back(all[i]["path"]);
    }
  }
  // Only the stand-in's own store sees the downloads; both see what was presigned.
  if (GetParam() == Store::kStandIn) {
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_NE(fetched[0].find("/objects/transfers/t-resume/chunk-2?"), std::string::npos);
  }
  EXPECT_EQ(presigned_chunks(), std::vector<std::uint32_t>{2});
  EXPECT_TRUE(read(dest) == content);
}

// A sleep that uploads once, on a thread of its own, the first time the receiver pauses for an
// object that is not in the store yet (the 100 ms not-ready pause), then sleeps on the manual
// clock.
struct UploadOnNotReady {
  // Borrowed, like the hook itself: both must outlive every sleep the receive makes.
  testing::ManualTiming* timing = nullptr;
  std::function<void()> upload;
  // Set by the first matching pause, so a second one, even from another chunk in flight, does not
  // upload again. The test reads it afterwards to see that the pause really came.
  std::atomic<bool> done{false};
};

boost::asio::awaitable<void> upload_then_sleep(UploadOnNotReady* hook,
                                               std::chrono::milliseconds d) {
  // The pause is recognised by its length alone. The first one of 100 ms finds false, sets true
  // and uploads; later ones find true and only sleep, as do pauses of other lengths.
  if (d == 100ms && !hook->done.exchange(true)) {
    // The upload blocks in run_sync, so it gets a thread outside the coroutine that is running
    // here. Joining at once holds the receiver until chunk, manifest and completion are all
    // stored, so its next try cannot see half of them.
    std::thread uploader(hook->upload);
    uploader.join();
  }
  co_await testing::manual_sleep(hook->timing, d);
}

TEST_P(ObjectStoreReceiveOverStoresTest, ChunkMissingUntilUploadedIsWaitedFor) {
  const std::string tid = "t-late";
  const std::string content = random_bytes(3 * 65536, 10);
  record(tid);
  send_plain(tid, content, 65536, {1}, false);
  UploadOnNotReady hook;
  hook.timing = &timing_;
  hook.upload = [&] {
    auto backend = transfer::R2Backend::create(api_, no_waits());
    std::string piece = content.substr(65536, 65536);
    // Chunk 1 is bytes 65536 to 131071, the one piece send_plain left out.
    auto sent = run_sync(backend->send_chunk(
        tid, 1, transfer::SharedBytes(Bytes(piece.begin(), piece.end())), std::string(64, 'a')));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(run_sync(backend->upload_manifest(tid, entries(content.size()), content.size(), 3,
                                                  65536, b3(content))));
    // Completion comes last, since it publishes the checksum the receiver asks for once it has all
    // the chunks.
    EXPECT_TRUE(run_sync(backend->complete(tid, b3(content))));
  };
  auto ctx = context();
  UploadOnNotReady* h = &hook;
  // The lambda only passes the pointer on and is no coroutine itself, so a suspended sleep never
  // refers back to its capture.
  ctx.timing.sleep = [h](std::chrono::milliseconds d) { return upload_then_sleep(h, d); };
  const fs::path dest = dest_dir_ / "late.bin";
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(hook.done);
  EXPECT_TRUE(read(dest) == content);
  EXPECT_EQ(statuses_sent(tid).back(), "completed");
}

TEST_P(ObjectStoreReceiveOverStoresTest, WrongChecksumKeepsTheOlderFile) {
  const std::string tid = "t-sum";
  const std::string content = random_bytes(100000, 4);
  record(tid);
  send_plain(tid, content, 65536);
  const std::string wrong(64, 'b');
  // Overwrites the right checksum with one of 64 hex digits that does not match, so the download
  // succeeds and only the comparison can fail.
  set_status(tid, {{"status", "ready"}, {"checksum", wrong}});
  const fs::path dest = dest_dir_ / "kept.bin";
  std::ofstream(dest) << "older";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(read(dest), "older");
  EXPECT_EQ(failure_report(tid)["errorMessage"],
            "Shuttle integrity check failed: expected " + wrong + ", got " + b3(content));
  // Unlike an interrupted receive, a failed verification leaves nothing to resume from: both files
  // go.
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
}

TEST_P(ObjectStoreReceiveOverStoresTest, FlippedBitOfASealedObjectFailsDecryption) {
  const std::string tid = "t-flip";
  const std::string content = random_bytes(200000, 5);
  record(tid);
  send_sealed(tid, content, 65536, 16384);
  // The stored object is replaced by one with a bit flipped, in whichever store holds it.
  const std::string key = "transfers/" + tid + "/chunk-1";
  // Going through presigned URLs lets the same code alter the object in either store.
  auto get = cloud().presign("GET", key, 900s);
  auto put = cloud().presign("PUT", key, 900s);
  ASSERT_TRUE(get && put);
  auto got = cloud().request("GET", *get);
  ASSERT_TRUE(got && got->status == 200);
  std::string stored = got->body;
  // A frame holds 16384 bytes of content, so offset 20000 lies 3616 bytes past the first frame's
  // content, more than header and tag take up. Flipping one bit keeps the object's length, which
  // leaves decryption to notice it.
  stored[20000] ^= 0x04;  // inside the second frame
  auto replaced = cloud().request("PUT", *put, stored);
  ASSERT_TRUE(replaced && replaced->status == 200);
  const fs::path dest = dest_dir_ / "flip.bin";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  // Chunk 1 starts at frame 4 (4 frames per chunk); its second frame is counter 5.
  EXPECT_EQ(failure_report(tid)["errorMessage"], "decrypt frame 5: Decryption failed");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
}

// All chunks are uploaded but the transfer is not published, so the receive gets as far as the
// wait for the checksum. Both ways of stopping there count as interrupted: nothing is reported and
// both files stay.
TEST_P(ObjectStoreReceiveOverStoresTest, SenderStopsBeforeTheChecksum) {
  struct Case {
    const char* name;
    std::optional<std::string> status;  // none: the sender never publishes
    std::string log_line;
  };
  const Case cases[] = {
      {"interrupted", "interrupted", "[R2] Transfer t-stop-0 interrupted; leaving it resumable"},
      {"checksum wait runs out", std::nullopt,
       "[R2Receiver] Keeping downloaded temp file after checksum wait timeout: "},
  };
  // The first case's log line spells out t-stop-0, so that case has to stay first in the table.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_cloud();
    const std::string tid = "t-stop-" + std::to_string(n++);
    const std::string content = random_bytes(70000, 6);
    record(tid);
    send_plain(tid, content, 65536, {}, false);
    if (c.status) set_status(tid, {{"status", *c.status}});
    testkit::LogCapture log(kLogFilter);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kInterrupted);
    EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    EXPECT_TRUE(failure_report(tid).is_null());
    EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
    EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Download and verification succeed here and only the final rename fails, as a file cannot replace
// a directory.
TEST_P(ObjectStoreReceiveOverStoresTest, DirectoryAtTheDestinationIsAConflict) {
  const std::string tid = "t-dir";
  const std::string content = random_bytes(1000, 7);
  record(tid);
  send_plain(tid, content, 65536);
  const fs::path dest = dest_dir_ / "taken";
  fs::create_directories(dest / "inside");
  std::ofstream(dest / "inside" / "keep") << "k";
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid)["errorMessage"],
            "[code:dest_name_conflict] A folder or file with the same name already exists at the "
            "destination, so \"taken\" couldn't be saved. Remove or rename it and try the "
            "transfer again.");
  EXPECT_EQ(read(dest / "inside" / "keep"), "k");
  // The complete temporary file and its sidecar are kept, so the download is not lost to the name
  // conflict.
  EXPECT_TRUE(read(temp_of(dest, tid)) == content);
  EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
}

// A full destination: a 16 MiB tmpfs, mounted in a mount namespace of the test's own, so the
// test runs itself again under "unshare -rm" and reads the child's result.
constexpr char kDiskFullChild[] = "TARNBECK_R2_DISK_FULL_CHILD";

TEST_P(ObjectStoreReceiveOverStoresTest, FullDestinationFailsAsDiskFull) {
  // The variable is set only in the child. The parent starts the child and returns; the child goes
  // past this block, which also keeps it from starting another.
  if (std::getenv(kDiskFullChild) == nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For a parameterised test both names include the instantiation and the parameter, so the
    // child runs this test for the same store only.
    const std::string self = std::string(info->test_suite_name()) + "." + info->name();
    testkit::rerun_in_private_mount_namespace(kDiskFullChild, self.c_str());
    return;
  }
  const fs::path share = dest_dir_ / "share";
  fs::create_directories(share);
  const std::string mount = "mount -t tmpfs -o size=16m tmpfs '" + share.string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << mount;
  const std::string tid = "t-full";
  // 20 MiB cannot fit into 16 MiB, whether the space runs out while the temporary file is sized or
  // while a chunk is written.
  const std::string content = random_bytes(20 * kMiB, 8);
  record(tid);
  send_plain(tid, content, 4 * kMiB);
  auto ctx = context();
  const fs::path dest = share / "big.bin";
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 4 * kMiB), FileReceiveOutcome::kFailed);
  const std::string message = failure_report(tid)["errorMessage"];
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(message.rfind("[disk_full] ", 0), 0u) << message;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(temp_of(dest, tid)));
  (void)std::system(("umount '" + share.string() + "'").c_str());
}

}  // namespace
}  // namespace tarnbeck::objectstore::receive_test
