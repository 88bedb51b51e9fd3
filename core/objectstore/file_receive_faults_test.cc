// r2_receive_file against faults the cloud stand-in injects: chunk answers retried, waited for
// or fatal, refused presigns, failing jobs, stalled tails, a held pool, progress while a chunk
// is in flight, a link at the temporary name.
#include "core/objectstore/file_receive.h"
#include "core/objectstore/file_receive_test_support.h"

namespace tarnbeck::objectstore::receive_test {
namespace {

TEST_F(ObjectStoreReceiveTest, ChunkAnswersAreRetriedWaitedForOrFatal) {
  struct Case {
    const char* name;
    nlohmann::json steps;
    FileReceiveOutcome outcome;
    const char* log_line;  // expected in the log, or ""
    const char* error;     // expected failure text, or ""
  };
  const std::string body = random_bytes(3 * 65536, 3);
  const Case cases[] = {
      {"503 twice",
       {{{"status", 503}}, {{"status", 503}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 retryable error (2/15), retrying: HTTP 503 Service Unavailable",
       ""},
      {"404 until uploaded",
       {{{"status", 404}}, {{"status", 404}}, {{"status", 404}}},
       FileReceiveOutcome::kCompleted,
       "",
       ""},
      {"cut body",
       {{{"drop_after", 1000}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 range resume accepted at byte 1000",
       ""},
      {"range not honoured",
       {{{"drop_after", 1000}},
        {{"status", 200},
         {"body_base64", base64_encode(std::string_view(body).substr(65536, 65536))}}},
       FileReceiveOutcome::kCompleted,
       "[R2Receiver] Chunk 1 range resume at 1000 was not honored; restarting body from byte 0",
       ""},
      {"range at the wrong offset",
       {{{"drop_after", 1000}},
        {{"status", 206}, {"body", "x"}, {"headers", {{"Content-Range", "bytes 0-0/65536"}}}}},
       FileReceiveOutcome::kFailed,
       "",
       "R2 range response started at 0, expected 1000"},
      {"400",
       {{{"status", 400}}},
       FileReceiveOutcome::kFailed,
       "",
       "Chunk 1 download returned 400 Bad Request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud().reset());
    const std::string tid = "t-answers-" + std::to_string(n++);
    record(tid);
    send_plain(tid, body, 65536);
    ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", c.steps));
    if (std::string_view(c.name) == "404 until uploaded") {
      // While the chunk is missing the sender is still uploading; it is "ready" by the time
      // the receiver asks for the checksum.
      auto record = cloud().request("GET", "/api/transfers/" + tid);
      ASSERT_TRUE(record);
      auto uploading = nlohmann::json::parse(record->body);
      uploading["data"]["status"] = "uploading";
      ASSERT_TRUE(
          cloud().script("GET", "/api/transfers/" + tid, {{{"status", 200}, {"json", uploading}}}));
    }
    testkit::LogCapture log(kLogFilter);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, body.size(), 65536), c.outcome);
    if (c.log_line[0] != '\0') {
      EXPECT_EQ(log.matching(c.log_line).size(), 1u);
    }
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      EXPECT_TRUE(read(dest) == body);
    } else {
      auto report = failure_report(tid);
      ASSERT_FALSE(report.is_null());
      EXPECT_EQ(report["errorMessage"], c.error);
      EXPECT_EQ(report["failurePhase"], "r2_receive_file");
      EXPECT_EQ(report["side"], "receiver");
      EXPECT_EQ(report["transport"], "r2");
      EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_TRUE(log.matching("X-Amz-Signature").empty());
  }
}

// A refused presign of the chunk URLs keeps the temporary file and the sidecar, whatever its
// text says; only a chunk's own error can be terminal for them.
TEST_F(ObjectStoreReceiveTest, RefusedChunkPresignKeepsTheFiles) {
  const std::string tid = "t-presign-refused";
  const std::string content = random_bytes(100000, 6);
  record(tid);
  send_plain(tid, content, 65536);
  ASSERT_TRUE(cloud().script(
      "POST", "/api/storage/r2/presign-download",
      {{{"status", 200}, {"json", {{"success", false}, {"error", "Transfer was cancelled"}}}}}));
  const fs::path dest = dest_dir_ / "presign.bin";
  auto ctx = context({{"TARNBECK_R2_STREAMING_E2E", "0"}});
  EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid)["errorMessage"], "Batch presign failed: Transfer was cancelled");
  EXPECT_TRUE(fs::exists(temp_of(dest, tid)));
  EXPECT_TRUE(fs::exists(sidecar_of(dest, tid)));
  EXPECT_FALSE(fs::exists(dest));
}

// A file job of the receive that throws (opening and sizing the temporary file, writing a
// chunk, flushing, the checksum) fails the receive with its own text and keeps the older file.
TEST_F(ObjectStoreReceiveTest, FileJobThatThrowsFailsTheReceive) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  const struct {
    const char* label;
    const char* error;
  } cases[] = {
      {"temp file preparation task failed", "temp file preparation task failed: injected"},
      {"chunk write task failed", "chunk write task failed: injected"},
      {"temp file flush task failed", "temp file flush task failed: injected"},
      {"temp checksum", "hash join error: injected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tid = "t-job-throws-" + std::to_string(n++);
    const std::string content = random_bytes(100000, 5);
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    std::ofstream(dest) << "older";
    const std::string label = c.label;
    set_blocking_job_fault_for_testing([label](std::string_view job) {
      if (job == label) throw std::runtime_error("injected");
    });
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest, content.size(), 65536), FileReceiveOutcome::kFailed);
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(read(dest), "older");
    EXPECT_EQ(failure_report(tid)["errorMessage"], c.error);
  }
}

// A clock that moves on by a millisecond at every reading (so every body takes some time) and
// jumps when the test says so.
class TickingClock final : public Clock {
 public:
  SteadyTime steady_now() const override {
    return SteadyTime(std::chrono::hours(1)) + std::chrono::milliseconds(ticks_.fetch_add(1));
  }
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  void advance(std::chrono::milliseconds d) { ticks_.fetch_add(d.count()); }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

boost::asio::awaitable<void> ticking_sleep(TickingClock* clock, std::chrono::milliseconds d) {
  clock->advance(d);
  co_return;
}

TEST_F(ObjectStoreReceiveTest, StalledTailBodyIsRecoveredInStripes) {
  const std::string tid = "t-tail";
  const std::string content = random_bytes(4 * 65536, 9);
  record(tid);
  send_plain(tid, content, 65536);
  // The last chunk's body stops after 1000 bytes and would not go on for ten minutes.
  ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-3",
                             {{{"stall_after", 1000}, {"stall", 600}}}));
  TickingClock clock;
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  ctx.timing.clock = &clock;
  ctx.timing.sleep = [&clock](std::chrono::milliseconds d) { return ticking_sleep(&clock, d); };
  testkit::LogCapture log(kLogFilter);
  const fs::path dest = dest_dir_ / "tail.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] { outcome = receive(ctx, tid, dest, content.size(), 65536); });
  // Once the last chunk has been asked for, its body is a slow tail half a minute later.
  bool asked = false;
  for (int i = 0; i < 5000 && !asked; ++i) {
    for (auto& e : requests_to("GET", "/objects/transfers/" + tid + "/chunk-3")) {
      if (e["headers"].value("range", "").empty()) asked = true;
    }
  }
  EXPECT_TRUE(asked);
  clock.advance(std::chrono::seconds(60));
  receiver.join();
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
  EXPECT_EQ(log.matching("reason=slow_tail_range_resume resume_at=1000 cf_ray=-").size(), 1u);
  EXPECT_EQ(log.matching("[R2Receiver] Chunk 3 starting striped range recovery: start=1000 "
                         "total=65536 stripes=1 concurrency=4")
                .size(),
            1u);
  EXPECT_EQ(
      log.matching("[R2Receiver] Chunk 3 striped range recovery complete: bytes=64536").size(), 1u);
  bool striped = false;
  for (auto& e : requests_to("GET", "/objects/transfers/" + tid + "/chunk-3")) {
    if (e["headers"].value("range", "") == "bytes=1000-65535") {
      striped = true;
      EXPECT_EQ(e["headers"].value("connection", ""), "close");
    }
  }
  EXPECT_TRUE(striped);
}

// The sidecar is read and written on the receive's blocking pool: while such a job waits for a
// pool thread, the receive's event loop goes on answering, and the receive finishes once the
// job has run.
TEST_F(ObjectStoreReceiveTest, SidecarWorkWaitsForThePoolNotTheLoop) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  const struct {
    const char* name;
    const char* label;
    int nth;              // which job of that label is held
    const char* earlier;  // a line logged before that job
    const char* later;    // a line logged after it
  } cases[] = {
      {"load", "progress load task failed", 1, "", "[R2Receiver] Downloading 1 chunks"},
      {"initial save", "progress save task failed", 1, "", "[R2Receiver] Downloading 1 chunks"},
      {"save after a chunk", "progress save task failed", 2, "[R2Receiver] Downloading 1 chunks",
       "[R2Receiver] Downloaded chunk 0 ("},
      {"final save", "progress save task failed", 3, "[R2Receiver] Downloaded chunk 0 (",
       "[R2Receiver] Download complete: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tid = "t-pool-" + std::to_string(n++);
    // One chunk: its save comes between the initial and the final one.
    const std::string content = random_bytes(50000, 17);
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path dest = dest_dir_ / (tid + ".bin");
    testkit::LogCapture log(kLogFilter);
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0;
    bool held = false, released = false, done = false;
    const std::string label = c.label;
    const int nth = c.nth;
    set_blocking_job_fault_for_testing([&, label, nth](std::string_view job) {
      if (job != label) return;
      std::unique_lock lock(mu);
      if (++seen != nth) return;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    auto ctx = context();
    FileReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.file_name = dest.filename().string();
    in.file_size = content.size();
    in.chunk_size = 65536;
    in.total_chunks = 1;
    boost::asio::io_context io;
    std::optional<FileReceiveOutcome> outcome;
    boost::asio::co_spawn(io, r2_receive_file(ctx, std::move(in)),
                          [&](std::exception_ptr, FileReceiveOutcome out) {
                            std::lock_guard lock(mu);
                            outcome = out;
                            done = true;
                            cv.notify_all();
                          });
    std::thread loop([&io] { io.run(); });
    bool answered = false;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return held || done; });
      EXPECT_TRUE(held) << "the job never went through the pool";
      if (held) {
        boost::asio::post(io, [&] {
          std::lock_guard inner(mu);
          answered = true;
          cv.notify_all();
        });
        cv.wait_for(lock, std::chrono::minutes(2), [&] { return answered || done; });
        EXPECT_TRUE(answered) << "the event loop was held by the job";
        EXPECT_FALSE(done);
        // The job held is the one named: the receive waits for it.
        if (*c.earlier) {
          EXPECT_FALSE(log.matching(c.earlier).empty());
        }
        EXPECT_TRUE(log.matching(c.later).empty());
      }
      released = true;
      cv.notify_all();
    }
    loop.join();
    set_blocking_job_fault_for_testing(nullptr);
    EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(read(dest) == content);
    EXPECT_FALSE(fs::exists(sidecar_of(dest, tid)));
  }
}

// A chunk's body is written while it arrives, a mebibyte at a time: what came before a pause is
// in the temporary file while the rest is still held back.
TEST_F(ObjectStoreReceiveTest, ChunkBodyIsWrittenWhileItArrives) {
  const std::string tid = "t-streamed";
  constexpr std::uint32_t kChunk = 3 * kMiB;
  const std::string content = random_bytes(kChunk, 13);
  record(tid);
  send_plain(tid, content, kChunk);
  ASSERT_TRUE(cloud().script("GET", "/objects/transfers/" + tid + "/chunk-0",
                             {{{"stall_after", 2 * kMiB}, {"stall", "rest-of-chunk-0"}}}));
  auto ctx = context();
  const fs::path dest = dest_dir_ / "streamed.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] { outcome = receive(ctx, tid, dest, content.size(), kChunk); });
  const fs::path temp = temp_of(dest, tid);
  bool written = false;
  for (int i = 0; i < 3000 && !written; ++i) {
    auto got = platform::read_file(temp);
    written = got && got->size() >= kMiB && got->compare(0, kMiB, content, 0, kMiB) == 0;
    if (!written) std::this_thread::sleep_for(10ms);
  }
  auto released = cloud().request("POST", "/_control/release", R"({"name":"rest-of-chunk-0"})");
  ASSERT_TRUE(released && released->status == 200);
  receiver.join();
  EXPECT_TRUE(written) << "nothing of the chunk was written while its body was held back";
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
}

// Records every progress update; tests wait for a given number of them.
class RecordingSink final : public transfer::ProgressSink {
 public:
  boost::asio::awaitable<Result<void>> report(transfer::KvBody update) override {
    {
      std::lock_guard lock(mu_);
      updates_.push_back(std::move(update));
    }
    cv_.notify_all();
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> flush() override { co_return ok(); }

  // The updates once there are at least |n| (a minute at most, then what there is).
  std::vector<transfer::KvBody> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return updates_.size() >= n; });
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transfer::KvBody> updates_;
};

// Between chunks, progress goes out once a second while bytes are moving, with the speed of the
// last 5 seconds; a late tick is one update, not a burst.
TEST_F(ObjectStoreReceiveTest, ProgressTicksOnceASecondWhileAChunkIsInFlight) {
  const std::string tid = "t-ticks";
  const std::string content = random_bytes(3 * 65536, 11);
  record(tid);
  send_plain(tid, content, 65536);
  // Chunk 1 is held until the test lets it go.
  ASSERT_TRUE(
      cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", {{{"hold", "chunk-1"}}}));
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
  const fs::path dest = dest_dir_ / "ticks.bin";
  std::optional<FileReceiveOutcome> outcome;
  std::thread receiver([&] {
    FileReceiveInputs in;
    in.transfer_id = tid;
    in.destination = dest;
    in.file_name = "ticks.bin";
    in.file_size = content.size();
    in.chunk_size = 65536;
    in.total_chunks = 3;
    in.progress = sink;
    outcome = run_sync(r2_receive_file(ctx, std::move(in)));
  });
  // Chunk 0 is in: its update, then one per second of the clock while chunk 1 is held.
  ASSERT_EQ(sink->wait_for(1).size(), 1u);
  struct Step {
    std::chrono::milliseconds advance;
    bool ticks;
  };
  const Step steps[] = {
      {1000ms, true},  // the first tick, a second after the start
      {3500ms, true},  // late: one tick, not three
      {500ms, false},  // the next is due a second after the late one
      {500ms, true},
  };
  std::size_t expected = 1;
  for (const auto& step : steps) {
    timing_.advance(step.advance);
    if (step.ticks) sink->wait_for(++expected);
  }
  auto during = sink->wait_for(4);
  auto released = cloud().request("POST", "/_control/release", R"({"name":"chunk-1"})");
  ASSERT_TRUE(released && released->status == 200);
  receiver.join();
  EXPECT_EQ(outcome, FileReceiveOutcome::kCompleted);
  EXPECT_TRUE(read(dest) == content);
  auto all = sink->wait_for(8);
  std::vector<std::string> statuses;
  for (auto& u : all) statuses.push_back(u.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"transferring", "transferring", "transferring",
                                                "transferring", "transferring", "transferring",
                                                "verifying", "completed"}));
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Nothing moved in the last 5 seconds of a tick: no speed, no eta; the totals of chunk 0.
    EXPECT_EQ(during[i].bytes_transferred, 65536u);
    EXPECT_EQ(during[i].completed_chunks, 1u);
    EXPECT_EQ(during[i].total_chunks, 3u);
    EXPECT_EQ(during[i].speed, 0.0);
    EXPECT_EQ(during[i].eta, 0u);
  }
  // Chunk 1 arrives 5.5 s after the start: the window (the last 5 s) starts at the first tick
  // and holds the 64 KiB of chunk 1.
  EXPECT_EQ(all[4].completed_chunks, 2u);
  EXPECT_DOUBLE_EQ(all[4].speed, 65536.0 / 4.5);
}

// A link planted at the temporary file's name, before the download or while it runs, is never
// written through: the link's target keeps its content, and the destination is never the link.
TEST_F(ObjectStoreReceiveTest, LinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string content = random_bytes(3 * 65536, 12);
  struct Case {
    const char* name;
    bool during;  // planted once chunk 0 is in, while chunk 1 is held
    FileReceiveOutcome outcome;
  };
  const Case cases[] = {
      {"before", false, FileReceiveOutcome::kCompleted},
      {"during", true, FileReceiveOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tid = std::string("t-link-") + c.name;
    record(tid);
    send_plain(tid, content, 65536);
    const fs::path victim = src_dir_ / (tid + ".victim");
    std::ofstream(victim, std::ios::binary) << "not the transfer's";
    const fs::path dest = dest_dir_ / (tid + ".bin");
    const fs::path temp = temp_of(dest, tid);
    auto plant = [&] {
      const fs::path link = dest_dir_ / (tid + ".link");
      fs::create_symlink(victim, link);
      fs::rename(link, temp);  // over the temporary file when there is one
    };
    if (!c.during) plant();
    // A hold of its own: a released hold stays open, so the next case's would not hold.
    const std::string hold = tid + "-chunk-1";
    ASSERT_TRUE(
        cloud().script("GET", "/objects/transfers/" + tid + "/chunk-1", {{{"hold", hold}}}));
    auto sink = std::make_shared<RecordingSink>();
    auto ctx = context({{"TARNBECK_R2_MAX_CONCURRENT", "1"}});
    std::optional<FileReceiveOutcome> outcome;
    std::thread receiver([&] {
      FileReceiveInputs in;
      in.transfer_id = tid;
      in.destination = dest;
      in.file_name = dest.filename().string();
      in.file_size = content.size();
      in.chunk_size = 65536;
      in.total_chunks = 3;
      in.progress = sink;
      outcome = run_sync(r2_receive_file(ctx, std::move(in)));
    });
    ASSERT_EQ(sink->wait_for(1).size(), 1u);  // chunk 0 is in
    if (c.during) plant();
    auto released =
        cloud().request("POST", "/_control/release", nlohmann::json{{"name", hold}}.dump());
    ASSERT_TRUE(released && released->status == 200);
    receiver.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(read(victim), "not the transfer's");
    EXPECT_FALSE(fs::is_symlink(dest));
    if (c.outcome == FileReceiveOutcome::kCompleted) {
      EXPECT_TRUE(read(dest) == content);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
                "Temporary file " + temp.string() + " was replaced while it was written");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

}  // namespace
}  // namespace tarnbeck::objectstore::receive_test
