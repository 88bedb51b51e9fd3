// The codec values over a ByteStream and over a stream shaped like the peer-to-peer layer's.
#include "core/protocols/codecs.h"

#include <gtest/gtest.h>

#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

// read_some(span) and whole write(span), as the multiplexed streams offer them.
struct MuxLikeStream {
  MemoryStream inner;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    co_return co_await inner.read_some(buf);
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) {
    co_return co_await write_all(inner, data);
  }
};

template <class Codec>
void exchange(Codec codec, typename Codec::Request request, typename Codec::Response response) {
  MuxLikeStream wire;
  ASSERT_TRUE(run_now(codec.write_request(wire, request)));
  MemoryStream in(wire.inner.written(), 3);
  auto got = run_now(codec.read_request(in));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(codec::write(*got), codec::write(request));

  MemoryStream answer;
  ASSERT_TRUE(run_now(codec.write_response(answer, response)));
  MuxLikeStream back{MemoryStream(answer.written(), 2)};
  auto read = run_now(codec.read_response(back));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(codec::write(*read), codec::write(response));
}

TEST(CodecsTest, EachProtocolExchangesOverBothStreamShapes) {
  exchange(BrowseCodec{}, BrowseRequest(BrowseStat{"s", "p", "sig"}), browse_error_response("x"));
  exchange(FileOpsCodec{}, FileOpsRequest(FileOpsDelete{"s", "p"}), file_ops_error_response("x"));
  exchange(DownloadCodec{}, DownloadRequest{"s", "p", 1, 2, 3}, download_error_response("x"));
  exchange(CommandCodec{}, CommandRequest{"ping", std::nullopt},
           command_value_response({{"a", 1}}));
  exchange(FolderSyncCodec{}, FolderSyncRequest(SyncComplete{"t", "r", 1, 2}),
           folder_sync_error_response("x"));
  TransferResponse ack;
  ack.success = true;
  ack.data = TransferChunkAck{1, true};
  exchange(TransferCodec{}, TransferRequest(TransferStatusRequest{"t"}), ack);
}

}  // namespace
}  // namespace tarnbeck::protocols
