// The length-prefixed JSON frame: limits checked before the body, end-of-stream and write
// faults, the JSON text rules, and decoding in pieces, over memory and over loopback TCP.
#include "core/protocols/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/protocols/browse.h"
#include "core/protocols/command.h"
#include "core/protocols/download.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

using testing::be32;
using testing::outcome;
using testing::stream_outcome;

// Builds the stream, runs the reader over it and returns the reader's result. With the default
// max_read each read is uncapped; a value of 1 makes the reader assemble its frame from
// single-byte reads.
template <class F>
auto read_from(std::string input, F reader, std::size_t max_read = SIZE_MAX) {
  MemoryStream s(std::move(input), max_read);
  return run_now(reader(s));
}

TEST(FrameTest, LimitIsCheckedBeforeAnyBodyByteIsRead) {
  struct Row {
    const char* name;
    FrameLimit limit;
    std::string expected_over;
  };
  // The folder-sync limits carry with_length, so their refusal text ends in the announced length:
  // 104857600 plus the one byte added below. The other rows expect the bare text.
  const Row rows[] = {
      {"browse request", kBrowseRequestLimit, "invalid data: Request too large"},
      {"browse response", kBrowseResponseLimit, "invalid data: Response too large"},
      {"download response", kDownloadResponseLimit, "invalid data: Response too large"},
      {"command request", kCommandRequestLimit, "invalid data: Request too large"},
      {"folder-sync request", kFolderSyncRequestLimit,
       "invalid data: Request too large: 104857601 bytes"},
      {"folder-sync response", kFolderSyncResponseLimit,
       "invalid data: Response too large: 104857601 bytes"},
  };
  for (const auto& row : rows) {
    // One byte over: refused after the 4 length bytes, nothing of the body read.
    MemoryStream over(be32(row.limit.max_length + 1) + "{}");
    auto r = run_now(read_frame(over, row.limit));
    EXPECT_EQ(stream_outcome(r), row.expected_over) << row.name;
    EXPECT_EQ(over.consumed(), 4u) << row.name;
    // Exactly the limit: accepted, the body is read (here it ends early).
    MemoryStream at(be32(row.limit.max_length) + "{}");
    // "{}" supplies 2 of the announced bytes, so getting "unexpected eof" instead of the refusal
    // text shows that a length equal to the limit passed the check.
    EXPECT_EQ(stream_outcome(run_now(read_frame(at, row.limit))), "unexpected eof") << row.name;
    // 4 length bytes plus the 2 body bytes that were there.
    EXPECT_EQ(at.consumed(), 6u) << row.name;
  }
}

// The body grows as its bytes arrive: a length announced at the limit allocates nothing more
// than one piece while the sender holds back.
TEST(FrameTest, BodyGrowsAsItsBytesArrive) {
  for (const FrameLimit& limit : {kBrowseRequestLimit, kCommandRequestLimit, kDownloadResponseLimit,
                                  kFolderSyncRequestLimit}) {
    testing::ReadSizeProbe s(be32(limit.max_length) + "{}");
    EXPECT_EQ(stream_outcome(run_now(read_frame(s, limit))), "unexpected eof");
    EXPECT_LE(s.largest_read(), kGrowPiece) << limit.max_length;
  }
  // Five whole pieces and a 3-byte remainder, so the growing read has to join several pieces and
  // finish on a partial one without losing or repeating bytes.
  const std::string body(5 * kGrowPiece + 3, 'x');
  MemoryStream whole(be32(static_cast<std::uint32_t>(body.size())) + body);
  auto r = run_now(read_frame(whole, kCommandRequestLimit));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body);
}

TEST(FrameTest, RequestAtTheLimitIsReadInFull) {
  std::string json = R"({"action":"stat","shareId":"s","path":"/"})";
  // Pads the request with spaces and a final newline to exactly max_length: json.size() +
  // (max_length - json.size() - 1) + 1. The padding is JSON whitespace, so the record still
  // parses, while the frame sits on the last accepted length.
  std::string body =
      json + std::string(kBrowseRequestLimit.max_length - json.size() - 1, ' ') + "\n";
  auto r = read_from(be32(static_cast<std::uint32_t>(body.size())) + body, read_browse_request);
  ASSERT_TRUE(r) << r.error().to_string();
  // The request has no signature field, and the absent optional reads as None, not as an error.
  EXPECT_EQ(codec::debug(*r), R"(Stat { share_id: "s", path: "/", last_signature: None })");
}

TEST(FrameTest, EndOfStreamAndBadBodies) {
  const std::string stat = R"({"action":"stat","shareId":"s","path":"p"})";
  struct Row {
    std::string input;
    std::string expected;
  };
  // In order: a stream ending inside the length word (the explicit size 2 keeps the NUL bytes,
  // which a plain C string would drop); a length promising 10 bytes more than arrive; an empty
  // body, a whole frame but not a JSON value; trailing whitespace, accepted; one trailing letter,
  // refused. The last body is a quoted 0xff byte followed by x, and the bad string is reported,
  // not the trailing letter.
  const Row rows[] = {
      {std::string("\0\0", 2), "unexpected eof"},
      {be32(static_cast<std::uint32_t>(stat.size() + 10)) + stat, "unexpected eof"},
      {be32(0), "invalid data: EOF while parsing a value"},
      {be32(static_cast<std::uint32_t>(stat.size() + 3)) + stat + " \n\t", "ok"},
      {be32(static_cast<std::uint32_t>(stat.size() + 1)) + stat + "x",
       "invalid data: trailing characters"},
      {be32(4) + "\"\xff\"x", "invalid data: invalid unicode code point"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(stream_outcome(read_from(row.input, read_browse_request)), row.expected) << row.input;
  }
}

TEST(FrameTest, BytesAfterTheFrameStayUnread) {
  const std::string body = R"({"success":true})";
  MemoryStream s(encode_frame(body) + "tail");
  auto r = run_now(read_file_ops_response(s));
  ASSERT_TRUE(r);
  // The 16-byte body makes 20 consumed bytes; "tail" must remain for whoever reads the stream
  // next.
  EXPECT_EQ(s.consumed(), 4 + body.size());
}

TEST(FrameTest, WriterAppliesNoLimitAndTheReaderRefuses) {
  BrowseResponse big;
  big.success = true;
  // files is optional and has to hold a list before the loop can append through it.
  big.files.emplace();
  FileItem item{std::string(1024, 'n'), FileType::kFile, 1, std::nullopt};
  // 20 * 1024 items with 1024-byte names put 20 MiB of names alone into the JSON, before any
  // quotes or keys, which is what the size check below relies on.
  for (int i = 0; i < 20 * 1024; ++i) big.files->push_back(item);
  MemoryStream out;
  ASSERT_TRUE(run_now(write_browse_response(out, big)));
  EXPECT_GT(out.written().size(), 20u * 1024 * 1024);
  EXPECT_EQ(out.flushes(), 1u);
  // The same bytes the writer has just sent without complaint are refused on reading, from the
  // length word alone.
  EXPECT_EQ(stream_outcome(read_from(out.written(), read_browse_response)),
            "invalid data: Response too large");
}

TEST(FrameTest, ASmallFrameIsOneWriteAndALargeOneKeepsItsBytes) {
  // Each write is a message of its own on the streams below (and a wake-up of the peer), so a
  // frame up to the whole-write size goes in one; past it the body is not copied.
  const struct {
    std::size_t body;
    std::size_t writes;
  } rows[] = {{0, 1}, {30, 1}, {kWholeFrameWriteMax, 1}, {kWholeFrameWriteMax + 1, 2}};
  for (const auto& row : rows) {
    const std::string body(row.body, 'b');
    MemoryStream out;
    ASSERT_TRUE(run_now(write_frame(out, body)));
    EXPECT_EQ(out.written(), encode_frame(body)) << row.body;
    EXPECT_EQ(out.writes(), row.writes) << row.body;
    EXPECT_EQ(out.flushes(), 1u) << row.body;
  }
}

TEST(FrameTest, WriteFaults) {
  MemoryStream refuse;
  // A stream that takes no bytes must end the write with an error, not keep it retrying forever.
  refuse.set_max_write(0);
  EXPECT_EQ(stream_outcome(run_now(write_command_response(refuse, command_error_response("x")))),
            "write zero");
  // Short writes are repeated until everything is out.
  MemoryStream trickle;
  // The frame is 33 bytes, 4 of length and 29 of JSON, and leaves one byte per write.
  trickle.set_max_write(1);
  ASSERT_TRUE(run_now(write_command_response(trickle, command_error_response("x"))));
  EXPECT_EQ(trickle.written(), encode_frame(R"({"success":false,"error":"x"})"));
}

// Every codec's frame: every strict prefix is refused, and input handed over one byte at a
// time reads as the whole.
TEST(FrameTest, PrefixesRefusedAndPiecesReadTheSame) {
  using Check = std::function<void(const std::string&)>;
  // Wraps each reader in a std::function, so readers returning different record types fit in one
  // table. A failed ASSERT leaves only the inner lambda, and the remaining rows still run.
  auto check = [](auto reader) -> Check {
    return [reader](const std::string& frame) {
      auto whole = read_from(frame, reader);
      ASSERT_TRUE(whole) << whole.error().to_string();
      auto bytewise = read_from(frame, reader, 1);
      ASSERT_TRUE(bytewise);
      // Compares the records through their encoded JSON, which works alike for every record type.
      EXPECT_EQ(codec::write(*whole), codec::write(*bytewise));
      // Lengths 0 to 3 cut the frame inside the length word, from 4 on inside the body. Both must
      // give the same error, so a cut frame is never mistaken for bad JSON.
      for (std::size_t n = 0; n < frame.size(); ++n) {
        EXPECT_EQ(stream_outcome(read_from(frame.substr(0, n), reader)), "unexpected eof") << n;
      }
    };
  };
  struct Row {
    Check check;
    std::string json;
  };
  const Row rows[] = {
      {check(read_browse_request), R"({"action":"list","shareId":"s","path":"/a","page":2})"},
      {check(read_browse_response),
       R"({"success":true,"files":[{"name":"a","type":"file","size":3,"modifiedAt":null}]})"},
      {check(read_file_ops_request),
       R"({"operation":"copy","shareId":"s","sourcePath":"a","destPath":"b"})"},
      {check(read_file_ops_response), R"({"success":true,"checksum":"ab"})"},
      {check(read_download_request),
       R"({"shareId":"s","path":"p","rangeEnd":18446744073709551615})"},
      {check(read_download_response), R"({"success":true,"fileName":"f","data":"QUJD"})"},
      {check(read_command_request), R"({"action":"ping","payload":{"a":[1,2]}})"},
      {check(read_command_response), R"({"success":true,"data":{"b":1}})"},
      {check(read_folder_sync_request),
       R"({"action":"delete_files","syncPairId":"p","targetShareId":"t","files":["a"]})"},
      {check(read_folder_sync_response), R"({"success":true,"deletedCount":1})"},
  };
  for (const auto& row : rows) row.check(encode_frame(row.json));
}

// Answers even when the request could not be read, so the client gets a response in either case. A
// failed write is returned ahead of the request's own result. The acceptor is held by reference
// and must outlive the coroutine.
asio::awaitable<Result<BrowseRequest>> serve_one(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(Errc::kIo, ec.message());
  AsioByteStream<asio::ip::tcp::socket> s(socket);
  auto request = co_await read_browse_request(s);
  auto answer = browse_error_response("no such share");
  auto w = co_await write_browse_response(s, answer);
  if (!w) co_return std::move(w).error();
  co_return request;
}

// The endpoint is taken by value because the caller passes a temporary, which would be gone by the
// time the coroutine runs.
asio::awaitable<Result<BrowseResponse>> ask_one(asio::ip::tcp::endpoint at) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(Errc::kIo, ec.message());
  AsioByteStream<asio::ip::tcp::socket> s(socket);
  BrowseRequest request = BrowseSearch{"s", "/", "q", 5, std::nullopt};
  auto w = co_await write_browse_request(s, request);
  if (!w) co_return std::move(w).error();
  co_return co_await read_browse_response(s);
}

TEST(FrameTest, ExchangeOverLoopbackTcp) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor
  // listens from construction on, so the client may connect before serve_one reaches its accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Result<BrowseRequest> served;
  Result<BrowseResponse> answered;
  asio::co_spawn(io, serve_one(acceptor),
                 [&](std::exception_ptr, Result<BrowseRequest> r) { served = std::move(r); });
  asio::co_spawn(io, ask_one(acceptor.local_endpoint()),
                 [&](std::exception_ptr, Result<BrowseResponse> r) { answered = std::move(r); });
  // Runs both coroutines on this one thread and returns once neither has work left; only then are
  // served and answered filled in.
  io.run();
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(codec::write(*served),
            R"({"action":"search","shareId":"s","path":"/","query":"q","limit":5})");
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(codec::write(*answered), R"({"success":false,"error":"no such share"})");
}

}  // namespace
}  // namespace tarnbeck::protocols
