// The "BULK" stream: exact bytes, limits, the receiver feed with refused chunks, the answer.
#include "core/protocols/bulk.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

using testing::be32;
using testing::stream_outcome;

// Exactly kBulkChecksumSize characters. A shorter one would make the reader take the start of the
// next frame as checksum.
const std::string kChecksum(64, '0');

// Hands out a prepared list of chunks and then reports the end, without ever waiting for a
// producer.
class QueueSource final : public BulkChunkSource {
 public:
  explicit QueueSource(std::deque<BulkChunk> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::optional<BulkChunk>> next() override {
    if (chunks_.empty()) co_return std::nullopt;
    // Moved out before pop_front destroys the element.
    BulkChunk c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return c;
  }

 private:
  std::deque<BulkChunk> chunks_;
};

// Refuses the chunk indexes it is given, with their texts (nullopt: no error text).
class FakeReceiver final : public BulkChunkReceiver {
 public:
  std::map<std::uint32_t, std::optional<std::string>> refuse;
  // Holds refused chunks as well, because the chunk is recorded before the refusal lookup.
  std::vector<TransferChunk> seen;
  asio::awaitable<TransferResponse> handle_request(tarnbeck::p2p::PeerId peer,
                                                   TransferRequest request) override {
    auto& chunk = std::get<TransferChunk>(request);
    seen.push_back(chunk);
    auto it = refuse.find(chunk.chunk_index);
    if (it == refuse.end()) {
      TransferResponse ok;
      ok.success = true;
      ok.data = TransferChunkAck{chunk.chunk_index, true};
      co_return ok;
    }
    // Success is left at its default, which the tests need to be false, and a nullopt text leaves
    // the answer without an error.
    TransferResponse no;
    no.error = it->second;
    co_return no;
  }
};

// Built with the encoder under test, so the other tests rely on ExactBytes to pin the layout down
// independently.
std::string chunk_frame(std::uint32_t index, std::string_view data, bool compressed = false,
                        const std::string& checksum = kChecksum) {
  BulkChunk c{index, to_bytes(data), checksum, compressed, nullptr};
  return encode_bulk_chunk(c);
}

// Runs one whole read against a fresh slot. A null receiver leaves the slot empty, which selects
// the reader's skipping path.
Result<BulkRequest> read_with(const std::string& input, std::shared_ptr<FakeReceiver> receiver,
                              std::size_t max_read = SIZE_MAX) {
  BulkReceiverSlot slot;
  if (receiver) slot.set(receiver);
  MemoryStream s(input, max_read);
  return run_now(read_bulk_request(s, slot, tarnbeck::p2p::PeerId()));
}

TEST(BulkTest, ExactBytes) {
  // Spelled out by hand: a 14-byte header and a frame of 4 + 4 + 3 + 64 = 75 bytes, 89 in all.
  const std::string expected =
      std::string("BULK") + be32(2) + "t1" + be32(1) + be32(0) + be32(3) + "abc" + kChecksum;
  EXPECT_EQ(encode_bulk_header("t1", 1) + chunk_frame(0, "abc"), expected);
  // Skips the index and compares the length word alone. The explicit size is needed because the
  // literal contains zero bytes, which would otherwise end the string early.
  EXPECT_EQ(chunk_frame(0, "abc", true).substr(4, 4), std::string("\x80\x00\x00\x03", 4));

  auto source = std::make_shared<QueueSource>(
      std::deque<BulkChunk>{{0, to_bytes("abc"), kChecksum, false, nullptr}});
  MemoryStream out;
  BulkRequest request;
  request.chunk_rx = source;
  request.transfer_id = "t1";
  request.total_chunks = 1;
  ASSERT_TRUE(run_now(write_bulk_request(out, std::move(request))));
  // The writer assembles frames itself instead of calling the encoders, so this comparison is what
  // keeps the two in step.
  EXPECT_EQ(out.written(), expected);
  EXPECT_EQ(out.flushes(), 1u);
}

TEST(BulkTest, WriterWithoutQueueFailsAfterTheHeader) {
  MemoryStream out;
  BulkRequest request;
  request.transfer_id = "t";
  EXPECT_EQ(stream_outcome(run_now(write_bulk_request(out, std::move(request)))),
            "invalid input: No chunk channel on sender side");
  // The header is already on the stream when the error is returned. Its last word is 0 because
  // total_chunks was left at its default.
  EXPECT_EQ(out.written(), std::string("BULK") + be32(1) + "t" + be32(0));
}

TEST(BulkTest, ReceiverFeedAndAnswer) {
  auto receiver = std::make_shared<FakeReceiver>();
  receiver->refuse[1] = "Invalid chunk index";
  // Covers an accepted chunk, a refused compressed one, and an accepted one without data. The last
  // shows that a refusal does not stop the reading.
  const std::string three = encode_bulk_header("t", 3) + chunk_frame(0, "a") +
                            chunk_frame(1, "bb", true) + chunk_frame(2, "");
  auto r = read_with(three, receiver);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks_received, 2u);
  EXPECT_EQ(codec::write(bulk_response_for(*r)),
            R"({"success":false,"error":"chunk 1: Invalid chunk index","chunksReceived":2})");
  ASSERT_EQ(receiver->seen.size(), 3u);
  EXPECT_EQ(receiver->seen[1].data, to_bytes("bb"));
  EXPECT_TRUE(receiver->seen[1].compressed);
  EXPECT_EQ(receiver->seen[1].transfer_id, "t");
  EXPECT_EQ(receiver->seen[1].checksum, kChecksum);
  EXPECT_EQ(
      debug_bulk_request(*r),
      R"(BulkRequest { transfer_id: "t", total_chunks: 3, chunks_received: 2, has_chunk_rx: false })");

  auto two = std::make_shared<FakeReceiver>();
  // The frames arrive as 4, 9, 7, so the expected text proves that errors keep arrival order
  // rather than index order. Chunk 7 has no text and gets the reader's fallback.
  two->refuse[4] = "A";
  two->refuse[9] = "B";
  two->refuse[7] = std::nullopt;
  r = read_with(
      encode_bulk_header("t", 3) + chunk_frame(4, "") + chunk_frame(9, "") + chunk_frame(7, ""),
      two);
  ASSERT_TRUE(r);
  EXPECT_EQ(*bulk_response_for(*r).error, "chunk 4: A; chunk 9: B; chunk 7: Unknown error");

  // No frames and no errors count as success, and the JSON then has no error key.
  auto empty = read_with(encode_bulk_header("t", 0), std::make_shared<FakeReceiver>());
  ASSERT_TRUE(empty);
  EXPECT_EQ(codec::write(bulk_response_for(*empty)), R"({"success":true,"chunksReceived":0})");
}

// Installs |next| into |slot| when it sees its first chunk, then accepts like FakeReceiver.
class SwappingReceiver final : public BulkChunkReceiver {
 public:
  // The slot is kept by reference and has to outlive this receiver.
  SwappingReceiver(BulkReceiverSlot& slot, std::shared_ptr<BulkChunkReceiver> next)
      : slot_(slot), next_(std::move(next)) {}
  std::size_t seen = 0;
  asio::awaitable<TransferResponse> handle_request(tarnbeck::p2p::PeerId peer,
                                                   TransferRequest request) override {
    // The post-increment makes this true on the first call only. Replacing the receiver here drops
    // the slot's own handle to this object while its method is still running; the reader's handle
    // is one that keeps it alive.
    if (seen++ == 0) set_bulk_receiver(slot_, next_);
    TransferResponse ok;
    ok.success = true;
    co_return ok;
  }

 private:
  BulkReceiverSlot& slot_;
  std::shared_ptr<BulkChunkReceiver> next_;
};

TEST(BulkTest, ReplacedReceiverServesOnlyLaterRequests) {
  BulkReceiverSlot slot;
  EXPECT_EQ(bulk_receiver(slot), nullptr);
  auto second = std::make_shared<FakeReceiver>();
  auto first = std::make_shared<SwappingReceiver>(slot, second);
  set_bulk_receiver(slot, first);
  const std::string three =
      encode_bulk_header("t", 3) + chunk_frame(0, "a") + chunk_frame(1, "b") + chunk_frame(2, "c");
  // The swap happens during chunk 0, so chunks 1 and 2 show which receiver the reader goes on
  // using.
  MemoryStream running(three);
  auto r = run_now(read_bulk_request(running, slot, tarnbeck::p2p::PeerId()));
  ASSERT_TRUE(r);
  // The request that was reading when the slot was refilled kept feeding the first receiver.
  EXPECT_EQ(first->seen, 3u);
  EXPECT_TRUE(second->seen.empty());
  // The slot already holds the new receiver although the running request never used it.
  EXPECT_EQ(bulk_receiver(slot), second);
  MemoryStream later(three);
  // A new request looks at the slot again, so all three chunks go to the second receiver and the
  // first one's count stays at 3.
  ASSERT_TRUE(run_now(read_bulk_request(later, slot, tarnbeck::p2p::PeerId())));
  EXPECT_EQ(second->seen.size(), 3u);
  EXPECT_EQ(first->seen, 3u);
}

TEST(BulkTest, WithoutReceiverFramesAreCheckedAndDropped) {
  // Even with nothing to drop, a missing receiver is reported as a failure.
  auto r = read_with(encode_bulk_header("t", 0), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(codec::write(bulk_response_for(*r)),
            R"({"success":false,"error":"No receiver configured","chunksReceived":0})");
  r = read_with(encode_bulk_header("t", 2) + chunk_frame(0, "x", true) + chunk_frame(1, "yy"),
                nullptr);
  ASSERT_TRUE(r);
  // The entry is recorded once per request, not once per dropped chunk.
  EXPECT_EQ(r->errors, std::vector<std::string>{"No receiver configured"});
  // One byte over the limit, with no data behind it. Getting this error rather than "unexpected
  // eof" shows that the length is refused before any data is read.
  EXPECT_EQ(
      stream_outcome(read_with(encode_bulk_header("t", 1) + be32(0) + be32(134283265), nullptr)),
      "invalid data: Chunk data too large");
}

TEST(BulkTest, RefusedStreams) {
  auto receiver = std::make_shared<FakeReceiver>();
  struct Row {
    std::string input;
    std::string expected;
  };
  // Each row is a raw stream and its outcome. Lengths come in pairs around the limits: an id of
  // 257 bytes fails and 256 passes, and a data length one over the limit fails while the limit
  // itself gets as far as running out of input. The two bad ids tell an invalid byte from a
  // sequence cut off by the end of the id.
  const Row rows[] = {
      {"GET " + be32(0), "invalid data: Invalid magic: [71, 69, 84, 32]"},
      {"BULK" + be32(257) + std::string(257, 'i') + be32(0), "invalid data: Transfer ID too long"},
      {"BULK" + be32(256) + std::string(256, 'i') + be32(0), "ok"},
      {"BULK" + be32(2) + "\xff\x01" + be32(0),
       "invalid data: invalid utf-8 sequence of 1 bytes from index 0"},
      {"BULK" + be32(2) + "a\xe2" + be32(0),
       "invalid data: incomplete utf-8 byte sequence from index 1"},
      {encode_bulk_header("t", 1) + be32(0) + be32(134283265),
       "invalid data: Chunk data too large"},
      // The limit applies to the 31-bit length: a compressed chunk at the limit passes the check.
      {encode_bulk_header("t", 1) + be32(0) + be32(0x80000000u | 134283264u), "unexpected eof"},
      {encode_bulk_header("t", 1) + be32(0) + be32(0x80000000u) + kChecksum, "ok"},
      {encode_bulk_header("t", 1) + be32(0) + be32(10) + "abc", "unexpected eof"},
  };
  for (const auto& row : rows) {
    // The input size is printed on failure to help find the row.
    EXPECT_EQ(stream_outcome(read_with(row.input, receiver)), row.expected) << row.input.size();
  }
}

TEST(BulkTest, ChecksumBytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto receiver = std::make_shared<FakeReceiver>();
  // Still 64 bytes on the wire. Each of the two bad bytes becomes a three-byte replacement
  // character, so the receiver sees 62 + 6 = 68 bytes.
  std::string checksum = std::string(62, 'a') + "\xff\xfe";
  ASSERT_TRUE(
      read_with(encode_bulk_header("t", 1) + chunk_frame(0, "x", false, checksum), receiver));
  ASSERT_EQ(receiver->seen.size(), 1u);
  EXPECT_EQ(receiver->seen[0].checksum, std::string(62, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BulkTest, PrefixesRefusedAndPiecesReadTheSame) {
  // 164 bytes: a 14-byte header, then frames of 77 and 73 bytes.
  const std::string stream =
      encode_bulk_header("tx", 2) + chunk_frame(5, "hello", true) + chunk_frame(6, "w");
  auto whole_rx = std::make_shared<FakeReceiver>();
  auto whole = read_with(stream, whole_rx);
  ASSERT_TRUE(whole);
  auto piece_rx = std::make_shared<FakeReceiver>();
  // The limit of 1 is handed to the stream, and the result must not depend on how the bytes are
  // split up.
  auto pieces = read_with(stream, piece_rx, 1);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(piece_rx->seen, whole_rx->seen);
  EXPECT_EQ(pieces->chunks_received, 2u);
  // Every proper prefix has to fail, including the empty one and the cut at 91, which falls
  // exactly between the frames: the header promised two, so the end of input there is not a normal
  // end.
  for (std::size_t n = 0; n < stream.size(); ++n) {
    EXPECT_EQ(stream_outcome(read_with(stream.substr(0, n), std::make_shared<FakeReceiver>())),
              "unexpected eof")
        << n;
  }
}

TEST(BulkTest, AnswerFrame) {
  MemoryStream out;
  BulkResponse answer{true, std::nullopt, 3};
  ASSERT_TRUE(run_now(write_bulk_response(out, answer)));
  EXPECT_EQ(out.written(), encode_frame(R"({"success":true,"chunksReceived":3})"));
  MemoryStream in(out.written(), 1);
  auto back = run_now(read_bulk_response(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, answer);
  // Only the length field is supplied, one above the limit; the consumed count of 4 confirms that
  // nothing after it was read.
  MemoryStream over(be32(1048577));
  EXPECT_EQ(stream_outcome(run_now(read_bulk_response(over))), "invalid data: Response too large");
  EXPECT_EQ(over.consumed(), 4u);
  // Exactly at the limit the length is accepted, so the failure comes from the missing body
  // instead.
  MemoryStream at(be32(1048576));
  EXPECT_EQ(stream_outcome(run_now(read_bulk_response(at))), "unexpected eof");
}

}  // namespace
}  // namespace tarnbeck::protocols
