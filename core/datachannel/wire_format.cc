/*
 * Turns data-channel headers, frames and replies into bytes and back, and checks how a pack
 * divides into files. Readers check each announced length against its limit before taking the
 * bytes it covers, and report a stream that stops midway as "early eof". A frame is read as head,
 * payload, tail; the payload goes either into one buffer or through two alternating buffers to a
 * sink, and both ways share the same tail reader. Writers encode head and tail before sending
 * anything, so a frame that breaks a limit leaves the stream untouched. After an error in the
 * middle of a frame the stream's position is no longer at a frame boundary.
 */
#include "core/datachannel/wire_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/async/task.h"
#include "core/base/utf8.h"
#include "core/protocols/bulk.h"
#include "core/protocols/frame.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "platform/large_buffer.h"

namespace tarnbeck::datachannel {

using protocols::invalid_data;
using protocols::invalid_input;
using protocols::StreamErrorKind;

namespace {

// A stream that ends early reads as "early eof"; every other error passes unchanged.
Error eof_as_early(Error e) {
  if (protocols::stream_error_kind(e) == StreamErrorKind::kUnexpectedEof) return early_eof();
  return e;
}

asio::awaitable<Result<void>> read_exact_or_early(ByteStream& s, std::span<std::uint8_t> buf) {
  auto r = co_await protocols::read_exact(s, buf);
  if (!r) co_return eof_as_early(std::move(r).error());
  co_return ok();
}

asio::awaitable<Result<std::uint32_t>> read_u32_or_early(ByteStream& s) {
  std::array<std::uint8_t, 4> b{};
  auto r = co_await read_exact_or_early(s, b);
  if (!r) co_return std::move(r).error();
  co_return protocols::load_u32_be(b.data());
}

// The view covers the string's current size, so the string must be sized beforehand and not
// resized while a read is using it.
std::span<std::uint8_t> span_of(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Error early_eof() {
  // Starting from the protocol's own error keeps the kind, which callers test, and replaces just
  // the text.
  Error e = protocols::unexpected_eof();
  e.message = "early eof";
  return e;
}

asio::awaitable<Result<DataStreamHeader>> read_data_stream_header(ByteStream& s) {
  std::array<std::uint8_t, 4> magic{};
  auto r = co_await read_exact_or_early(s, magic);
  if (!r) co_return std::move(r).error();
  if (magic != kDataStreamMagic) co_return invalid_data("bad data-channel magic");
  auto id_len = co_await read_u32_or_early(s);
  if (!id_len) co_return std::move(id_len).error();
  // Checked before the string is allocated, so a peer's length field can cost at most 256 bytes
  // here. 256 passes and 257 is refused.
  if (*id_len > kMaxTransferIdLen) co_return invalid_data("transfer id too long");
  DataStreamHeader header;
  header.transfer_id.assign(*id_len, '\0');
  r = co_await read_exact_or_early(s, span_of(header.transfer_id));
  if (!r) co_return std::move(r).error();
  if (!is_valid_utf8(header.transfer_id)) co_return invalid_data("transfer id utf8");
  auto index = co_await read_u32_or_early(s);
  if (!index) co_return std::move(index).error();
  auto count = co_await read_u32_or_early(s);
  if (!count) co_return std::move(count).error();
  header.connection_index = *index;
  header.connection_count = *count;
  co_return header;
}

asio::awaitable<Result<std::optional<DataFrameHead>>> read_data_frame_head(
    ByteStream& s, std::uint32_t max_payload) {
  std::array<std::uint8_t, 4> index{};
  std::size_t got = 0;
  // Read by hand because read_exact_or_early would report every end alike. An end after 0 bytes is
  // a clean finish and gives none; an end after 2 bytes gives "partial frame". A short read just
  // continues at |got|.
  while (got < index.size()) {
    auto n = co_await s.read_some(std::span<std::uint8_t>(index).subspan(got));
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      if (got == 0) co_return std::optional<DataFrameHead>();
      co_return invalid_data("partial frame");
    }
    got += *n;
  }
  // With the index in hand a frame has begun, so an end from here on is an error and no longer a
  // clean finish.
  auto len = co_await read_u32_or_early(s);
  if (!len) co_return std::move(len).error();
  // The caller's limit can only tighten the format's own. The check comes before any payload
  // memory is reserved for the announced length.
  if (*len > std::min(max_payload, kMaxDataFramePayload)) co_return invalid_data("chunk too large");
  co_return std::optional<DataFrameHead>(DataFrameHead{protocols::load_u32_be(index.data()), *len});
}

namespace {

// The checksum and manifest that end a frame; |gate|, when set, before the manifest's bytes.
asio::awaitable<Result<DataFrameTail>> read_data_frame_tail(ByteStream& s,
                                                            const ManifestGate* gate = nullptr) {
  DataFrameTail tail;
  std::string checksum(kFrameChecksumLen, '\0');
  auto r = co_await read_exact_or_early(s, span_of(checksum));
  if (!r) co_return std::move(r).error();
  // Replacing invalid sequences can change the length, so a damaged checksum need not be 64 bytes
  // long in the result.
  tail.checksum = utf8_lossy(checksum);
  auto manifest_len = co_await read_u32_or_early(s);
  if (!manifest_len) co_return std::move(manifest_len).error();
  if (*manifest_len > kMaxPackManifestLen) co_return invalid_data("manifest too large");
  // Two tests are needed: the pointer is null for callers without a gate, and read_data_frame_body
  // passes a pointer to a function that may itself be empty.
  if (gate && *gate) {
    auto open = co_await (*gate)(*manifest_len);
    if (!open) co_return std::move(open).error();
  }
  // A length of 0 leaves the manifest unset rather than empty; that difference is what tells a
  // chunk frame from a pack frame.
  if (*manifest_len > 0) {
    std::string manifest;
    r = co_await protocols::read_growing(s, *manifest_len, manifest);
    if (!r) co_return eof_as_early(std::move(r).error());
    tail.manifest = utf8_lossy(manifest);
  }
  co_return tail;
}

}  // namespace

asio::awaitable<Result<DataFrame>> read_data_frame_body(ByteStream& s, DataFrameHead head,
                                                        PayloadProgress progress, PieceGate gate,
                                                        ManifestGate manifest_gate) {
  DataFrame frame;
  frame.chunk_index = head.chunk_index;
  // Reserved, not filled: pages are touched only as the payload's bytes arrive.
  frame.payload = platform::reserve_large_bytes(head.payload_len);
  // The payload's growing size is the loop's position. For 2.5 MiB the gate sees 0, 1 MiB and 2
  // MiB, and progress reports 1, 2 and 2.5 MiB. An empty payload calls neither and goes straight
  // to the tail.
  while (frame.payload.size() < head.payload_len) {
    const std::size_t piece =
        std::min<std::size_t>(kPayloadReadPiece, head.payload_len - frame.payload.size());
    if (gate) {
      auto open = co_await gate(frame.payload.size());
      if (!open) co_return std::move(open).error();
    }
    auto r = co_await protocols::read_growing(s, piece, frame.payload);
    if (!r) co_return eof_as_early(std::move(r).error());
    if (progress) progress(frame.payload.size());
  }
  auto tail = co_await read_data_frame_tail(s, &manifest_gate);
  if (!tail) co_return std::move(tail).error();
  frame.checksum = std::move(tail->checksum);
  frame.manifest = std::move(tail->manifest);
  co_return frame;
}

namespace {

// One piece handed to the sink on a task of its own; it owns what the piece lives in.
asio::awaitable<Result<void>> put_streamed_piece(std::shared_ptr<FramePayloadSink> sink,
                                                 std::shared_ptr<PieceBuffers> buffers,
                                                 std::span<std::uint8_t> piece) {
  // The sink returns no result, so it can fail only by throwing; the exception surfaces as an
  // error when the reader joins the task.
  co_await sink->put(piece);
  // Let go before the reader learns that this piece is done: it may drop the sink next.
  sink.reset();
  buffers.reset();
  co_return ok();
}

}  // namespace

asio::awaitable<Result<DataFrameTail>> read_data_frame_streamed(
    ByteStream& s, DataFrameHead head, std::shared_ptr<FramePayloadSink> sink,
    std::shared_ptr<PieceBuffers> buffers, PayloadProgress progress) {
  // A buffer size of 0 would make every piece empty, and the loop below would never advance.
  EP_CHECK(sink && buffers && buffers->size > 0);
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t size = buffers->size;
  std::optional<TaskHandle<void>> putting;  // the put of the piece read before
  std::uint64_t done = 0;
  std::size_t turn = 0;
  while (done < head.payload_len) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, head.payload_len - done));
    // With 4 MiB buffers and a 10 MiB payload the pieces are 4, 4 and 2 MiB in halves 0, 1, 0. The
    // third can reuse half 0 because its earlier put was joined during the second round, before
    // the put of half 1 started.
    std::span<std::uint8_t> piece(buffers->halves[turn].data(), want);
    turn ^= 1;
    // The piece comes in reads of at most kPayloadReadPiece, each noted as it is in.
    Result<void> r = ok();
    for (std::size_t at = 0; at < want && r;) {
      const std::size_t n = std::min(kPayloadReadPiece, want - at);
      r = co_await read_exact_or_early(s, piece.subspan(at, n));
      // Leaves the loop instead of returning, so that the put still running is joined before the
      // error goes to the caller.
      if (!r) break;
      at += n;
      // The end of the piece is left out here because it is reported once below, after the piece
      // has been handed over.
      if (progress && at < want) progress(done + at);
    }
    // The sink takes its pieces one at a time: the one before must be done first. A put that
    // threw fails the frame.
    if (putting) {
      // If both the read and the earlier put failed, the put's error is the one returned.
      Result<void> put = co_await putting->join();
      putting.reset();
      if (!put) co_return std::move(put).error();
    }
    if (!r) co_return std::move(r).error();
    done += want;
    // The task gets its own shares of the sink and the buffers, since |piece| is only a view into
    // them and the task may outlive this coroutine.
    putting = spawn_task(ex, put_streamed_piece(sink, buffers, piece), "data-channel frame piece");
    if (progress) progress(done);
  }
  // The last piece has no following round to join it. Waiting here means the sink has taken the
  // whole payload before the tail is read, and that a failed last put fails the frame.
  if (putting) {
    Result<void> put = co_await putting->join();
    if (!put) co_return std::move(put).error();
  }
  co_return co_await read_data_frame_tail(s);
}

asio::awaitable<Result<std::optional<DataFrame>>> read_data_frame(ByteStream& s,
                                                                  std::uint32_t max_payload) {
  auto head = co_await read_data_frame_head(s, max_payload);
  if (!head) co_return std::move(head).error();
  // Three outcomes stay distinct: an error, none at a clean end, and a frame.
  if (!*head) co_return std::optional<DataFrame>();
  auto frame = co_await read_data_frame_body(s, **head);
  if (!frame) co_return std::move(frame).error();
  co_return std::optional<DataFrame>(std::move(*frame));
}

Result<std::string> encode_data_stream_header(const DataStreamHeader& header) {
  // The limit counts bytes, not characters, and matches the reader's, so an id encoded here is not
  // refused there.
  if (header.transfer_id.size() > kMaxTransferIdLen) return invalid_input("transfer id too long");
  if (!is_valid_utf8(header.transfer_id)) return invalid_input("transfer id utf8");
  std::string out(reinterpret_cast<const char*>(kDataStreamMagic.data()), kDataStreamMagic.size());
  protocols::append_u32_be(out, static_cast<std::uint32_t>(header.transfer_id.size()));
  out += header.transfer_id;
  protocols::append_u32_be(out, header.connection_index);
  protocols::append_u32_be(out, header.connection_count);
  return out;
}

Result<std::string> encode_data_frame_head(std::uint32_t chunk_index, std::size_t payload_len) {
  // Compared as size_t before the cast below, which would otherwise wrap a length of 4 GiB or more
  // into a small, valid-looking one.
  if (payload_len > kMaxDataFramePayload) return invalid_input("chunk too large");
  std::string out;
  protocols::append_u32_be(out, chunk_index);
  protocols::append_u32_be(out, static_cast<std::uint32_t>(payload_len));
  return out;
}

Result<std::string> encode_data_frame_tail(std::string_view checksum,
                                           const std::optional<std::string>& manifest) {
  if (checksum.size() != kFrameChecksumLen) return invalid_input("checksum must be 64 bytes");
  std::string out(checksum);
  if (!manifest) {
    protocols::append_u32_be(out, 0);
    return out;
  }
  if (manifest->empty()) return invalid_input("empty manifest");
  if (manifest->size() > kMaxPackManifestLen) return invalid_input("manifest too large");
  protocols::append_u32_be(out, static_cast<std::uint32_t>(manifest->size()));
  out += *manifest;
  return out;
}

Result<std::string> encode_data_frame(const DataFrame& frame) {
  // Head and tail are both checked before the payload is copied, so a refused frame costs no large
  // copy.
  auto head = encode_data_frame_head(frame.chunk_index, frame.payload.size());
  if (!head) return std::move(head).error();
  auto tail = encode_data_frame_tail(frame.checksum, frame.manifest);
  if (!tail) return std::move(tail).error();
  std::string out = std::move(*head);
  out.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  out += *tail;
  return out;
}

asio::awaitable<Result<void>> write_data_frame_streamed(
    ByteStream& s, std::uint32_t chunk_index, std::size_t payload_len, FramePayloadSource& source,
    std::string_view checksum, const std::optional<std::string>& manifest) {
  auto head = encode_data_frame_head(chunk_index, payload_len);
  if (!head) co_return std::move(head).error();
  auto tail = encode_data_frame_tail(checksum, manifest);
  if (!tail) co_return std::move(tail).error();
  auto r = co_await protocols::write_all(s, as_bytes(*head));
  if (!r) co_return std::move(r).error();
  std::size_t written = 0;
  while (written < payload_len) {
    auto piece = co_await source.next();
    if (!piece) co_return std::move(piece).error();
    // An empty piece while bytes are still due means the source has run out; accepting it would
    // loop without progress.
    if (piece->empty()) co_return invalid_input("payload shorter than announced");
    // Tested before writing: with 10 bytes announced and 8 written, a piece of 3 is refused whole,
    // so the payload on the stream never exceeds its announced length.
    if (piece->size() > payload_len - written) {
      co_return invalid_input("payload longer than announced");
    }
    r = co_await protocols::write_all(s, *piece);
    if (!r) co_return std::move(r).error();
    written += piece->size();
  }
  co_return co_await protocols::write_all(s, as_bytes(*tail));
}

asio::awaitable<Result<void>> write_data_frame(ByteStream& s, const DataFrame& frame) {
  auto head = encode_data_frame_head(frame.chunk_index, frame.payload.size());
  if (!head) co_return std::move(head).error();
  auto tail = encode_data_frame_tail(frame.checksum, frame.manifest);
  if (!tail) co_return std::move(tail).error();
  auto r = co_await protocols::write_all(s, as_bytes(*head));
  if (!r) co_return std::move(r).error();
  if (!frame.payload.empty()) {
    r = co_await protocols::write_all(s, frame.payload);
    if (!r) co_return std::move(r).error();
  }
  co_return co_await protocols::write_all(s, as_bytes(*tail));
}

DataChannelReply data_channel_reply(std::uint32_t chunks_received,
                                    const std::vector<std::string>& errors) {
  DataChannelReply reply;
  reply.chunks_received = chunks_received;
  reply.success = errors.empty();
  // Only the first error reaches the sender; later ones merely keep |success| false through the
  // non-empty list.
  if (!errors.empty()) reply.error = errors.front();
  return reply;
}

std::string encode_data_channel_reply(const DataChannelReply& reply) {
  // Built by hand to fix the member order. Three chunks without errors give
  // {"chunksReceived":3,"error":null,"success":true}, which is 48 bytes, so the length in front is
  // 00 00 00 30.
  std::string body = "{\"chunksReceived\":" + std::to_string(reply.chunks_received) + ",\"error\":";
  if (reply.error) {
    // dump() adds the quotes and escapes, but throws on invalid UTF-8 by default, so the text has
    // to be repaired first.
    body += nlohmann::json(utf8_lossy(*reply.error)).dump();
  } else {
    body += "null";
  }
  body += reply.success ? ",\"success\":true}" : ",\"success\":false}";
  std::string out;
  protocols::append_u32_be(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

asio::awaitable<Result<void>> write_data_channel_reply(ByteStream& s,
                                                       const DataChannelReply& reply) {
  const std::string bytes = encode_data_channel_reply(reply);
  auto r = co_await protocols::write_all(s, as_bytes(bytes));
  if (!r) co_return std::move(r).error();
  // The sender waits for this answer, so it must not be left sitting in a buffer.
  co_return co_await s.flush();
}

asio::awaitable<Result<DataChannelReply>> read_data_channel_reply(ByteStream& s) {
  // The bulk answer's record, under the data channel's own refusal of a longer one.
  static constexpr protocols::FrameLimit kReplyLimit{kMaxReplyLen,
                                                     "data-channel response too large"};
  co_return co_await protocols::read_record_frame<DataChannelReply>(s, kReplyLimit);
}

// For a pack of 10 bytes, entries of 4 and 6 give slices at 0 and 4. A second entry of 7 is
// "truncated" with 6 left; one of 5 ends at 9 and fails the final sum. An empty manifest fits only
// an empty pack.
Result<std::vector<PackSlice>> split_pack(
    std::uint64_t pack_len, const std::vector<protocols::PackManifestEntry>& manifest) {
  std::vector<PackSlice> out;
  out.reserve(manifest.size());
  std::uint64_t offset = 0;
  for (const auto& entry : manifest) {
    auto path_ok = transfer::validate_bundle_entry_path(entry.path);
    // Keeps the path check's text but reports it as corruption, like the other layout errors here.
    if (!path_ok) return Error(Errc::kCorrupt, std::move(path_ok).error().message);
    // Subtracting from the maximum tests the sum without computing it, so the addition at the end
    // of the loop cannot wrap.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - offset) {
      return Error(Errc::kCorrupt, fmt::format("Pack entry offset overflow for {}", entry.path));
    }
    const std::uint64_t left = pack_len > offset ? pack_len - offset : 0;
    // An entry of size 0 passes even at the very end of the pack and yields an empty slice. Since
    // larger entries must fit in |left|, the offset never moves past pack_len.
    if (entry.size > left) {
      return Error(Errc::kCorrupt,
                   fmt::format("Pack truncated: need {} bytes for {} but only {} left", entry.size,
                               entry.path, left));
    }
    out.push_back(PackSlice{entry.path, offset, entry.size});
    offset += entry.size;
  }
  // Catches the opposite case, bytes at the end of the pack that no entry claims.
  if (offset != pack_len) {
    return Error(
        Errc::kCorrupt,
        fmt::format("Pack manifest consumed {} bytes but chunk has {} bytes", offset, pack_len));
  }
  return out;
}

}  // namespace tarnbeck::datachannel
