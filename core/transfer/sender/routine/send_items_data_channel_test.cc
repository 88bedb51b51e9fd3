#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/base/async/spawn.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "core/transfer/sender/routine/send_items.h"
#include "core/transfer/sender/routine/send_items_test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
using send_test::joined;
using send_test::pattern;
using send_test::RecordingBackend;
using send_test::RecordingSink;
using send_test::SendItemsTest;

// ---- the data-channel plug ----

// A data channel in memory: each connection drains its queue into the backend; the finish task
// acknowledges what arrived once every connection's queue has closed.
class TestLauncher : public DataChannelLauncher {
 public:
  TestLauncher(std::shared_ptr<RecordingBackend> backend, std::size_t connections)
      : backend_(std::move(backend)), connections_(connections) {}

  std::uint64_t connection_count(const DataChannelSender&) const override { return connections_; }

  DataChannelSenders start_data_channel_senders(const asio::any_io_executor& ex,
                                                std::shared_ptr<DataChannelSender>,
                                                std::optional<ChunkKey>, std::uint64_t window,
                                                ChunkRefetch refetch) override {
    window_ = window;
    refetch_ = std::move(refetch);
    DataChannelSenders out;
    for (std::size_t i = 0; i < connections_; ++i) {
      out.connections.push_back(std::make_shared<DataChannelQueue>(2));
    }
    auto op =
        drain_all(backend_, out.connections, fail_with, read_again ? refetch_ : ChunkRefetch());
    out.finish = spawn_task(ex, std::move(op), "test data channel");
    return out;
  }

  // With |again|, every chunk is dropped as it comes and read again through it, as a connection
  // that lost its stream sends that stream's chunks once more.
  static asio::awaitable<Result<std::uint32_t>> drain_all(
      std::shared_ptr<RecordingBackend> backend, std::vector<std::shared_ptr<DataChannelQueue>> qs,
      std::optional<Error> fail, ChunkRefetch again) {
    if (fail) co_return *fail;
    std::uint32_t n = 0;
    for (auto& q : qs) {
      for (;;) {
        auto c = co_await q->receive();
        if (!c) break;
        if (again) {
          std::optional<std::string> manifest = std::move(c->pack_manifest);
          auto reread = again(c->index, ChunkBuffer());
          if (!reread) co_return std::move(reread).error();
          if (reread->pack_manifest != manifest || reread->index != c->index) {
            co_return Error(Errc::kInternal, "read again as another chunk");
          }
          c = std::move(*reread);
        }
        backend->accept_chunk(c->index, Bytes(c->data.bytes().begin(), c->data.bytes().end()),
                              c->pack_manifest);
        ++n;
      }
    }
    co_return n;
  }

  std::uint64_t window_ = 0;
  ChunkRefetch refetch_;
  bool read_again = false;
  // The channel's end: this error instead of the count.
  std::optional<Error> fail_with;

 private:
  std::shared_ptr<RecordingBackend> backend_;
  std::size_t connections_;
};

std::shared_ptr<DataChannelSender> fake_channel() {
  auto holder = std::make_shared<int>(0);
  return std::shared_ptr<DataChannelSender>(holder,
                                            reinterpret_cast<DataChannelSender*>(holder.get()));
}

TEST_F(SendItemsTest, DataChannelWithDirectPackCarriesEntryListsInsideThePacks) {
  testkit::LogCapture logs("tarnbeck_core=debug");
  std::vector<SendItem> items;
  for (int i = 0; i < 30; ++i)
    items.push_back(write("D/f" + std::to_string(i), pattern(3000, 40 + i)));
  RecordingBackend::Config cfg;
  cfg.default_chunk = 16384;
  cfg.channel = fake_channel();
  auto backend = std::make_shared<RecordingBackend>(cfg);
  SendOptions opts;
  opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 2);
  ASSERT_TRUE(send(items, task(16384), backend, opts));
  EXPECT_EQ(backend->content(), joined(items));
  EXPECT_EQ(backend->completed_checksum_, compute_checksum(joined(items)));
  // 5 files of 3000 bytes fit in a 16 KiB pack: 6 packs.
  EXPECT_THAT(backend->calls_, ::testing::Contains("enable_direct_pack 6"));
  EXPECT_EQ(backend->pack_manifests_.size(), 6u);
  EXPECT_THAT(backend->calls_, ::testing::Not(::testing::Contains("upload_manifest")));
  EXPECT_TRUE(
      !logs.matching("Data channel: 2 connections, 30 items, 6 chunks, direct_pack=true").empty());
}

// As in every mode, the data channel's file work waits for the send's blocking pool.
TEST_F(SendItemsTest, DataChannelFileWorkWaitsForTheBlockingPool) {
  std::vector<SendItem> items{write("big.bin", pattern(300000, 12))};
  RecordingBackend::Config cfg;
  cfg.default_chunk = 65536;
  cfg.channel = fake_channel();
  auto backend = std::make_shared<RecordingBackend>(cfg);
  SendOptions opts;
  opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 2);
  ASSERT_TRUE(send_with_held_pool(items, task(65536), backend, opts));
  EXPECT_EQ(backend->content(), joined(items));
}

TEST_F(SendItemsTest, DataChannelFailures) {
  std::vector<SendItem> items{write("D/a", pattern(3000, 1)), write("D/b", pattern(3000, 2))};
  {
    RecordingBackend::Config cfg;
    cfg.default_chunk = 16384;
    cfg.channel = fake_channel();
    cfg.direct_pack_resume = 3;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    SendOptions opts;
    opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 1);
    auto r = send(items, task(16384), backend, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Direct-pack resume is not supported");
  }
  {
    // A channel but nothing to start its connections with.
    RecordingBackend::Config cfg;
    cfg.channel = fake_channel();
    auto r = send({write("single", pattern(5 * 1024 * 1024, 3))}, task(),
                  std::make_shared<RecordingBackend>(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Data channel has no active senders");
  }
  {
    // A connection that lost the network says so first; the receiver's own answer is passed on.
    struct Case {
      Error channel;
      std::string text;
    };
    const std::vector<Case> cases = {
        {Error(Errc::kIo, "conn[0]: conn[0] write: connection closed"),
         "data channel: the network connection to the receiver was lost (conn[0]: conn[0] "
         "write: connection closed)"},
        {Error(Errc::kTimeout, "conn[1]: timed out after 30s waiting for data-channel response"),
         "data channel: the network connection to the receiver was lost (conn[1]: timed out "
         "after 30s waiting for data-channel response)"},
        {Error(Errc::kProtocol, "conn[0]: chunk 1 failed: disk full"),
         "data channel: conn[0]: chunk 1 failed: disk full"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.text);
      RecordingBackend::Config cfg;
      cfg.channel = fake_channel();
      auto backend = std::make_shared<RecordingBackend>(cfg);
      auto launcher = std::make_shared<TestLauncher>(backend, 1);
      launcher->fail_with = k.channel;
      SendOptions opts;
      opts.data_channel_launcher = launcher;
      auto r = send({write("single", pattern(5 * 1024 * 1024, 4))}, task(), backend, opts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.text);
    }
  }
  {
    // A resumed single file goes on from the resume point over the channel.
    RecordingBackend::Config cfg;
    cfg.default_chunk = 1024 * 1024;
    cfg.channel = fake_channel();
    cfg.resume = 2;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    const std::string all = pattern(5 * 1024 * 1024, 6);
    for (std::uint32_t i = 0; i < 2; ++i) {
      backend->chunks_[i] = to_bytes(std::string_view(all).substr(i * 1024 * 1024, 1024 * 1024));
    }
    SendOptions opts;
    opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 4);
    auto r = send({write("single", all)}, task(1024 * 1024), backend, opts);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(backend->content(), all);
  }
  {
    // A resumed bundle sends plain chunks from the resume point.
    testkit::LogCapture logs("tarnbeck_core=debug");
    RecordingBackend::Config cfg;
    cfg.default_chunk = 4096;
    cfg.channel = fake_channel();
    cfg.resume = 1;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    std::string all = joined(items);
    backend->chunks_[0] = to_bytes(std::string_view(all).substr(0, 4096));
    SendOptions opts;
    opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 2);
    ASSERT_TRUE(send(items, task(4096), backend, opts));
    EXPECT_EQ(backend->content(), all);
    EXPECT_TRUE(!logs.matching("Direct-pack skipped for resumed transfer from chunk 1").empty());
  }
}

// A data-channel connection that lost its stream reads that stream's chunks again through the
// send: plain chunks of a file and of a bundle, and a bundle's packs with their entry lists,
// come out as the reader first gave them.
TEST_F(SendItemsTest, DataChannelChunksReadAgainAreTheChunksFirstSent) {
  std::vector<SendItem> bundle;
  for (int i = 0; i < 30; ++i) {
    bundle.push_back(write("D/f" + std::to_string(i), pattern(3000 + 7 * i, 60 + i)));
  }
  struct Case {
    const char* name;
    std::vector<SendItem> items;
    std::uint32_t chunk;
    std::uint64_t listed_chunk;  // the task's chunk size; 0: the file is sent plain
    bool packs;
  };
  const std::vector<Case> cases = {
      {"a file",
       {write("single", pattern(5 * 1024 * 1024 + 11, 9))},
       1024 * 1024,
       1024 * 1024,
       false},
      {"a bundle in packs", bundle, 16384, 16384, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend::Config cfg;
    cfg.default_chunk = c.chunk;
    cfg.channel = fake_channel();
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto launcher = std::make_shared<TestLauncher>(backend, 2);
    launcher->read_again = true;
    SendOptions opts;
    opts.data_channel_launcher = launcher;
    auto r = send(c.items, task(c.listed_chunk), backend, opts);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(backend->content(), joined(c.items));
    EXPECT_EQ(backend->pack_manifests_.empty(), !c.packs);
  }
}

// A source that changes while the data channel carries it: the send fails with the reader's own
// reason, not with the channel's short count that follows from it, and the receiver is told.
TEST_F(SendItemsTest, DataChannelSendOfASourceThatChangesFailsWithItsReasonAndCancels) {
  struct Case {
    const char* name;
    std::size_t listed;  // the file holds 5 chunks of 1 MiB
  };
  for (const Case& c : {Case{"cut short", 8 * 1024 * 1024}, Case{"grown", 3 * 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    auto item = write("single", pattern(5 * 1024 * 1024, 8));
    item.size = c.listed;
    RecordingBackend::Config cfg;
    cfg.default_chunk = 1024 * 1024;
    cfg.channel = fake_channel();
    auto backend = std::make_shared<RecordingBackend>(cfg);
    SendOptions opts;
    opts.data_channel_launcher = std::make_shared<TestLauncher>(backend, 2);
    auto r = send({item}, task(1024 * 1024), backend, opts);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("file changed during transfer"));
    EXPECT_THAT(backend->calls_, ::testing::Contains("cancel source changed during transfer"));
    EXPECT_THAT(backend->calls_, ::testing::Not(::testing::Contains("complete")));
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
