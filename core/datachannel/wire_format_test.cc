// The data-channel stream: exact bytes, each limit at and one over, every truncated prefix,
// input in small pieces, the reply's exact bytes, and the pack layout rule.
#include "core/datachannel/wire_format.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>

#include "core/protocols/memory_stream_test_support.h"
#include "core/protocols/test_support.h"

namespace tarnbeck::datachannel {
namespace {

using protocols::MemoryStream;
using protocols::run_now;
using protocols::testing::be32;

// The frame gives the checksum a fixed 64-byte field with no length word, so this must stay 64
// bytes long. Frames with quite different payloads share it here and still read back, so these
// tests treat it as opaque bytes rather than a digest of the payload.
const std::string kChecksum(64, 'c');

// A stream read to its end: the header and frames, or the first error's message.
struct StreamRead {
  // Unset only when reading the header itself failed; a failure in a later frame leaves it set.
  std::optional<DataStreamHeader> header;
  // Frames read before an error stay here beside the error text.
  std::vector<DataFrame> frames;
  std::string error;  // empty when the stream ended cleanly
};

// A frame read has three outcomes: an error, a result holding no frame, and a result holding one.
// The loop ends on the first two and keeps only the error's text, so a test tells them apart by
// whether |error| is empty.
asio::awaitable<StreamRead> read_all(ByteStream& s, std::uint32_t max_payload) {
  StreamRead out;
  auto header = co_await read_data_stream_header(s);
  if (!header) {
    out.error = header.error().message;
    co_return out;
  }
  out.header = std::move(*header);
  for (;;) {
    auto frame = co_await read_data_frame(s, max_payload);
    if (!frame) {
      out.error = frame.error().message;
      co_return out;
    }
    // No error and no frame means the input ended exactly between two frames, which is the one
    // clean way to finish.
    if (!*frame) co_return out;
    out.frames.push_back(std::move(**frame));
  }
}

// The stream lives in this call and is passed on by reference, which works because run_now hands
// back the finished result before the stream goes away. |max_read| caps the bytes one read yields,
// and SIZE_MAX leaves reads uncapped.
StreamRead read_stream(const std::string& bytes, std::size_t max_read = SIZE_MAX,
                       std::uint32_t max_payload = kMaxDataFramePayload) {
  MemoryStream s(bytes, max_read);
  return run_now(read_all(s, max_payload));
}

// Puts the layout together by hand rather than through the encoder, so the encoder is checked
// against an independent form and headers it would refuse can still be built. For ("t-1", 2, 3)
// the result is 4 + 4 + 3 + 4 + 4 = 19 bytes.
std::string header_bytes(std::string_view id, std::uint32_t index, std::uint32_t count) {
  return std::string("DATA") + be32(static_cast<std::uint32_t>(id.size())) + std::string(id) +
         be32(index) + be32(count);
}

// Everything but the payload and manifest takes 76 bytes: index 4, payload length 4, checksum 64,
// manifest length 4. The payload "abc" without a manifest thus gives 79 bytes. A missing manifest
// is written as length 0, so on the wire it can't be told from an empty one.
std::string frame_bytes(std::uint32_t index, std::string_view payload,
                        std::string_view manifest = {}) {
  return be32(index) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload) +
         kChecksum + be32(static_cast<std::uint32_t>(manifest.size())) + std::string(manifest);
}

// The manifest is nullopt rather than an empty string, because a manifest length of 0 reads back
// as nullopt and the frames are compared for equality.
DataFrame chunk_frame(std::uint32_t index, std::string_view payload) {
  return DataFrame{index, to_bytes(payload), kChecksum, std::nullopt};
}

TEST(DataChannelWireTest, WrittenBytesAreTheLayoutAndReadBack) {
  const DataStreamHeader header{"t-1", 2, 3};
  const DataFrame chunk = chunk_frame(7, "abc");
  const DataFrame empty = chunk_frame(8, "");
  const DataFrame pack{9, to_bytes("xyz"), kChecksum,
                       std::string(R"([{"path":"a","size":1},{"path":"b/c","size":2}])")};

  const std::string expected = header_bytes("t-1", 2, 3) + frame_bytes(7, "abc") +
                               frame_bytes(8, "") + frame_bytes(9, "xyz", *pack.manifest);
  std::string written = *encode_data_stream_header(header);
  for (const auto* f : {&chunk, &empty, &pack}) written += *encode_data_frame(*f);
  EXPECT_EQ(written, expected);

  MemoryStream out;
  for (const auto* f : {&chunk, &empty, &pack}) {
    ASSERT_TRUE(run_now(write_data_frame(out, *f)));
  }
  // write_data_frame writes frames alone, so the 19 header bytes are cut from the expected stream
  // before comparing.
  EXPECT_EQ(out.written(), expected.substr(header_bytes("t-1", 2, 3).size()));

  StreamRead got = read_stream(expected);
  EXPECT_EQ(got.error, "");
  ASSERT_TRUE(got.header);
  EXPECT_EQ(*got.header, header);
  EXPECT_EQ(got.frames, (std::vector<DataFrame>{chunk, empty, pack}));
}

// The small pieces split the four-byte words and the transfer id. Even the largest, 1000 bytes,
// needs several reads for the 3000-byte payload, so each field has to be gathered across reads.
TEST(DataChannelWireTest, InputInSmallPiecesReadsTheSame) {
  const std::string stream = header_bytes("transfer", 0, 1) +
                             frame_bytes(0, std::string(3000, 'p')) +
                             frame_bytes(1, "q", R"([{"path":"f","size":1}])") + frame_bytes(2, "");
  const StreamRead whole = read_stream(stream);
  // The uncut read must succeed first; otherwise the loop below could compare two equally failed
  // reads and pass.
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.frames.size(), 3u);
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 1000u}) {
    StreamRead got = read_stream(stream, piece);
    EXPECT_EQ(got.error, "") << "piece " << piece;
    EXPECT_EQ(got.header, whole.header) << "piece " << piece;
    EXPECT_EQ(got.frames, whole.frames) << "piece " << piece;
  }
}

// Every strict prefix of a valid stream: a clean end only at a frame boundary, "partial frame"
// inside the first four bytes of a frame, "early eof" anywhere else.
TEST(DataChannelWireTest, EveryTruncatedPrefixFailsWithItsText) {
  // The header is 19 bytes and the first frame 76 + 7 = 83, so the boundaries lie at 19 and 102. A
  // prefix of 19 bytes ends cleanly, 20 to 22 give "partial frame", and 23 is "early eof" again,
  // since the index word is then complete.
  const std::string header = header_bytes("tid", 1, 2);
  const std::string f1 = frame_bytes(4, "payload");
  const std::string f2 = frame_bytes(5, "pk", R"([{"path":"x","size":2}])");
  const std::string stream = header + f1 + f2;
  const std::vector<std::size_t> boundaries = {header.size(), header.size() + f1.size()};
  // The full length is left out because the whole stream ends cleanly too. Length 0 counts as
  // "early eof": a stream must at least hold its header.
  for (std::size_t len = 0; len < stream.size(); ++len) {
    StreamRead got = read_stream(stream.substr(0, len));
    std::string want = "early eof";
    for (std::size_t b : boundaries) {
      if (len == b) want = "";
      if (len > b && len < b + 4) want = "partial frame";
    }
    EXPECT_EQ(got.error, want) << "prefix of " << len << " bytes";
    if (want.empty()) {
      // A clean end after the header has no frames; the only other clean prefix ends after the
      // first frame.
      EXPECT_EQ(got.frames.size(), len == header.size() ? 0u : 1u);
    }
  }
}

TEST(DataChannelWireTest, EachLimitAtAndOneOver) {
  const std::string at256(256, 'i');
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t max_payload;
    std::string error;  // empty: the head (and what follows in |bytes|) is accepted
  };
  // A valid header put before the rows that test a frame, so that their error can only come from
  // the frame.
  const std::string head = header_bytes("t", 0, 1);
  // Rows that are refused for a length mostly stop right after the length word. A reader that went
  // on to fetch the body first would report "early eof" instead of the expected text. The lengths
  // with the top bit set would turn negative in a signed 32-bit compare and slip under the limit.
  // The row with a reader limit of 0xFFFFFFFF shows that a caller can lower the wire limit but not
  // raise it.
  const std::vector<Case> cases = {
      {"id of 256 bytes", header_bytes(at256, 0, 1), kMaxDataFramePayload, ""},
      {"id of 257 bytes", header_bytes(at256 + "i", 0, 1), kMaxDataFramePayload,
       "transfer id too long"},
      {"empty id", header_bytes("", 0, 0), kMaxDataFramePayload, ""},
      {"id length word with top bit", std::string("DATA") + be32(0x80000000u), kMaxDataFramePayload,
       "transfer id too long"},
      {"id not UTF-8", header_bytes("\xff\xfe", 0, 1), kMaxDataFramePayload, "transfer id utf8"},
      {"bad magic", "DATB" + be32(0) + be32(0) + be32(1), kMaxDataFramePayload,
       "bad data-channel magic"},
      {"lowercase magic", "data" + be32(0) + be32(0) + be32(1), kMaxDataFramePayload,
       "bad data-channel magic"},
      {"payload one over the wire limit", head + be32(0) + be32(0x08010001u), kMaxDataFramePayload,
       "chunk too large"},
      {"payload length with top bit", head + be32(0) + be32(0x80000003u), kMaxDataFramePayload,
       "chunk too large"},
      {"payload one over the reader's limit", head + frame_bytes(0, std::string(101, 'x')), 100,
       "chunk too large"},
      {"payload at the reader's limit", head + frame_bytes(0, std::string(100, 'x')), 100, ""},
      {"reader limit above the wire limit", head + be32(0) + be32(0x08010001u), 0xFFFFFFFFu,
       "chunk too large"},
      {"manifest of 1 MiB", head + frame_bytes(0, "", std::string(1048576, 'm')),
       kMaxDataFramePayload, ""},
      {"manifest one over", head + be32(0) + be32(0) + kChecksum + be32(1048577),
       kMaxDataFramePayload, "manifest too large"},
  };
  for (const auto& c : cases) {
    StreamRead got = read_stream(c.bytes, SIZE_MAX, c.max_payload);
    EXPECT_EQ(got.error, c.error) << c.name;
  }

  // The payload limit is checked before any payload byte is read: the head alone decides.
  MemoryStream at_limit(be32(0) + be32(kMaxDataFramePayload));
  // The stream holds just the eight bytes of index and length, so success here shows that the head
  // is complete without the payload.
  auto accepted = run_now(read_data_frame_head(at_limit));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(*accepted);
  EXPECT_EQ((**accepted).payload_len, kMaxDataFramePayload);
}

TEST(DataChannelWireTest, StreamEndingAfterHeaderHasNoFrames) {
  StreamRead got = read_stream(header_bytes("t", 0, 0));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.frames.empty());
  // A connection count of 0 is handed on as read; the reader doesn't refuse it.
  EXPECT_EQ(got.header->connection_count, 0u);
}

// Each byte that isn't valid UTF-8 becomes U+FFFD, three bytes long. The 64 checksum bytes on the
// wire thus turn into 62 + 2 * 3 = 68 in memory, a length the frame writer refuses, so such a
// frame can be read but not written again. The transfer id differs: there, bad UTF-8 is an error.
TEST(DataChannelWireTest, ChecksumAndManifestAreReadLossily) {
  std::string checksum = std::string(62, '0') + "\xff\xfe";
  std::string bytes = header_bytes("t", 0, 1) + be32(1) + be32(0) + checksum + be32(3) + "[\xc3]";
  StreamRead got = read_stream(bytes);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].checksum, std::string(62, '0') + "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(got.frames[0].manifest, std::string("[\xEF\xBF\xBD]"));
}

TEST(DataChannelWireTest, PayloadIsReadInPiecesOfAtMostOneMiB) {
  // Two full pieces and a remainder of five bytes, so both the full and the short read are
  // covered.
  const std::size_t len = 2 * kPayloadReadPiece + 5;
  MemoryStream s(be32(0) + be32(static_cast<std::uint32_t>(len)) + std::string(len, 'z') +
                 kChecksum + be32(0));
  // The head has to be taken from the stream first: the body reader starts at the payload and
  // learns its length from the head.
  auto head = run_now(read_data_frame_head(s));
  // The first test rules out an error, the second a stream that ended before a frame.
  ASSERT_TRUE(head && *head);
  std::vector<std::uint64_t> seen;
  auto body = run_now(read_data_frame_body(s, **head, [&](std::uint64_t n) { seen.push_back(n); }));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->payload.size(), len);
  // The callback gets running totals, not piece sizes, so the last value equals the payload
  // length.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{kPayloadReadPiece, 2 * kPayloadReadPiece, len}));
}

// The limits match the reader's. An empty manifest is refused because its length of 0 would read
// back as no manifest, and the checksum must be exactly 64 bytes because its field has no length
// to tell the reader otherwise.
TEST(DataChannelWireTest, WritersRefuseWhatCannotBeRead) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"id of 257 bytes", encode_data_stream_header({std::string(257, 'a'), 0, 1}),
       "transfer id too long"},
      {"id not UTF-8", encode_data_stream_header({"\xc3", 0, 1}), "transfer id utf8"},
      {"payload over the limit", encode_data_frame_head(0, std::size_t{kMaxDataFramePayload} + 1),
       "chunk too large"},
      {"short checksum", encode_data_frame_tail(std::string(63, 'c'), std::nullopt),
       "checksum must be 64 bytes"},
      {"long checksum", encode_data_frame_tail(std::string(65, 'c'), std::nullopt),
       "checksum must be 64 bytes"},
      {"empty manifest", encode_data_frame_tail(kChecksum, std::string()), "empty manifest"},
      {"manifest over the limit", encode_data_frame_tail(kChecksum, std::string(1048577, 'm')),
       "manifest too large"},
  };
  for (const auto& c : cases) {
    // Ends the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message, c.error) << c.name;
  }
  // The largest id, payload length and manifest are still accepted, which pins each limit from
  // below.
  EXPECT_TRUE(encode_data_stream_header({std::string(256, 'a'), 0, 1}));
  EXPECT_TRUE(encode_data_frame_head(0, kMaxDataFramePayload));
  EXPECT_TRUE(encode_data_frame_tail(kChecksum, std::string(1048576, 'm')));
}

// A source that yields a payload in pieces of |piece| bytes, then |extra| bytes more than it
// holds (none by default), or stops |short_by| bytes early.
class PiecedSource final : public FramePayloadSource {
 public:
  PiecedSource(std::string payload, std::size_t piece)
      : payload_(std::move(payload)), piece_(piece) {}
  // Must not exceed the payload's size, since the end is found by unsigned subtraction, and has to
  // be set before the first call to next().
  std::size_t short_by = 0;
  // Hands out a view into |payload_|, so the source must outlive the use of each piece. With 100
  // bytes in pieces of 40 the calls yield 40, 40 and 20 bytes, then an empty span each time, which
  // marks the end.
  asio::awaitable<Result<std::span<const std::uint8_t>>> next() override {
    const std::size_t end = payload_.size() - short_by;
    const std::size_t n = std::min(piece_, end - at_);
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(payload_.data()) + at_,
                                      n);
    at_ += n;
    co_return out;
  }

 private:
  std::string payload_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// A sink that keeps what it was handed and the size of each piece. Each put gives way to the
// reader a few times before it takes its piece, so the next piece is read meanwhile: a put that
// overlaps another, or a piece whose memory is read into while its put runs, is noted.
class CollectingSink final : public FramePayloadSink {
 public:
  std::string bytes;
  std::vector<std::size_t> pieces;
  // Both flags stay set once raised, so one check after the read covers every put.
  bool overlapped = false;
  bool changed_under_put = false;
  std::size_t throw_at = SIZE_MAX;  // the put of this piece (counted from 0) throws
  asio::awaitable<void> put(std::span<std::uint8_t> piece) override {
    // |pieces| grows only when a put finishes, so its size is the index of the piece now arriving.
    // Throwing before |busy_| is set and before anything is stored leaves the sink holding just
    // the earlier pieces.
    if (pieces.size() == throw_at) throw std::runtime_error("the disk went away");
    if (busy_) overlapped = true;
    busy_ = true;
    // A copy taken before the first suspension; comparing it with the span afterwards reveals a
    // buffer that was reused too early.
    const std::string before(reinterpret_cast<const char*>(piece.data()), piece.size());
    const auto ex = co_await asio::this_coro::executor;
    // Each post queues this coroutine behind work already waiting on the executor, which gives the
    // reader its turn. Without these suspensions the put would run straight through and neither
    // flag could ever be raised.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()) != before) {
      changed_under_put = true;
    }
    bytes += before;
    pieces.push_back(piece.size());
    busy_ = false;
  }

 private:
  bool busy_ = false;
};

// Reads the head, then streams the body into |sink| in pieces of at most |piece| bytes. |s| and
// |progress| are held by reference across suspensions, so both must live until the coroutine ends.
asio::awaitable<Result<DataFrameTail>> read_streamed(ByteStream& s,
                                                     std::shared_ptr<CollectingSink> sink,
                                                     std::size_t piece,
                                                     std::vector<std::uint64_t>& progress) {
  auto head = co_await read_data_frame_head(s);
  if (!head) co_return std::move(head).error();
  // Callers expect one frame, so even a clean end before it is turned into an error.
  if (!*head) co_return early_eof();
  PayloadProgress noted = [&progress](std::uint64_t n) { progress.push_back(n); };
  co_return co_await read_data_frame_streamed(s, **head, sink,
                                              std::make_shared<PieceBuffers>(piece), noted);
}

// A frame written in pieces is byte for byte the frame written whole, and a frame read in pieces
// yields the payload, checksum and manifest read whole: for pieces of every size from one byte,
// on a stream that hands out a few bytes per read and takes a few per write.
TEST(DataChannelWireTest, StreamedFramesAreTheWholeFramesInPiecesOfEverySize) {
  std::string payload(1000, '\0');
  // The pattern repeats only every 251 bytes, and no piece size below is a multiple of that, so a
  // repeated, dropped or swapped piece changes the bytes. At i = 36 the value is 252 % 251 = 1.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  for (const std::optional<std::string>& manifest :
       {std::optional<std::string>(), std::optional<std::string>("[[\"a\",1000]]")}) {
    const DataFrame frame{42, to_bytes(payload), kChecksum, manifest};
    const std::string whole = *encode_data_frame(frame);
    // The sizes around the payload's 1000 bytes matter most: 999 leaves a last piece of one byte,
    // 1000 is a single exact piece, and 4096 is larger than the whole payload.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 333u, 999u, 1000u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece);
      MemoryStream out;
      // With five bytes per write even the eight-byte head needs two writes, so the writer must
      // carry on after a partial one.
      out.set_max_write(5);
      PiecedSource source(payload, piece);
      auto written =
          run_now(write_data_frame_streamed(out, 42, payload.size(), source, kChecksum, manifest));
      // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
      // success.
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(out.written(), whole);

      MemoryStream in(whole, 3);
      auto sink = std::make_shared<CollectingSink>();
      std::vector<std::uint64_t> progress;
      auto tail = run_now(read_streamed(in, sink, piece, progress));
      ASSERT_TRUE(tail) << tail.error().to_string();
      EXPECT_EQ(*tail, (DataFrameTail{kChecksum, manifest}));
      EXPECT_EQ(sink->bytes, payload);
      EXPECT_FALSE(sink->overlapped);
      EXPECT_FALSE(sink->changed_under_put);
      // The reader must stop exactly at the frame's end; reading further would eat into the next
      // frame.
      EXPECT_EQ(in.consumed(), whole.size());
      for (std::size_t n : sink->pieces) EXPECT_LE(n, piece);
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), payload.size());
    }
  }
}

// A frame read in pieces of 4 MiB tells the bytes read so far after every MiB, as one read whole.
TEST(DataChannelWireTest, StreamedPayloadIsNotedEveryMiB) {
  const std::size_t streamed_len = 8 * kPayloadReadPiece + 5;
  const std::string frame = *encode_data_frame(
      DataFrame{3, to_bytes(std::string(streamed_len, 'y')), kChecksum, std::nullopt});
  MemoryStream in(frame);
  auto sink = std::make_shared<CollectingSink>();
  std::vector<std::uint64_t> progress;
  // The piece size sets what the sink gets, not how often progress is told: three puts, yet nine
  // notes, one for each of the eight full MiB and one for the five bytes left.
  auto tail = run_now(read_streamed(in, sink, 4 * kPayloadReadPiece, progress));
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_EQ(sink->pieces,
            (std::vector<std::size_t>{4 * kPayloadReadPiece, 4 * kPayloadReadPiece, 5}));
  std::vector<std::uint64_t> every_mib;
  for (std::uint64_t m = 1; m <= 8; ++m) every_mib.push_back(m * kPayloadReadPiece);
  every_mib.push_back(streamed_len);
  EXPECT_EQ(progress, every_mib);
}

// A source that yields fewer or more bytes than the head announced fails the write; a frame cut
// anywhere inside fails the read with "early eof", its sink having seen no more than arrived.
TEST(DataChannelWireTest, StreamedFramesRefuseAWrongLengthAndACutFrame) {
  const std::string payload(100, 'p');
  struct Case {
    std::size_t announced;
    std::size_t short_by;
    std::string error;
  };
  // The source holds 100 bytes. Announcing 101, or holding one back from 100, runs out early;
  // announcing 99 is exceeded only by the third piece, as 40 + 40 + 20 = 100.
  for (const Case& c : {Case{101, 0, "payload shorter than announced"},
                        Case{100, 1, "payload shorter than announced"},
                        Case{99, 0, "payload longer than announced"}}) {
    MemoryStream out;
    PiecedSource source(payload, 40);
    source.short_by = c.short_by;
    auto written =
        run_now(write_data_frame_streamed(out, 1, c.announced, source, kChecksum, std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.error);
  }

  const std::string whole = *encode_data_frame(DataFrame{1, to_bytes(payload), kChecksum, {}});
  // Starts at 8, where the head is complete; shorter cuts end inside the head, where the first
  // bytes have their own error text. The whole frame is 8 + 100 + 64 + 4 = 176 bytes, so later
  // cuts also fall in the checksum and the manifest length.
  for (std::size_t cut = 8; cut < whole.size(); ++cut) {
    MemoryStream in(whole.substr(0, cut));
    auto sink = std::make_shared<CollectingSink>();
    std::vector<std::uint64_t> progress;
    auto tail = run_now(read_streamed(in, sink, 16, progress));
    ASSERT_FALSE(tail) << cut;
    EXPECT_EQ(tail.error().message, "early eof") << cut;
    // Every piece that arrived whole was taken, and its put had ended, before the read failed.
    const std::size_t arrived = cut - 8;
    // Only full pieces of 16 reach the sink until the payload is complete. A cut at 55 leaves 47
    // payload bytes, hence 47 / 16 * 16 = 32 in the sink. From 100 on, the short last piece of
    // four bytes has been put too.
    EXPECT_EQ(sink->bytes, payload.substr(0, arrived >= 100 ? 100 : arrived / 16 * 16)) << cut;
    EXPECT_FALSE(sink->overlapped);
  }

  // A put that throws fails the read with its text, whichever piece it was; no later piece is
  // put.
  for (std::size_t at : {0u, 2u, 6u}) {
    MemoryStream in(whole);
    auto sink = std::make_shared<CollectingSink>();
    sink->throw_at = at;
    std::vector<std::uint64_t> progress;
    auto tail = run_now(read_streamed(in, sink, 16, progress));
    ASSERT_FALSE(tail) << at;
    EXPECT_EQ(tail.error().message, "the disk went away") << at;
    EXPECT_EQ(sink->bytes, payload.substr(0, at * 16)) << at;
  }
}

TEST(DataChannelWireTest, ReplyBytesAreExact) {
  struct Case {
    std::uint32_t chunks;
    std::vector<std::string> errors;
    std::string json;
  };
  // Only the first error goes into the reply, and any error at all makes |success| false. The text
  // is JSON-escaped, with invalid UTF-8 replaced, as the tab and the 0xFF byte show.
  const std::vector<Case> cases = {
      {12, {}, R"({"chunksReceived":12,"error":null,"success":true})"},
      {0, {}, R"({"chunksReceived":0,"error":null,"success":true})"},
      {1,
       {"chunk 3 failed: \"bad\"", "second"},
       R"({"chunksReceived":1,"error":"chunk 3 failed: \"bad\"","success":false})"},
      {0,
       {"tab\there\xff"},
       "{\"chunksReceived\":0,\"error\":\"tab\\there\xEF\xBF\xBD\",\"success\":false}"},
  };
  for (const auto& c : cases) {
    const protocols::BulkResponse reply = data_channel_reply(c.chunks, c.errors);
    const std::string bytes = encode_data_channel_reply(reply);
    // The length word counts the finished JSON bytes, after escaping and replacement: 49 for the
    // first row.
    EXPECT_EQ(bytes, be32(static_cast<std::uint32_t>(c.json.size())) + c.json);

    MemoryStream out;
    ASSERT_TRUE(run_now(write_data_channel_reply(out, reply)));
    EXPECT_EQ(out.written(), bytes);

    // The bulk answer reader takes the reply (one byte per read, too).
    MemoryStream in(bytes, 1);
    auto back = run_now(read_data_channel_reply(in));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->chunks_received, c.chunks);
    EXPECT_EQ(back->success, c.errors.empty());
    EXPECT_EQ(back->error.has_value(), !c.errors.empty());
  }
}

// A reply of 1 MiB is read; one byte more is refused as the data channel's own error before any
// of its body is read.
TEST(DataChannelWireTest, ReplyLengthLimit) {
  const std::string json = R"({"chunksReceived":3,"error":null,"success":true})";
  // JSON allows trailing spaces, so the padding brings the body to exactly the limit without
  // changing the record.
  const std::string at_limit = json + std::string(1048576 - json.size(), ' ');
  MemoryStream whole(be32(1048576) + at_limit);
  auto read = run_now(read_data_channel_reply(whole));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->chunks_received, 3u);
  EXPECT_TRUE(read->success);

  // The body is a single byte, so a reader that tried to fetch it would run out of input and
  // report that instead of the length.
  MemoryStream over(be32(1048577) + "{");
  auto refused = run_now(read_data_channel_reply(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "data-channel response too large");
  EXPECT_EQ(protocols::stream_error_kind(refused.error()),
            protocols::StreamErrorKind::kInvalidData);
}

TEST(DataChannelWireTest, PackLayoutRule) {
  using Entries = std::vector<protocols::PackManifestEntry>;
  struct Case {
    const char* name;
    std::uint64_t pack_len;
    Entries entries;
    std::string error;
  };
  // In the overflow row, 5 + max wraps round to 4, which is below the pack length of 10. A plain
  // check of the sum would accept it, so the overflow has to be caught before the bounds are
  // compared.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"exact fit", 6, {{"a", 1}, {"d/b", 2}, {"c", 3}}, ""},
      {"empty manifest, empty pack", 0, {}, ""},
      {"empty file", 1, {{"e", 0}, {"f", 1}}, ""},
      {"one byte short of the pack",
       6,
       {{"a", 2}, {"b", 3}},
       "Pack manifest consumed 5 bytes but chunk has 6 bytes"},
      {"empty manifest, bytes left", 3, {}, "Pack manifest consumed 0 bytes but chunk has 3 bytes"},
      {"entry past the end",
       4,
       {{"a", 3}, {"b", 2}},
       "Pack truncated: need 2 bytes for b but only 1 left"},
      {"nothing left",
       3,
       {{"a", 3}, {"b", 1}},
       "Pack truncated: need 1 bytes for b but only 0 left"},
      {"offset overflow", 10, {{"a", 5}, {"huge", max}}, "Pack entry offset overflow for huge"},
      {"absolute path", 1, {{"/etc/x", 1}}, "Bundle entry path must be relative: /etc/x"},
      {"dot-dot", 1, {{"a/../../x", 1}}, "Illegal component in bundle entry path: a/../../x"},
      {"bad path checked before size",
       0,
       {{"..", 5}},
       "Illegal component in bundle entry path: .."},
  };
  for (const auto& c : cases) {
    // Entries lie back to back in manifest order and must use up the pack exactly. Sizes 1, 2 and
    // 3 in a pack of 6 give offsets 0, 1 and 3. An entry of size 0 is allowed and leaves the next
    // offset where it was.
    auto got = split_pack(c.pack_len, c.entries);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      std::uint64_t offset = 0;
      // Must end the test on a mismatch, since the loop indexes the slices by the number of
      // entries.
      ASSERT_EQ(got->size(), c.entries.size()) << c.name;
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ((*got)[i], (PackSlice{c.entries[i].path, offset, c.entries[i].size})) << c.name;
        offset += c.entries[i].size;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
