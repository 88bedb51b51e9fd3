// OVERVIEW: the byte layout of one direct data-channel stream and of its reply.
//
// A sender opens one stream per connection and writes:
//   stream header: "DATA" (44 41 54 41) | id length L (0..256) | L bytes of UTF-8 transfer id |
//                  connection index | connection count
//   frames, back to back, each:
//                  chunk index | payload length P (<= 134,283,264; no flag bits) | P payload
//                  bytes | 64 checksum bytes | manifest length M (<= 1,048,576) | M bytes of
//                  pack-manifest JSON (M = 0: a chunk frame; otherwise a pack frame)
//   then it ends its sending direction at a frame boundary.
// Every integer is unsigned 32-bit big-endian. The receiver answers with the reply: a 4-byte
// big-endian length, then compact JSON {"chunksReceived":N,"error":null|"...","success":B} in
// exactly that member order. The members are those of the bulk answer (BulkResponse), so the
// bulk answer reader reads both.
//
// Reading errors (byte_stream.h kinds; each message is the whole text):
//   kInvalidData    "bad data-channel magic", "transfer id too long", "transfer id utf8",
//                   "chunk too large", "manifest too large", "partial frame"
//   kUnexpectedEof  "early eof" (the stream ended inside the header or inside a frame)
//   the stream's own errors, unchanged.
// A clean end is the end of the stream where the first byte of a frame's chunk index would be.
//
// The pack inside a pack frame is its manifest's files concatenated in manifest order;
// split_pack checks that layout.
//
// Threading: the functions over a ByteStream are used by one coroutine at a time per stream;
// the rest are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/protocols/byte_stream.h"
#include "core/protocols/transfer_records.h"
#include "platform/large_buffer.h"

namespace tarnbeck::datachannel {

namespace asio = boost::asio;
using protocols::ByteStream;

inline constexpr std::array<std::uint8_t, 4> kDataStreamMagic = {0x44, 0x41, 0x54, 0x41};
inline constexpr std::uint32_t kMaxTransferIdLen = 256;
// 128 MiB + 64 KiB: the largest chunk plus the sealing overhead with room to spare.
inline constexpr std::uint32_t kMaxDataFramePayload = 0x08010000;
inline constexpr std::uint32_t kMaxPackManifestLen = 0x100000;
inline constexpr std::size_t kFrameChecksumLen = 64;
inline constexpr std::uint32_t kMaxReplyLen = 1048576;
// Payloads are read in pieces of at most this many bytes.
inline constexpr std::size_t kPayloadReadPiece = 1048576;

struct DataStreamHeader {
  std::string transfer_id;
  std::uint32_t connection_index = 0;
  // Connections the sender opened for the transfer; readers treat 0 as 1 where they divide.
  std::uint32_t connection_count = 0;
  bool operator==(const DataStreamHeader&) const = default;
};

// What precedes a frame's payload.
struct DataFrameHead {
  std::uint32_t chunk_index = 0;
  std::uint32_t payload_len = 0;
  bool operator==(const DataFrameHead&) const = default;
};

struct DataFrame {
  std::uint32_t chunk_index = 0;
  // The chunk's bytes as transmitted: sealed when the transfer has a file key, else plain.
  Bytes payload;
  // The 64 checksum bytes (read lossily as UTF-8; never checked here).
  std::string checksum;
  // Present for a pack frame: the manifest's JSON text (read lossily as UTF-8).
  std::optional<std::string> manifest;
  bool operator==(const DataFrame&) const = default;
};

// ------------------------------------------------------------------ reading

// The error of a stream that ended before a header or frame was whole: kUnexpectedEof with the
// message "early eof".
Error early_eof();

// Reads and checks the stream header, in the order magic, id length, id, index, count.
asio::awaitable<Result<DataStreamHeader>> read_data_stream_header(ByteStream& s);

// Reads the chunk index and payload length of the next frame; none at a clean end.
// |max_payload| is the reader's own frame limit; values above kMaxDataFramePayload count as
// kMaxDataFramePayload. Errors: "partial frame" (1..3 bytes of the index), "early eof",
// "chunk too large".
asio::awaitable<Result<std::optional<DataFrameHead>>> read_data_frame_head(
    ByteStream& s, std::uint32_t max_payload = kMaxDataFramePayload);

// Called after each piece of a payload with the bytes of that payload read so far.
using PayloadProgress = std::function<void(std::uint64_t read_so_far)>;

// Awaited before each piece of a payload is read, with the bytes of it read so far; an error
// ends the read with that error.
using PieceGate = std::function<asio::awaitable<Result<void>>(std::uint64_t read_so_far)>;

// Awaited once a frame's manifest length is read (0 for a chunk frame), before its bytes are;
// an error ends the read with that error.
using ManifestGate = std::function<asio::awaitable<Result<void>>(std::uint32_t manifest_len)>;

// Reads the rest of the frame that |head| begins: the payload into one buffer of its full
// length (filled in pieces of at most kPayloadReadPiece, each touched only when read, each
// after |gate|), the checksum and the manifest (after |manifest_gate|). Errors: "early eof",
// "manifest too large", the gates'.
asio::awaitable<Result<DataFrame>> read_data_frame_body(ByteStream& s, DataFrameHead head,
                                                        PayloadProgress progress = {},
                                                        PieceGate gate = {},
                                                        ManifestGate manifest_gate = {});

// What follows a frame's payload.
struct DataFrameTail {
  std::string checksum;                 // as in DataFrame
  std::optional<std::string> manifest;  // as in DataFrame
  bool operator==(const DataFrameTail&) const = default;
};

// Where the payload of a frame read in pieces goes, piece by piece in order.
class FramePayloadSink {
 public:
  virtual ~FramePayloadSink() = default;
  // Takes the next |piece| of the payload; it may change the piece's bytes. The memory is read
  // into again once this returns. The next put comes only after this one has returned.
  virtual asio::awaitable<void> put(std::span<std::uint8_t> piece) = 0;
};

// The memory a frame's payload is read into in pieces: two buffers of |size| bytes, taken in
// turn, so the next piece is read while the sink still works on the one before. They come from
// and go back to the large-vector recycler (platform/large_buffer.h): while a stream recycles,
// the pair of a frame whose payload has been read serves the next frame of any stream.
struct PieceBuffers {
  explicit PieceBuffers(std::size_t piece) : size(piece) {
    for (Bytes& half : halves) {
      half = platform::reserve_large_bytes(piece);
      half.resize(piece);
    }
  }
  ~PieceBuffers() {
    for (Bytes& half : halves) platform::recycle_large_bytes(std::move(half));
  }
  PieceBuffers(const PieceBuffers&) = delete;
  PieceBuffers& operator=(const PieceBuffers&) = delete;
  std::size_t size;
  std::array<Bytes, 2> halves;
};

// Reads the rest of the frame that |head| begins, handing the payload to |sink| in pieces read
// into |buffers| (a piece is at most one buffer's size), then the checksum and the manifest.
// While the sink takes one piece the next is read into the other buffer; the sink's put calls
// still come one after another, in order, and all have returned when this returns. Only
// |buffers| hold payload bytes: a stream reading this way holds two pieces, not a frame. A put
// still running when the caller is torn down keeps the sink and the buffers alive until it
// ends. |progress| is told the payload bytes read so far after each read of at most
// kPayloadReadPiece, as read_data_frame_body tells it. Errors: as read_data_frame_body; the sink
// has then seen only a prefix of the payload.
asio::awaitable<Result<DataFrameTail>> read_data_frame_streamed(
    ByteStream& s, DataFrameHead head, std::shared_ptr<FramePayloadSink> sink,
    std::shared_ptr<PieceBuffers> buffers, PayloadProgress progress = {});

// read_data_frame_head, then read_data_frame_body.
asio::awaitable<Result<std::optional<DataFrame>>> read_data_frame(
    ByteStream& s, std::uint32_t max_payload = kMaxDataFramePayload);

// ------------------------------------------------------------------ writing

// The header's bytes. Errors (kInvalidInput): "transfer id too long", "transfer id utf8".
Result<std::string> encode_data_stream_header(const DataStreamHeader& header);
// Chunk index and payload length. Errors (kInvalidInput): "chunk too large".
Result<std::string> encode_data_frame_head(std::uint32_t chunk_index, std::size_t payload_len);
// What follows the payload: checksum, manifest length, manifest. Errors (kInvalidInput):
// "checksum must be 64 bytes", "manifest too large", "empty manifest" (an empty text would
// turn a pack frame into a chunk frame).
Result<std::string> encode_data_frame_tail(std::string_view checksum,
                                           const std::optional<std::string>& manifest);
// A whole frame (head, payload, tail); errors as above.
Result<std::string> encode_data_frame(const DataFrame& frame);
// Writes the frame's three parts without copying the payload. Errors as the encoders, then
// the stream's.
asio::awaitable<Result<void>> write_data_frame(ByteStream& s, const DataFrame& frame);

// Where the payload of a frame written in pieces comes from.
class FramePayloadSource {
 public:
  virtual ~FramePayloadSource() = default;
  // The next bytes of the payload: at least one while any is left; they stay valid until the
  // next call. Errors: the source's own.
  virtual asio::awaitable<Result<std::span<const std::uint8_t>>> next() = 0;
};

// Writes one frame whose payload of |payload_len| bytes comes from |source| in pieces, each
// written as soon as the source yields it; the bytes on the stream are those of
// write_data_frame. Errors: the encoders' (nothing written), the source's, (kInvalidInput)
// "payload longer than announced" / "payload shorter than announced" when the source yields
// more or fewer bytes (the frame is then cut: the stream must not be used for another), then
// the stream's.
asio::awaitable<Result<void>> write_data_frame_streamed(ByteStream& s, std::uint32_t chunk_index,
                                                        std::size_t payload_len,
                                                        FramePayloadSource& source,
                                                        std::string_view checksum,
                                                        const std::optional<std::string>& manifest);

// ------------------------------------------------------------------ reply

// What the receiver answers at the end of a stream: the bulk protocol's answer record
// (success, error, chunksReceived).
using DataChannelReply = protocols::BulkResponse;

// The reply of a stream: success exactly when |errors| is empty; error = the first text.
DataChannelReply data_channel_reply(std::uint32_t chunks_received,
                                    const std::vector<std::string>& errors);
// The reply's bytes: length, then {"chunksReceived":..,"error":..,"success":..}. An error text
// that is not valid UTF-8 is written with its bad sequences replaced.
std::string encode_data_channel_reply(const DataChannelReply& reply);
// Writes the reply and flushes.
asio::awaitable<Result<void>> write_data_channel_reply(ByteStream& s,
                                                       const DataChannelReply& reply);
// Reads a reply (up to kMaxReplyLen bytes of JSON, members in any order). Errors (kInvalidData):
// "data-channel response too large" for a longer one, before any of it is read; the record
// reader's text.
asio::awaitable<Result<DataChannelReply>> read_data_channel_reply(ByteStream& s);

// ------------------------------------------------------------------ packs

// Where one manifest entry's bytes lie in its pack.
struct PackSlice {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const PackSlice&) const = default;
};

// Checks the layout of a pack of |pack_len| bytes against its manifest, in manifest order:
// each path passes the bundle entry path check (its text is the error), then the entry must fit
// at the running offset. Errors (kCorrupt): the path check's text, "Pack entry offset overflow
// for {path}", "Pack truncated: need {size} bytes for {path} but only {left} left", "Pack
// manifest consumed {sum} bytes but chunk has {pack_len} bytes".
Result<std::vector<PackSlice>> split_pack(
    std::uint64_t pack_len, const std::vector<protocols::PackManifestEntry>& manifest);

}  // namespace tarnbeck::datachannel
