#include "core/sharelink/part_uploader.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/test_support.h"
#include "core/crypto/key_agreement.h"

namespace tarnbeck::sharelink {
namespace {

using Json = nlohmann::json;

TEST(PartUploaderTest, EtagRows) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, ""},       {"abc", "abc"},   {"\"abc\"", "abc"}, {"\"\"abc\"\"\"", "abc"},
      {"W/\"abc\"", "W/\"abc"}, {"a\tb", "a\tb"}, {"ab\x80", ""},     {"a\nb", ""},
  };
  for (const auto& [header, want] : rows) {
    EXPECT_EQ(clean_etag(header ? &*header : nullptr), want) << header.value_or("<none>");
  }
}

TEST(PartUploaderTest, NumberedUrlsAndCompletedPartsJson) {
  auto numbered = number_part_urls({"u1", "u2", "u3"});
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[0], (std::pair<std::uint32_t, std::string>{1, "u1"}));
  EXPECT_EQ(numbered[2], (std::pair<std::uint32_t, std::string>{3, "u3"}));
  EXPECT_EQ(uploaded_parts_json({}), "[]");
  EXPECT_EQ(uploaded_parts_json({{1, "a"}, {2, "b\"c"}}),
            R"([{"partNumber":1,"etag":"a"},{"partNumber":2,"etag":"b\"c"}])");
}

class PartUploadStandInTest : public cloud::testing::StandInTest {
 protected:
  std::string stored(const std::string& key) {
    auto url = cloud().presign("GET", key, std::chrono::seconds(600));
    EXPECT_TRUE(url);
    cloud::HttpRequest get;
    get.url = url ? *url : std::string();
    auto got = testkit::run_sync(client_->send(std::move(get)));
    EXPECT_TRUE(got && got->status == 200);
    return got ? got->body : std::string();
  }

  // Parts 1..count of 100 bytes to refused/<n>, answered only after |delay| seconds; with
  // |refuse_first|, part 1 is refused at once.
  PartUploadRun slow_run(std::uint32_t count, double delay, bool refuse_first) {
    PartUploadRun run;
    if (refuse_first) {
      EXPECT_TRUE(cloud().script("PUT", "/objects/refused/1", Json::array({{{"status", 403}}})));
    }
    auto channel = std::make_shared<PartChannel>(count);
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (n > 1 || !refuse_first) {
        EXPECT_TRUE(cloud().script("PUT", "/objects/refused/" + std::to_string(n),
                                   Json::array({{{"delay", delay}}})));
      }
      auto url = cloud().presign("PUT", "refused/" + std::to_string(n), std::chrono::seconds(600));
      EXPECT_TRUE(url);
      run.urls.emplace_back(n, url ? *url : std::string());
      EXPECT_TRUE(channel->try_send(SharePart{n, std::string(100, 'x')}));
    }
    channel->close();
    run.parts = channel;
    run.part_size = 100;
    run.total_bytes = 100 * count;
    run.client = client_;
    run.pool = pool_;
    return run;
  }

  std::shared_ptr<cloud::HttpClient> client_ = *cloud::HttpClient::create({});
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 16);
};

// A part answered 503 is sent again from the body it was first sent from: every attempt carries
// the whole part (sealed once when the link has a key), and what the store keeps is exactly it.
TEST_F(PartUploadStandInTest, RetriedPartsSendTheirWholeBodyAgain) {
  constexpr std::uint64_t kPartSize = 3000;
  const std::string plain[] = {std::string(kPartSize, 'a'), std::string(kPartSize, 'b'),
                               std::string(1234, 'c')};
  crypto::Key32 key{};
  key.fill(0x5a);
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "with a key" : "plain");
    ASSERT_TRUE(cloud().reset());
    const std::string prefix = sealed ? "sealed/" : "plain/";
    ASSERT_TRUE(cloud().script("PUT", "/objects/" + prefix + "2",
                               Json::array({{{"status", 503}}, {{"status", 503}}})));
    PartUploadRun run;
    auto channel = std::make_shared<PartChannel>(cap_parts_in_flight(16, kPartSize));
    for (std::uint32_t n = 1; n <= 3; ++n) {
      auto url = cloud().presign("PUT", prefix + std::to_string(n), std::chrono::seconds(600));
      ASSERT_TRUE(url);
      run.urls.emplace_back(n, *url);
      ASSERT_TRUE(channel->try_send(SharePart{n, plain[n - 1]}));
    }
    channel->close();
    run.parts = channel;
    run.part_size = kPartSize;
    run.total_bytes = 2 * kPartSize + 1234;
    if (sealed) run.key = key;
    run.client = client_;
    run.pool = pool_;
    run.time_scale = 1000.0;
    auto uploaded = testkit::run_sync(upload_share_link_parts(std::move(run)));
    ASSERT_TRUE(uploaded) << uploaded.error();
    ASSERT_EQ(uploaded->size(), 3u);

    std::vector<std::uint64_t> sizes;
    for (const auto& e : requests()) {
      const std::string path = e["path"];
      if (e["method"] == "PUT" && path.starts_with("/objects/" + prefix + "2?")) {
        sizes.push_back(e["body_size"].get<std::uint64_t>());
      }
    }
    const std::uint64_t want_size = kPartSize + (sealed ? 28 : 0);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{want_size, want_size, want_size}));
    for (std::uint32_t n = 1; n <= 3; ++n) {
      std::string want = plain[n - 1];
      if (sealed) {
        auto bytes = crypto::seal_upload_part(Bytes(want.begin(), want.end()), key, n, kPartSize);
        ASSERT_TRUE(bytes);
        want.assign(bytes->begin(), bytes->end());
      }
      EXPECT_EQ(stored(prefix + std::to_string(n)), want) << "part " << n;
    }
  }
}

using UploadOutcome = std::optional<std::expected<std::vector<UploadedPart>, std::string>>;

// A refused part ends the upload only once the other parts have stopped: a one-shot command
// ends its event loop right after and destroys it, and a request still running then would
// complete into the destroyed loop.
TEST_F(PartUploadStandInTest, ARefusedPartStopsTheOthersBeforeTheUploadEnds) {
  boost::asio::io_context io;
  UploadOutcome outcome;
  boost::asio::co_spawn(io, upload_share_link_parts(slow_run(4, 30, true)),
                        [&](std::exception_ptr, auto value) { outcome = std::move(value); });
  while (!outcome) io.run_one();
  ASSERT_FALSE(*outcome);
  EXPECT_NE(outcome->error().find("Failed to upload part 1"), std::string::npos)
      << outcome->error();
  // The other parts' exchanges were stopped: the client's thread counts each out once it has
  // handed the answer to the loop, moments after the part saw it (the stand-in would hold them
  // for 30 s). The loop outlives that hand-over.
  for (int i = 0; i < 500 && client_->active_for_testing() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client_->active_for_testing(), 0u);
}

// An upload cancelled by its caller returns at once; its part tasks, still waiting for their
// answers, are destroyed with the event loop. Each task's semaphore permit must go back before
// the state holding the semaphore is freed (AddressSanitizer reports a use after free otherwise).
TEST_F(PartUploadStandInTest, ATaskDestroyedUnfinishedGivesItsPermitBackFirst) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  UploadOutcome outcome;
  boost::asio::co_spawn(
      io, upload_share_link_parts(slow_run(4, 30, false)),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, auto value) { outcome = std::move(value); }));
  for (int i = 0; i < 500 && client_->active_for_testing() < 4; ++i) {
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(client_->active_for_testing(), 4u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!outcome) io.run_one();
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "upload cancelled");
  // What is ready now runs (the cancellation of the parts), then the loop stops; the cancelled
  // exchanges complete into the loop, which never runs again.
  io.poll();
  for (int i = 0; i < 500 && client_->active_for_testing() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client_->active_for_testing(), 0u);
}

// A part task that throws, in its sealing job or elsewhere, fails the run with its own text once
// the channel has ended, like a failed part; the run does not wait for it.
TEST_F(PartUploadStandInTest, APartTaskThatThrowsFailsTheRun) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  crypto::Key32 key{};
  key.fill(0x5a);
  struct Case {
    const char* name;
    bool sealing_throws;
    bool progress_throws;
    std::string error;
  };
  const Case cases[] = {
      {"sealing job", true, false, "Encryption task for part 1 panicked: injected"},
      {"part task", false, true, "Upload task panicked: progress gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_blocking_job_fault_for_testing([throws = c.sealing_throws](std::string_view label) {
      if (throws && label == "share part sealing") throw std::runtime_error("injected");
    });
    PartUploadRun run;
    auto channel = std::make_shared<PartChannel>(4);
    auto url = cloud().presign("PUT", std::string("thrown/") + c.name, std::chrono::seconds(600));
    ASSERT_TRUE(url);
    run.urls.emplace_back(1, *url);
    ASSERT_TRUE(channel->try_send(SharePart{1, std::string(100, 'x')}));
    channel->close();
    run.parts = channel;
    run.part_size = 100;
    run.total_bytes = 100;
    run.key = key;
    run.client = client_;
    run.pool = pool_;
    if (c.progress_throws) {
      run.progress = [](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
        throw std::runtime_error("progress gone");
      };
    }
    boost::asio::io_context io;
    UploadOutcome outcome;
    boost::asio::co_spawn(io, upload_share_link_parts(std::move(run)),
                          [&](std::exception_ptr, auto value) { outcome = std::move(value); });
    for (int i = 0; i < 3000 && !outcome; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(outcome) << "the run waits for a task that has ended";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), c.error);
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
