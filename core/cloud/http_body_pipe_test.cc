#include "core/cloud/http_body_pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/cloud/http_client.h"
#include "testing/cloud_stand_in.h"
#include "testing/run_sync.h"

namespace tarnbeck::cloud {
namespace {

using testkit::CloudStandIn;

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create(HttpClientOptions{});
  EXPECT_TRUE(client);
  return *client;
}

HttpOutcome put_streamed(HttpClient& client, const std::string& url,
                         std::shared_ptr<HttpBodyPipe> pipe, std::uint64_t length) {
  HttpRequest request;
  request.method = HttpMethod::kPut;
  request.url = url;
  request.stream_body = HttpRequest::StreamBody{std::move(pipe), length};
  return testkit::run_sync(client.send(std::move(request)));
}

class HttpBodyPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = CloudStandIn::start();
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    cloud_ = std::move(*cloud);
  }
  std::string presign(const char* method, const char* key) {
    auto url = cloud_->presign(method, key, std::chrono::seconds(900));
    EXPECT_TRUE(url) << url.error().to_string();
    return url ? *url : std::string();
  }
  std::unique_ptr<CloudStandIn> cloud_;
};

TEST_F(HttpBodyPipeTest, ProducerThreadStreamsABodyOfKnownLength) {
  auto client = make_client();
  auto pipe = std::make_shared<HttpBodyPipe>(2);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::string(50000, static_cast<char>('a' + i % 26));
  std::thread producer([pipe, expected] {
    for (std::size_t at = 0; at < expected.size(); at += 50000) {
      if (!pipe->push(expected.substr(at, 50000))) return;
    }
    pipe->finish();
  });
  auto outcome = put_streamed(*client, presign("PUT", "pipe/one"), pipe, expected.size());
  producer.join();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->status, 200);

  HttpRequest get;
  get.url = presign("GET", "pipe/one");
  auto fetched = testkit::run_sync(client->send(std::move(get)));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, expected);
}

TEST_F(HttpBodyPipeTest, FailuresOfTheBodyFailTheRequest) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    bool fail;
    const char* cause;
  };
  const Case cases[] = {
      {"producer fails", 100, true, "short read on /x: file changed mid-transfer"},
      {"body ends early", 100, false, "request body ended before its announced length"},
      {"body too long", 3, false, "request body longer than its announced length"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<HttpBodyPipe>(4);
    std::thread producer([pipe, &c] {
      pipe->push(std::string(10, 'x'));
      if (c.fail) {
        pipe->fail(c.cause);
      } else {
        pipe->finish();
      }
    });
    auto outcome = put_streamed(*client, presign("PUT", "pipe/bad"), pipe, c.announced);
    producer.join();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().to_string().find(c.cause), std::string::npos)
        << outcome.error().to_string();
    // The producer is refused once the request is over.
    EXPECT_FALSE(pipe->push("more"));
  }
}

// An answer body taken by a sink arrives whole and in order there, never in the response; an
// error answer keeps its body; a sink that refuses stops the exchange as a body failure.
TEST_F(HttpBodyPipeTest, SinkTakesTheBodyOfASuccessfulAnswer) {
  auto client = make_client();
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::string(50000, static_cast<char>('a' + i % 26));
  HttpRequest put;
  put.method = HttpMethod::kPut;
  put.url = presign("PUT", "sink/one");
  put.body = expected;
  ASSERT_TRUE(testkit::run_sync(client->send(std::move(put))));

  struct Case {
    const char* name;
    std::string url;
    std::size_t stop_after;  // the sink refuses once it holds this many bytes
    std::uint16_t status;    // 0: the exchange fails
    std::size_t sunk;        // bytes the sink took (at least, for a refusal)
    std::string body;        // what stays in the response
  };
  const Case cases[] = {
      {"whole body", presign("GET", "sink/one"), SIZE_MAX, 200, expected.size(), ""},
      {"error answer", presign("GET", "sink/none"), SIZE_MAX, 404, 0, "?"},
      {"refused", presign("GET", "sink/one"), 1, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = std::make_shared<std::string>();
    HttpRequest get;
    get.url = c.url;
    const std::size_t stop_after = c.stop_after;
    get.body_sink = [taken, stop_after](std::string_view piece) {
      if (taken->size() >= stop_after) return false;
      taken->append(piece);
      return true;
    };
    auto got = testkit::run_sync(client->send(std::move(get)));
    if (c.status == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, HttpErrorKind::kBody);
      EXPECT_GE(taken->size(), c.sunk);
      EXPECT_LT(taken->size(), expected.size());
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(*taken, expected);
      EXPECT_EQ(got->body, "");
    } else {
      EXPECT_EQ(*taken, "");
      EXPECT_FALSE(got->body.empty());
    }
  }
}

// A shared body goes out whole, as many times as it is sent, and the request lets go of it when
// the exchange ends: the caller's bytes are the ones sent, unchanged and never copied away.
TEST_F(HttpBodyPipeTest, SharedBodyIsSentAsIsEveryTime) {
  auto client = make_client();
  std::string text;
  for (int i = 0; i < 30; ++i) text += std::string(70000, static_cast<char>('a' + i % 26));
  const std::string empty;
  const std::string* const bodies[] = {&text, &empty};
  for (const std::string* bytes : bodies) {
    SCOPED_TRACE(bytes->size());
    auto body = std::make_shared<const std::string>(*bytes);
    for (const char* key : {"shared/first", "shared/second"}) {
      HttpRequest put;
      put.method = HttpMethod::kPut;
      put.url = presign("PUT", key);
      put.shared_body = body;
      auto sent = testkit::run_sync(client->send(std::move(put)));
      ASSERT_TRUE(sent) << sent.error().to_string();
      EXPECT_EQ(sent->status, 200);
      // The client's transfer thread drops its copy of the request just after the answer is
      // handed over.
      for (int i = 0; i < 500 && body.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(body.use_count(), 1) << "the request still holds the body";
      HttpRequest get;
      get.url = presign("GET", key);
      auto fetched = testkit::run_sync(client->send(std::move(get)));
      ASSERT_TRUE(fetched);
      EXPECT_EQ(fetched->body, *bytes);
    }
    EXPECT_EQ(*body, *bytes);
  }
}

TEST(HttpBodyPipeUnitTest, PushBlocksWhileFullAndFailsOnceClosed) {
  HttpBodyPipe pipe(1);
  ASSERT_TRUE(pipe.push("ab"));
  std::atomic<bool> second_done{false};
  bool second_result = true;
  std::thread producer([&] {
    second_result = pipe.push("cd");
    second_done = true;
  });
  pipe.wait_for_blocked_push_for_testing();
  EXPECT_FALSE(second_done.load());
  pipe.close();
  producer.join();
  EXPECT_FALSE(second_result);
}

}  // namespace
}  // namespace tarnbeck::cloud
