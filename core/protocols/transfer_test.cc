// Transfer protocol: request reading and writing, the request frame byte for byte, answers
// with their untagged data, the carried records, and the progress hooks.
#include <gtest/gtest.h>

#include <vector>

#include "core/peer/identity_key.h"
#include "core/protocols/test_support.h"
#include "core/protocols/transfer_codec.h"

namespace tarnbeck::protocols {
namespace {

using testing::be32;
using testing::outcome;
using testing::stream_outcome;

// One table row: input is the JSON text handed to a reader, and expected is the full debug text of
// the value read, or "error: " followed by the message. Comparing whole texts pins every field,
// including the defaulted ones.
struct TransferRow {
  std::string input;
  std::string expected;
};

// Holds the inner keys only, without braces, action, totalChunks or checksum, so each user puts
// its own action in front and appends the keys it wants to vary. chunkSize is left out on purpose
// of the rows: reading then fills in 67108864, which is 64 MiB.
const std::string kInitiateKeys =
    R"("transferId":"t","sourcePath":"/s","destShareId":"d","destPath":"p","fileName":"f","fileSize":5)";

// The rows pin which inputs are tolerated and which are refused. Key order is free and unknown
// keys are ignored, such as fileName on a chunk or phase in a sync context, but the action is
// case-sensitive. chunkIndex must be an integer that fits u32, so 4294967296 (2^32) and 3.0 both
// fail. With fileSize and totalChunks both missing, the error names fileSize. The array form is
// positional and needs every element: cancel may omit reason in an object, yet ["cancel","t1"]
// fails because only one element follows the action.
TEST(TransferRequestTest, Reading) {
  const TransferRow rows[] = {
      {R"({"action":"status","transferId":"t1"})", R"(Status { transfer_id: "t1" })"},
      {R"({"transferId":"t1","action":"status"})", R"(Status { transfer_id: "t1" })"},
      {R"({"action":"Status","transferId":"t1"})",
       "error: unknown variant `Status`, expected one of `initiate`, `chunk`, `complete`, "
       "`enabledirectpack`, `initiatewithdata`, `delta`, `cancel`, `status`"},
      {"{\"action\":\"initiate\"," + kInitiateKeys + R"(,"totalChunks":1,"checksum":"c"})",
       R"(Initiate { transfer_id: "t", source_path: "/s", dest_share_id: "d", dest_path: "p", )"
       R"(file_name: "f", file_size: 5, chunk_size: 67108864, total_chunks: 1, checksum: "c", )"
       R"(mtime: None, sender_public_key: None, bundle_manifest: None, data_channel_supported: )"
       R"(false, sender_capabilities: None, sender_dc_addrs: None, supports_async_complete: None, )"
       R"(sync_context: None })"},
      {"{\"action\":\"initiate\"," + kInitiateKeys +
           R"(,"totalChunks":1,"checksum":"c","dataChannelSupported":null})",
       "error: invalid type: null, expected a boolean"},
      {"{\"action\":\"initiate\"," + kInitiateKeys + R"(,"checksum":"c"})",
       "error: missing field `totalChunks`"},
      {R"({"action":"initiate","transferId":"t","sourcePath":"/s","destShareId":"d","destPath":"p","fileName":"f","checksum":"c"})",
       "error: missing field `fileSize`"},
      {R"({"action":"chunk","transferId":"t","chunkIndex":4294967296,"checksum":"c"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"chunk","transferId":"t","chunkIndex":3.0,"checksum":"c"})",
       "error: invalid type: floating point `3.0`, expected u32"},
      {R"({"action":"chunk","transferId":"t","chunkIndex":3,"checksum":"c","fileName":"x"})",
       R"(Chunk { transfer_id: "t", chunk_index: 3, checksum: "c" })"},
      {R"({"action":"cancel","transferId":"t"})", R"(Cancel { transfer_id: "t", reason: None })"},
      {R"({"action":"cancel","transferId":"t","reason":null})",
       R"(Cancel { transfer_id: "t", reason: None })"},
      {R"({"transferId":"t"})", "error: missing field `action`"},
      {R"("status")",
       "error: invalid type: string \"status\", expected internally tagged enum TransferRequest"},
      {R"(["status","t1"])", R"(Status { transfer_id: "t1" })"},
      {R"(["cancel","t1"])",
       "error: invalid length 1, expected struct variant TransferRequest::Cancel with 2 elements"},
      {R"({"action":"delta","transferId":"t","sourcePath":"s","destShareId":"d","destPath":"p","fileName":"f","newFileSize":1,"oldFileSize":2,"newChecksum":"n","deltaSize":3,"compressed":"gzip","syncContext":{"syncPairId":"a","syncRunId":"b","relativePath":"c","phase":1}})",
       R"(Delta { transfer_id: "t", source_path: "s", dest_share_id: "d", dest_path: "p", )"
       R"(file_name: "f", new_file_size: 1, old_file_size: 2, new_checksum: "n", mtime: None, )"
       R"(delta_size: 3, sender_public_key: None, compressed: Some("gzip"), sync_context: )"
       R"(Some(SyncTransferContext { sync_pair_id: "a", sync_run_id: "b", relative_path: "c", )"
       R"(receiver_leg_id: None }) })"},
      {R"({"action":"initiatewithdata","transferId":"t","sourcePath":"s","destShareId":"d","destPath":"p","fileName":"f","fileSize":1,"checksum":"c","syncContext":{"syncPairId":"a","relativePath":"c"}})",
       "error: missing field `syncRunId`"},
      {R"({"action":"initiatewithdata","transferId":"t","sourcePath":"s","destShareId":"d","destPath":"p","fileName":"f","fileSize":1,"checksum":"c","syncContext":["a","b"]})",
       "error: invalid length 2, expected struct SyncTransferContext with 4 elements"},
      {R"({"action":"initiatewithdata","transferId":"t","sourcePath":"s","destShareId":"d","destPath":"p","fileName":"f","fileSize":-1,"checksum":"c"})",
       "error: invalid value: integer `-1`, expected u64"},
  };
  // outcome turns success and failure alike into text, so one comparison serves both kinds of row.
  // The input is printed on a mismatch because the rows have no names.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(parse_transfer_request(row.input)), row.expected) << row.input;
  }
}

// An optional flag has to keep "not stated" apart from a stated false. This differs from
// dataChannelSupported, which defaults to false when absent and refuses null.
TEST(TransferRequestTest, SupportsAsyncCompleteHasThreeStates) {
  const std::string base =
      "{\"action\":\"initiate\"," + kInitiateKeys + R"(,"totalChunks":1,"checksum":"c")";
  // Closes the JSON object itself, so a tail is either empty or starts with a comma. A refused
  // input comes back as its error message, which matches none of the three state names and
  // therefore fails the comparison.
  auto state = [&](const std::string& tail) -> std::string {
    auto r = parse_transfer_request(base + tail + "}");
    if (!r) return r.error().message;
    auto v = std::get<TransferInitiate>(*r).supports_async_complete;
    return v ? (*v ? "true" : "false") : "none";
  };
  EXPECT_EQ(state(""), "none");
  EXPECT_EQ(state(R"(,"supportsAsyncComplete":null)"), "none");
  EXPECT_EQ(state(R"(,"supportsAsyncComplete":false)"), "false");
  EXPECT_EQ(state(R"(,"supportsAsyncComplete":true)"), "true");
}

// Fixes the bytes on the wire independently of the reader, so a change made to encoder and reader
// together still shows up here.
TEST(TransferRequestTest, FrameBytes) {
  // A small request: flag 0, the JSON length, the JSON, nothing else.
  TransferRequest status = TransferStatusRequest{"t1"};
  const std::string json = R"({"action":"status","transferId":"t1"})";
  // The explicit length 5 is needed because the prefix starts with zero bytes; built from the bare
  // literal, the string would end at the first of them and be empty. The length is big-endian: 00
  // 00 00 25 is 37.
  EXPECT_EQ(encode_transfer_request(status), std::string("\x00\x00\x00\x00\x25", 5) + json);
  // Ties the hand-written length byte above to the literal, so editing the JSON without the prefix
  // is noticed.
  EXPECT_EQ(json.size(), 0x25u);

  // Payload variants carry flag 1 and a payload section, also when it is empty.
  TransferRequest empty_chunk = TransferChunk{"t", 0, "c", {}, false};
  // The JSON is 0x41 = 65 bytes, and an empty payload still adds its four zero length bytes, so
  // the frame is 5 + 65 + 4 = 74 bytes. Without those four bytes a reader that sees flag 1 would
  // wait for a length.
  EXPECT_EQ(encode_transfer_request(empty_chunk),
            std::string("\x01\x00\x00\x00\x41", 5) +
                R"({"action":"chunk","transferId":"t","chunkIndex":0,"checksum":"c"})" + be32(0));

  TransferRequest cancel = TransferCancel{"t", std::nullopt};
  // An unset reason is written as null, whereas the unset optional fields of the initiate request
  // below are left out altogether. Both forms are part of the exact text compared here.
  EXPECT_EQ(codec::write(cancel), R"({"action":"cancel","transferId":"t","reason":null})");

  TransferInitiate init;
  init.transfer_id = "t";
  init.total_chunks = 2;
  init.sender_capabilities = PeerCapabilities{8, 1048576, true};
  init.sync_context = SyncTransferContext{"p", "r", "a/b", std::nullopt};
  // The unset optionals, such as mtime, supportsAsyncComplete and the receiver leg id, do not
  // appear in the output, while plain fields are written even when empty, zero or false. chunkSize
  // was never assigned here, so 67108864 is the default of the struct itself.
  EXPECT_EQ(
      codec::write(TransferRequest(init)),
      R"({"action":"initiate","transferId":"t","sourcePath":"","destShareId":"","destPath":"",)"
      R"("fileName":"","fileSize":0,"chunkSize":67108864,"totalChunks":2,"checksum":"",)"
      R"("dataChannelSupported":false,"senderCapabilities":{"maxConnections":8,)"
      R"("maxChunkSize":1048576,"supportsZstdChunks":true},"syncContext":{"syncPairId":"p",)"
      R"("syncRunId":"r","relativePath":"a/b"}})");
}

// Runs one read over an in-memory stream. max_read caps how many bytes a single read may return,
// which simulates a slow peer. consumed is filled in on failure too, so a test can check how far
// the reader got before it refused.
Result<TransferRequest> read_request(std::string input, std::size_t max_read = SIZE_MAX,
                                     const TransferHooks* state = nullptr,
                                     std::size_t* consumed = nullptr) {
  MemoryStream s(std::move(input), max_read);
  auto r = run_now(read_transfer_request(s, state));
  if (consumed) *consumed = s.consumed();
  return r;
}

TEST(TransferCodecTest, FrameReading) {
  const std::string chunk_json =
      R"({"action":"chunk","transferId":"t","chunkIndex":1,"checksum":"c"})";
  const std::string complete_json = R"({"action":"complete","transferId":"t","checksum":"c"})";
  // Builds flag, length and JSON by hand, without a payload section. That lets a test pair any
  // flag with any action, which the encoder does not do since it derives the flag from the
  // request.
  auto frame = [](char flag, const std::string& json) {
    return std::string(1, flag) + be32(static_cast<std::uint32_t>(json.size())) + json;
  };
  // Flag 0 on a chunk: no payload section, empty data.
  auto r = read_request(frame(0, chunk_json));
  ASSERT_TRUE(r);
  // The flag decides whether a payload section is read, not the action: a chunk under flag 0 is
  // accepted with no data instead of waiting for a length.
  EXPECT_TRUE(std::get<TransferChunk>(*r).data.empty());
  // Flag 1 on a complete: the payload is read and dropped.
  std::size_t consumed = 0;
  const std::string with_payload = frame(1, complete_json) + be32(3) + "xyz";
  r = read_request(with_payload, SIZE_MAX, nullptr, &consumed);
  ASSERT_TRUE(r);
  // Dropped does not mean left unread. The four length bytes and "xyz" are taken off the stream as
  // well, so nothing of this request remains in front of whatever follows.
  EXPECT_EQ(consumed, with_payload.size());
  // Flag 2 counts as 0.
  r = read_request(frame(2, chunk_json) + be32(3) + "xyz", SIZE_MAX, nullptr, &consumed);
  ASSERT_TRUE(r);
  // Only the exact flag value 1 announces a payload. Here the reader stops after the 5 header
  // bytes and the JSON, leaving the 7 bytes of the appended section in the stream.
  EXPECT_EQ(consumed, 5 + chunk_json.size());
  // Limits: checked before anything more is read.
  EXPECT_EQ(stream_outcome(read_request(std::string(1, '\0') + be32(16777217) + "{", SIZE_MAX,
                                        nullptr, &consumed)),
            "invalid data: JSON metadata too large");
  // Five bytes are the flag and the length. The "{" that follows stays unread, which shows that
  // the size was judged from the header alone.
  EXPECT_EQ(consumed, 5u);
  // The limit of 16777216 bytes (16 MiB) is inclusive: this length passes the check, and the read
  // fails only because a single byte of the JSON is there.
  EXPECT_EQ(stream_outcome(read_request(std::string(1, '\0') + be32(16777216) + "{")),
            "unexpected eof");
  EXPECT_EQ(stream_outcome(read_request(frame(1, chunk_json) + be32(134283265) + "x", SIZE_MAX,
                                        nullptr, &consumed)),
            "invalid data: Chunk data too large");
  // Nine bytes besides the JSON: the 5 of the header and the 4 of the payload length. The payload
  // byte "x" is not touched.
  EXPECT_EQ(consumed, 9 + chunk_json.size());
  // 134283264 is 128 MiB plus 64 KiB and is still allowed, so the failure moves from the size
  // check to the missing bytes; one more, as above, is refused.
  EXPECT_EQ(stream_outcome(read_request(frame(1, chunk_json) + be32(134283264) + "x")),
            "unexpected eof");
  // A refused JSON ends the read before the payload section.
  EXPECT_EQ(stream_outcome(read_request(frame(1, R"({"action":"nope"})") + be32(1) + "x")),
            "invalid data: unknown variant `nope`, expected one of `initiate`, `chunk`, "
            "`complete`, `enabledirectpack`, `initiatewithdata`, `delta`, `cancel`, `status`");
  // A JSON length of zero is a complete frame, so the failure comes from the parser as invalid
  // data and not from the stream as an unexpected end.
  EXPECT_EQ(stream_outcome(read_request(frame(0, ""))), "invalid data: EOF while parsing a value");
}

// An announced length costs nothing until its bytes arrive, and a payload is read only for a
// sender the check admits.
TEST(TransferCodecTest, BuffersGrowAsBytesArriveAndThePayloadWaitsForTheCheck) {
  const std::string chunk_json =
      R"({"action":"chunk","transferId":"t9","chunkIndex":1,"checksum":"c"})";
  const std::string head =
      std::string(1, '\1') + be32(static_cast<std::uint32_t>(chunk_json.size())) + chunk_json;
  // The reader gets this id from its caller and passes it on to the check; the frame itself does
  // not carry it here.
  const p2p::PeerId sender =
      p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  // One refusal scenario. An empty refusal means the check admits the sender, and consumed is the
  // exact number of bytes that may have left the stream when the read ends.
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> refusal;  // what the payload check answers
    std::string expected;
    std::size_t consumed;
  };
  // The byte counts show where each read stops. The first case takes the 5 header bytes and the
  // one JSON byte, 6 in all. The second takes head, the 4 length bytes and one payload byte, so
  // head.size() + 5. The third stops at head.size(), because the check is asked once the JSON is
  // parsed and before the payload length is read.
  const Case cases[] = {
      {"JSON announced at the limit, one byte sent", std::string(1, '\0') + be32(16777216) + "{",
       std::nullopt, "unexpected eof", 6},
      {"payload announced at the limit, one byte sent", head + be32(134283264) + "x", std::nullopt,
       "unexpected eof", head.size() + 5},
      {"payload refused before its length is read", head + be32(134283264) + "x",
       "transfer t9 was initiated by a different peer",
       "other: transfer t9 was initiated by a different peer", head.size()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The check receives the parsed request, so it can decide by transfer id while the payload is
    // still on the stream.
    TransferPayloadCheck check = [&](const p2p::PeerId& peer, const TransferRequest& request) {
      EXPECT_EQ(peer, sender);
      asked.push_back(transfer_id_of(request));
      return c.refusal;
    };
    testing::ReadSizeProbe s(c.input);
    auto r = run_now(read_transfer_request(s, nullptr, &sender, &check));
    EXPECT_EQ(stream_outcome(r), c.expected) << c.name;
    // A refusal must be recognisable by its code as well as its text: the message prints under
    // "other:", so callers that need to tell it apart have kPermission.
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, Errc::kPermission) << c.name;
    }
    EXPECT_EQ(s.consumed(), c.consumed) << c.name;
    // No single read may exceed kGrowPiece, even when the header announces 134283264 bytes. A
    // reader that sized its buffer from the announced length would fail here.
    EXPECT_LE(s.largest_read(), kGrowPiece) << c.name;
  }

  // An admitted payload arrives whole, in small reads or large.
  TransferChunk chunk;
  chunk.transfer_id = "t9";
  chunk.chunk_index = 1;
  chunk.checksum = "c";
  // Three full pieces and a tail of 17 bytes, so the buffer has to grow several times and the last
  // step is a short one. The fill counts upward and wraps at 256, so index 257 holds 1; a lost or
  // doubled byte shifts everything after it.
  chunk.data.resize(3 * kGrowPiece + 17);
  for (std::size_t i = 0; i < chunk.data.size(); ++i) chunk.data[i] = static_cast<std::uint8_t>(i);
  const std::string frame = encode_transfer_request(TransferRequest(chunk));
  // An empty optional is the answer that admits the sender; a string would be the text of the
  // refusal.
  TransferPayloadCheck admit = [](const p2p::PeerId&, const TransferRequest&) {
    return std::optional<std::string>();
  };
  // The first pass returns at most 1000 bytes per read, so pieces are filled over many reads; the
  // second has no such cap. The result must not depend on how the bytes arrive.
  for (std::size_t max_read : {std::size_t{1000}, SIZE_MAX}) {
    MemoryStream s(frame, max_read);
    auto r = run_now(read_transfer_request(s, nullptr, &sender, &admit));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(std::get<TransferChunk>(*r).data, chunk.data);
  }
}

// Covers two requests with a payload and one without. For each, the streaming writer must agree
// with the encoder, and the reader must restore an equal request from the whole frame and from one
// byte at a time.
TEST(TransferCodecTest, RoundTripPrefixesAndPieces) {
  TransferInitiateWithData iwd;
  iwd.transfer_id = "t9";
  iwd.file_name = "f";
  iwd.file_size = 3;
  iwd.checksum = std::string(64, '0');
  iwd.compressed = "zstd";
  iwd.data = {1, 2, 3};
  const TransferRequest requests[] = {TransferRequest(iwd),
                                      TransferRequest(TransferStatusRequest{"s"}),
                                      TransferRequest(TransferChunk{"c", 7, "x", {9, 9}, false})};
  for (const auto& req : requests) {
    MemoryStream out;
    ASSERT_TRUE(run_now(write_transfer_request(out, req, nullptr)));
    EXPECT_EQ(out.written(), encode_transfer_request(req));
    auto whole = read_request(out.written());
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, req);
    auto bytewise = read_request(out.written(), 1);
    ASSERT_TRUE(bytewise);
    EXPECT_EQ(*bytewise, req);
    // Cuts the frame at every length from 0 up to one byte short of complete. Each cut must report
    // an unexpected end, wherever it falls: in the header, the JSON, the payload length or the
    // payload. The full length is excluded because it reads successfully.
    for (std::size_t n = 0; n < out.written().size(); ++n) {
      EXPECT_EQ(stream_outcome(read_request(out.written().substr(0, n))), "unexpected eof") << n;
    }
  }
}

TEST(TransferCodecTest, ARequestUpToTheWholeWriteSizeIsOneWriteWithTheSameBytes) {
  // Each write is a message of its own on the streams below and a wake-up of the peer: a
  // request with a payload up to the whole-write size goes in one write; a larger one is
  // written in pieces without copying its payload. The bytes are the same either way, and a
  // progress hook hears of the whole payload.
  const struct {
    std::size_t payload;
    std::size_t writes;
  } rows[] = {{0, 1}, {4096, 1}, {kWholeRequestWriteMax, 1}, {kWholeRequestWriteMax + 1, 4}};
  // The last two rows sit on either side of the boundary: exactly kWholeRequestWriteMax still goes
  // out as one write, one byte more takes four. The stream is flushed once in every case.
  for (const auto& row : rows) {
    auto state = TransferHooks::create();
    std::vector<std::uint64_t> calls;
    auto reg =
        state->register_transfer_progress_hook("w", [&](std::uint64_t n) { calls.push_back(n); });
    TransferInitiateWithData iwd;
    iwd.transfer_id = "w";
    iwd.file_name = "f";
    iwd.file_size = row.payload;
    iwd.data.assign(row.payload, 0x3c);
    const TransferRequest request(iwd);
    MemoryStream out;
    ASSERT_TRUE(run_now(write_transfer_request(out, request, state.get())));
    EXPECT_EQ(out.written(), encode_transfer_request(request)) << row.payload;
    EXPECT_EQ(out.writes(), row.writes) << row.payload;
    EXPECT_EQ(out.flushes(), 1u) << row.payload;
    // An empty payload must not call the hook at all, not even with 0. The other rows expect a
    // single call carrying the full payload size, however many writes were made.
    const std::vector<std::uint64_t> heard =
        row.payload == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{row.payload};
    EXPECT_EQ(calls, heard) << row.payload;
  }
  MemoryStream status;
  ASSERT_TRUE(run_now(write_transfer_request(status, TransferStatusRequest{"s"}, nullptr)));
  EXPECT_EQ(status.writes(), 1u);
}

// The hook is told the running total, not the size of each piece. With steps of 4194304 bytes,
// 10000000 bytes give 4194304, 8388608 and then 10000000, the last step being only 1611392 bytes.
TEST(TransferCodecTest, SendProgressHookSeesEveryPiece) {
  auto state = TransferHooks::create();
  std::vector<std::uint64_t> calls;
  auto reg =
      state->register_transfer_progress_hook("t7", [&](std::uint64_t n) { calls.push_back(n); });
  TransferDelta delta;
  delta.transfer_id = "t7";
  delta.data.assign(10000000, 0x5a);
  MemoryStream out;
  ASSERT_TRUE(run_now(write_transfer_request(out, TransferRequest(delta), state.get())));
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{4194304, 8388608, 10000000}));
  EXPECT_EQ(out.written(), encode_transfer_request(TransferRequest(delta)));

  // Other ids, other variants and a released registration get nothing.
  calls.clear();
  TransferDelta other = delta;
  // "t70" starts with the registered "t7" and "T7" differs only in case, so ids must match exactly
  // for a hook to be found.
  other.transfer_id = "t70";
  ASSERT_TRUE(run_now(write_transfer_request(out, TransferRequest(other), state.get())));
  other.transfer_id = "T7";
  ASSERT_TRUE(run_now(write_transfer_request(out, TransferRequest(other), state.get())));
  TransferRequest chunk = TransferChunk{"t7", 0, "c", {1}, false};
  // The id matches here, so the missing hook is due to the variant: a chunk has a payload but
  // reports no progress this way.
  EXPECT_EQ(state->find_send_progress_hook(chunk), nullptr);
  reg.release();
  ASSERT_TRUE(run_now(write_transfer_request(out, TransferRequest(delta), state.get())));
  // Checked once at the end, so it covers all three writes since the list was cleared, including
  // the last one, whose id matches but whose registration was released.
  EXPECT_TRUE(calls.empty());
}

// A hook for "t7" and a sync reporter are both in place before the lookups, so an empty result can
// only come from the request itself and not from an unregistered hook.
TEST(TransferCodecTest, OnlyPayloadRequestsGetHooks) {
  auto state = TransferHooks::create();
  auto reg = state->register_transfer_progress_hook("t7", [](std::uint64_t) {});
  state->set_sync_reporter([](const SyncReceiveProgress&) {});
  const SyncTransferContext context{"p", "r", "a", std::nullopt};
  TransferInitiate initiate;
  initiate.transfer_id = "t7";
  initiate.sync_context = context;
  TransferComplete complete;
  complete.transfer_id = "t7";
  // All three carry the registered id, and the initiate even has a sync context, yet neither
  // lookup may return anything. A matching id or context is not enough without the right variant.
  for (const TransferRequest& r : {TransferRequest(initiate), TransferRequest(complete),
                                   TransferRequest(TransferChunk{"t7", 0, "c", {1}, false})}) {
    EXPECT_EQ(write_progress_callback(*state, r), nullptr);
    EXPECT_FALSE(sync_receive_hook(*state, r));
  }
  TransferInitiateWithData iwd;
  iwd.transfer_id = "t7";
  iwd.file_size = 5;
  EXPECT_NE(write_progress_callback(*state, TransferRequest(iwd)), nullptr);
  // The two lookups have different conditions. Sending progress needs a registration for the id,
  // while receiving progress also needs a sync context on the request, which is added next.
  EXPECT_FALSE(sync_receive_hook(*state, TransferRequest(iwd)));
  iwd.sync_context = context;
  auto hook = sync_receive_hook(*state, TransferRequest(iwd));
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->transfer_id, "t7");
  EXPECT_EQ(hook->file_size, 5u);
  reg.release();
  // Release takes effect at the next lookup; the request is unchanged from the one that found a
  // callback above.
  EXPECT_EQ(write_progress_callback(*state, TransferRequest(iwd)), nullptr);
}

// Reads return at most 65536 bytes, so at least 64 of them pass before the first report at
// 4194304. Reports follow the 4 MiB steps and not the single reads, which is why 9000000 bytes
// give three.
TEST(TransferCodecTest, SyncReporterSeesArrivingPayload) {
  auto state = TransferHooks::create();
  std::vector<SyncReceiveProgress> seen;
  state->set_sync_reporter([&](const SyncReceiveProgress& p) { seen.push_back(p); });
  TransferInitiateWithData iwd;
  iwd.transfer_id = "t";
  iwd.file_size = 20000000;
  iwd.sync_context = SyncTransferContext{"p", "r", "a", "leg"};
  iwd.data.assign(9000000, 1);
  auto r = read_request(encode_transfer_request(TransferRequest(iwd)), 65536, state.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<TransferInitiateWithData>(*r).data.size(), 9000000u);
  // Has to stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload_received, 4194304u);
  EXPECT_EQ(seen[2].payload_received, 9000000u);
  EXPECT_EQ(seen[2].payload_size, 9000000u);
  // file_size is the number the request states, not the bytes sent: here 20000000 against a
  // payload of 9000000. A reporter must not expect the two to meet.
  EXPECT_EQ(seen[2].file_size, 20000000u);
  EXPECT_EQ(seen[2].sync_context.receiver_leg_id, "leg");
  // Without a sync context: no hook even with a reporter.
  iwd.sync_context.reset();
  seen.clear();
  ASSERT_TRUE(read_request(encode_transfer_request(TransferRequest(iwd)), SIZE_MAX, state.get()));
  EXPECT_TRUE(seen.empty());
}

// The variants are tried as ready, chunk ack, completed, status, and the first whose fields all
// fit wins: ready together with completed reads as Ready. A field of the wrong type or range, such
// as chunkIndex -1, makes that variant fail quietly, and if none fits the data is Empty instead of
// an error. An added variant therefore has to be placed with care, as it can hide those after it.
TEST(TransferResponseTest, DataVariantsTriedInOrder) {
  const TransferRow rows[] = {
      {R"({"success":true,"ready":true})", "Ready { ready: true }"},
      {R"({"success":true,"ready":"yes"})", "Empty"},
      {R"({"success":true,"chunkIndex":7,"received":true})",
       "ChunkAck { chunk_index: 7, received: true }"},
      {R"({"success":true,"chunkIndex":-1,"received":true})", "Empty"},
      {R"({"success":true,"chunkIndex":4294967296,"received":true})", "Empty"},
      {R"({"success":true,"completed":true,"finalChecksum":null})",
       "Completed { completed: true, final_checksum: None }"},
      {R"({"success":true,"completed":true})",
       "Completed { completed: true, final_checksum: None }"},
      {R"({"success":true,"status":"inprogress","completedChunks":3,"totalChunks":10})",
       "Status { status: InProgress, completed_chunks: 3, total_chunks: 10 }"},
      {R"({"success":true,"status":{"failed":null},"completedChunks":3,"totalChunks":10})",
       "Status { status: Failed, completed_chunks: 3, total_chunks: 10 }"},
      {R"({"success":true,"status":"in_progress","completedChunks":3,"totalChunks":10})", "Empty"},
      {R"({"success":true,"status":"Pending","completedChunks":3,"totalChunks":10})", "Empty"},
      {R"({"success":true,"ready":true,"completed":true})", "Ready { ready: true }"},
      {R"({"success":true,"chunkIndex":1,"received":true,"completed":true})",
       "ChunkAck { chunk_index: 1, received: true }"},
      {R"({"success":false,"error":"Transfer not found"})", "Empty"},
  };
  for (const auto& row : rows) {
    // Stops at a failed read because the next line uses the value. Only the data part is compared,
    // so the envelope's error text in the last row does not show.
    auto r = deserialize_transfer_response(row.input);
    ASSERT_TRUE(r) << row.input << ": " << r.error().message;
    EXPECT_EQ(codec::debug(r->data), row.expected) << row.input;
  }
  EXPECT_EQ(outcome(deserialize_transfer_response(R"({"ready":true})")),
            "error: missing field `success`");
  EXPECT_EQ(outcome(deserialize_transfer_response(R"({"success":true,"error":"a","error":"b"})")),
            "error: duplicate field `error`");
  // The envelope's own fields are strict: -1 here fails the whole response, while the same value
  // in chunkIndex above only turned the data into Empty.
  EXPECT_EQ(outcome(deserialize_transfer_response(R"({"success":true,"resumeFromChunk":-1})")),
            "error: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(deserialize_transfer_response(R"(true)")),
            "error: invalid type: boolean `true`, expected struct TransferResponse");
}

// The data variant is written flat, beside success, and not under a key of its own. Unset envelope
// fields are left out, but an unset finalChecksum is written as null.
TEST(TransferResponseTest, WritingAndEnvelope) {
  TransferResponse ack;
  ack.success = true;
  ack.data = TransferChunkAck{7, true};
  EXPECT_EQ(codec::write(ack), R"({"success":true,"chunkIndex":7,"received":true})");
  TransferResponse done;
  done.success = true;
  done.data = TransferCompleted{true, std::nullopt};
  EXPECT_EQ(codec::write(done), R"({"success":true,"completed":true,"finalChecksum":null})");
  EXPECT_EQ(codec::write(transfer_error_response("Transfer not found")),
            R"({"success":false,"error":"Transfer not found"})");

  TransferResponse ready;
  ready.success = true;
  ready.data = TransferReady{true};
  ready.resume_from_chunk = 3;
  ready.data_channel_offer = DataChannelOffer{{"1.2.3.4:5000", "[::1]:6000"}, {}, 4, "tok-secret"};
  ready.negotiated_params = NegotiatedParams{4, 1048576, true};
  const std::string text = codec::write(ready);
  // Key styles differ by record and must stay so for the text to match: the offer uses tcp_addrs
  // and num_connections, while negotiatedParams uses numConnections. An empty tcp_addrs list is
  // still written.
  EXPECT_EQ(text, R"({"success":true,"ready":true,"resumeFromChunk":3,"dataChannelOffer":{"addrs":)"
                  R"(["1.2.3.4:5000","[::1]:6000"],"tcp_addrs":[],"num_connections":4,)"
                  R"("session_token":"tok-secret"},"negotiatedParams":{"numConnections":4,)"
                  R"("chunkSize":1048576,"zstdChunks":true}})");
  auto back = deserialize_transfer_response(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ready);
  // The token has to be in the wire text, since the peer needs it, but must not appear in either
  // debug form, which may end up in logs.
  EXPECT_EQ(codec::debug(ready).find("tok-secret"), std::string::npos);
  EXPECT_EQ(codec::debug_pretty(ready).find("tok-secret"), std::string::npos);
  EXPECT_NE(codec::debug(ready).find("session_token: <redacted>"), std::string::npos);

  MemoryStream out;
  ASSERT_TRUE(run_now(write_transfer_response(out, ready)));
  MemoryStream in(out.written(), 1);
  auto read = run_now(read_transfer_response(in));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ready);
  // The stream holds a length and no body. Getting "too large" and not an unexpected end shows
  // that 1048577 is refused before any of the body is read. A response starts directly with its
  // length, without the flag byte of a request.
  MemoryStream big(be32(1048577));
  EXPECT_EQ(stream_outcome(run_now(read_transfer_response(big))),
            "invalid data: Response too large");
}

TEST(CarriedRecordsTest, DataChannelOfferPackManifestAndBulkResponse) {
  // tcp_addrs may be missing and then reads as an empty list, whereas a missing session_token is
  // refused just below.
  EXPECT_EQ(
      outcome(parse_data_channel_offer(
          R"({"addrs":["1.2.3.4:1","[2001:db8::1]:443"],"num_connections":2,"session_token":"s"})")),
      R"(DataChannelOffer { addrs: ["1.2.3.4:1", "[2001:db8::1]:443"], tcp_addrs: [], num_connections: 2, session_token: <redacted> })");
  EXPECT_EQ(outcome(parse_data_channel_offer(R"({"addrs":[],"num_connections":2})")),
            "error: missing field `session_token`");
  EXPECT_EQ(outcome(parse_data_channel_offer(
                R"({"addrs":["1.2.3.4"],"num_connections":2,"session_token":"s"})")),
            "error: invalid socket address syntax");
  // The array has one element, the empty addrs list, yet the message says 2. Since tcp_addrs may
  // be absent, the first position whose absence is refused is num_connections, at index 2.
  EXPECT_EQ(outcome(parse_data_channel_offer(R"([[]])")),
            "error: invalid length 2, expected struct DataChannelOffer with 4 elements");
  // The forms that must fail: an empty port, a port above 65535, a bracketed address without a
  // port, IPv6 without brackets, a host name, and an IPv6 zone. Port 0 is accepted, as the line
  // after the loop shows.
  for (const char* bad :
       {"1.2.3.4:", "1.2.3.4:65536", "[::1]", "::1:80", "host:80", "[fe80::1%eth0]:1"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  EXPECT_TRUE(parse_socket_address("0.0.0.0:0"));
  // A bad address inside the offer fails the whole response; it is not passed over the way an
  // ill-fitting data variant is.
  EXPECT_EQ(
      outcome(deserialize_transfer_response(
          R"({"success":true,"dataChannelOffer":{"addrs":["x"],"num_connections":1,"session_token":"s"}})")),
      "error: invalid socket address syntax");

  EXPECT_EQ(outcome(read_pack_manifest(R"([])")), "[]");
  // Entries may be objects or positional arrays, even mixed within one list.
  EXPECT_EQ(
      outcome(read_pack_manifest(R"([{"path":"a","size":1},["b",2]])")),
      R"([PackManifestEntry { path: "a", size: 1 }, PackManifestEntry { path: "b", size: 2 }])");
  // One incomplete entry refuses the whole manifest; the valid one before it is not returned.
  EXPECT_EQ(outcome(read_pack_manifest(R"([{"path":"a","size":1},{"path":"b"}])")),
            "error: missing field `size`");

  BulkResponse bulk{false, "No receiver configured", 0};
  EXPECT_EQ(codec::write(bulk),
            R"({"success":false,"error":"No receiver configured","chunksReceived":0})");
  // error is missing here as well, but only chunksReceived is reported: an absent or null error
  // reads as None, while the count has no default.
  EXPECT_EQ(outcome(codec::read<BulkResponse>(R"({"success":true})")),
            "error: missing field `chunksReceived`");
  EXPECT_EQ(
      outcome(codec::read<BulkResponse>(R"({"success":true,"error":null,"chunksReceived":2})")),
      "BulkResponse { success: true, error: None, chunks_received: 2 }");
}

}  // namespace
}  // namespace tarnbeck::protocols
