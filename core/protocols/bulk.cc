/*
 * Turns a bulk transfer into one byte stream and back, and builds the short answer to it. The
 * writer sends a header, then pulls chunks from a source and writes each as a frame. The reader
 * checks the header, takes the receiver from the slot once, asks it to admit the stream, and then
 * feeds it one frame at a time. Refused chunks are collected as texts in the request, and
 * bulk_response_for turns those into the answer. Stream and format failures instead end the call
 * at once with an error result.
 */
#include "core/protocols/bulk.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "platform/large_buffer.h"

namespace tarnbeck::protocols {
namespace {

constexpr std::string_view kLogTarget = "tarnbeck::protocols";
constexpr std::array<std::uint8_t, 4> kMagic{0x42, 0x55, 0x4C, 0x4B};

using Clock = std::chrono::steady_clock;

// "1.5s", "12.25ms", "40µs": the unit that keeps the number readable, trailing zeros dropped.
std::string elapsed_text(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  auto with_unit = [](long long whole, long long frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      // The fraction is padded to the full width before zeros are trimmed, or its leading zeros
      // would be lost: 1,050,000 ns gives 1 and 50000, padded to "050000", trimmed to "05", so
      // "1.05ms" and not "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
    return s + unit;
  };
  // Tested from the largest unit down, so the whole part is at least 1 in these three branches.
  // Values are cut over, not rounded: 999,999,999 ns is still "999.999999ms".
  if (ns >= 1000000000) return with_unit(ns / 1000000000, ns % 1000000000, 9, "s");
  if (ns >= 1000000) return with_unit(ns / 1000000, ns % 1000000, 6, "ms");
  if (ns >= 1000) return with_unit(ns / 1000, ns % 1000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

// The span points into the string itself, so the string must already have its final size and must
// not be resized or destroyed while a read fills it.
std::span<std::uint8_t> span_of(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The collected errors are not printed, and the chunk source shows up only as whether one is set.
std::string debug_bulk_request(const BulkRequest& request) {
  std::string out;
  codec::DebugWriter d(out, false);
  d.begin_struct("BulkRequest");
  d.field("transfer_id");
  d.string(request.transfer_id);
  d.field("total_chunks");
  d.u64(request.total_chunks);
  d.field("chunks_received");
  d.u64(request.chunks_received);
  d.field("has_chunk_rx");
  d.boolean(request.chunk_rx != nullptr);
  d.end_struct();
  return out;
}

BulkResponse bulk_response_for(const BulkRequest& request) {
  BulkResponse r;
  r.success = request.errors.empty();
  if (!request.errors.empty()) {
    std::string joined;
    for (const auto& e : request.errors) {
      // Testing the joined text keeps a separator from appearing before the first message.
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    r.error = std::move(joined);
  }
  r.chunks_received = request.chunks_received;
  return r;
}

// The length field counts bytes, not characters. For "t1" the header is 4 + 4 + 2 + 4 = 14 bytes.
std::string encode_bulk_header(std::string_view transfer_id, std::uint32_t total_chunks) {
  std::string out(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  append_u32_be(out, static_cast<std::uint32_t>(transfer_id.size()));
  out += transfer_id;
  append_u32_be(out, total_chunks);
  return out;
}

std::string encode_bulk_chunk(const BulkChunk& chunk) {
  std::string out;
  // The 8 covers the two 32-bit words, index and length, in front of the data.
  out.reserve(8 + chunk.data.size() + chunk.checksum.size());
  append_u32_be(out, chunk.chunk_index);
  std::uint32_t word = static_cast<std::uint32_t>(chunk.data.size()) & 0x7FFFFFFFu;
  // The flag shares a word with the length: 3 compressed bytes give 0x80000003.
  if (chunk.compressed) word |= 0x80000000u;
  append_u32_be(out, word);
  out.append(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size());
  out += chunk.checksum;
  return out;
}

// The request is taken by value so the coroutine owns it across suspensions; the stream is only
// referenced and must outlive the call. The caller has to set total_chunks to the number of chunks
// the source will give, because the reader takes its frame count from the header.
asio::awaitable<Result<void>> write_bulk_request(ByteStream& s, BulkRequest request) {
  const auto start = Clock::now();
  // Held for the whole write; dropped on every exit, which stops the producer.
  std::shared_ptr<BulkChunkSource> source = std::move(request.chunk_rx);
  const std::string header = encode_bulk_header(request.transfer_id, request.total_chunks);
  auto r = co_await write_all(s, as_bytes(header));
  if (!r) co_return std::move(r).error();
  if (!source) co_return invalid_input("No chunk channel on sender side");
  std::uint32_t written = 0;
  for (;;) {
    // The chunk lives for one pass of the loop, so its data and keep_alive are released before the
    // next one is requested.
    std::optional<BulkChunk> chunk = co_await source->next();
    if (!chunk) break;
    // Bit 31 belongs to the compressed flag. Without this check a length of 0x80000000 would be
    // read as a compressed chunk of length 0.
    if (chunk->data.size() > 0x7FFFFFFFu) co_return invalid_input("chunk longer than 31 bits");
    std::string head;
    append_u32_be(head, chunk->chunk_index);
    std::uint32_t word = static_cast<std::uint32_t>(chunk->data.size());
    if (chunk->compressed) word |= 0x80000000u;
    append_u32_be(head, word);
    r = co_await write_all(s, as_bytes(head));
    if (!r) co_return std::move(r).error();
    // Data is written straight from the chunk rather than copied into one joined frame as
    // encode_bulk_chunk does, so both must keep the same layout.
    if (!chunk->data.empty()) {
      r = co_await write_all(s, chunk->data);
      if (!r) co_return std::move(r).error();
    }
    if (!chunk->checksum.empty()) {
      r = co_await write_all(s, as_bytes(chunk->checksum));
      if (!r) co_return std::move(r).error();
    }
    ++written;
    EP_LOG_DEBUG(kLogTarget, "[BulkCodec] Wrote chunk {}/{} ({} bytes)", written,
                 request.total_chunks, chunk->data.size());
  }
  r = co_await s.flush();
  if (!r) co_return std::move(r).error();
  EP_LOG_INFO(kLogTarget, "[BulkCodec] write_request done: {} chunks in {}", written,
              elapsed_text(Clock::now() - start));
  co_return ok();
}

// The stream, slot and peer are held by reference and must stay alive until the coroutine
// finishes.
asio::awaitable<Result<BulkRequest>> read_bulk_request(ByteStream& s, const BulkReceiverSlot& slot,
                                                       const p2p::PeerId& peer) {
  const auto start = Clock::now();
  std::array<std::uint8_t, 4> magic{};
  auto r = co_await read_exact(s, magic);
  if (!r) co_return std::move(r).error();
  if (magic != kMagic) {
    co_return invalid_data(
        fmt::format("Invalid magic: [{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]));
  }
  auto id_len = co_await read_u32_be(s);
  if (!id_len) co_return std::move(id_len).error();
  // Checked before the string is sized, so the length sent by the peer cannot cause a large
  // allocation. 256 passes, 257 fails.
  if (*id_len > kBulkTransferIdLimit) co_return invalid_data("Transfer ID too long");
  BulkRequest request;
  request.transfer_id.assign(*id_len, '\0');
  r = co_await read_exact(s, span_of(request.transfer_id));
  if (!r) co_return std::move(r).error();
  // Validated before the id reaches the log or the receiver.
  if (auto bad = utf8_error(request.transfer_id)) co_return invalid_data(std::move(*bad));
  auto count = co_await read_u32_be(s);
  if (!count) co_return std::move(count).error();
  request.total_chunks = *count;
  EP_LOG_INFO(kLogTarget, "[BulkCodec] read_request: transfer={}, {} chunks", request.transfer_id,
              request.total_chunks);

  // Held until every frame is read, even if the slot is refilled meanwhile.
  std::shared_ptr<BulkChunkReceiver> receiver = slot.get();
  if (!receiver) {
    EP_LOG_WARN(kLogTarget, "[BulkCodec] No receiver set \xE2\x80\x94 chunks will be dropped");
  }
  // A stream the receiver does not take is read through without buffering its chunk data, so
  // an unknown or foreign transfer id cannot make this side allocate chunk-sized buffers.
  std::optional<std::string> refusal;
  // The refusal text is kept aside until the loop ends, since the frames still have to be read off
  // the stream.
  if (receiver) refusal = receiver->admit_bulk(peer, request.transfer_id);
  if (refusal) {
    EP_LOG_WARN(kLogTarget, "[BulkCodec] Refusing bulk stream for {}: {}", request.transfer_id,
                *refusal);
  }
  const bool skip = !receiver || refusal.has_value();
  for (std::uint32_t i = 0; i < request.total_chunks; ++i) {
    auto index = co_await read_u32_be(s);
    if (!index) co_return std::move(index).error();
    auto word = co_await read_u32_be(s);
    if (!word) co_return std::move(word).error();
    const bool compressed = (*word & 0x80000000u) != 0;
    const std::uint32_t length = *word & 0x7FFFFFFFu;
    // Comes before both branches, so skipped streams obey the same limit and nothing is reserved
    // for an oversized length.
    if (length > kBulkChunkDataLimit) co_return invalid_data("Chunk data too large");
    Bytes data;
    if (skip) {
      r = co_await skip_exact(s, length);
    } else {
      // Reserved, not filled: pages are touched only as the chunk's bytes arrive.
      data = platform::reserve_large_bytes(length);
      r = co_await read_growing(s, length, data);
    }
    if (!r) co_return std::move(r).error();
    // Read for skipped frames too; otherwise the next index would be taken from checksum bytes.
    std::string checksum(kBulkChecksumSize, '\0');
    r = co_await read_exact(s, span_of(checksum));
    if (!r) co_return std::move(r).error();
    if (skip) continue;

    TransferChunk chunk;
    chunk.transfer_id = request.transfer_id;
    chunk.chunk_index = *index;
    // Invalid bytes are replaced, not rejected, so the text can grow past 64 bytes.
    chunk.checksum = utf8_lossy(checksum);
    chunk.data = std::move(data);
    chunk.compressed = compressed;
    TransferRequest chunk_request(std::move(chunk));
    // The next frame is not read until this answer arrives, so at most one chunk is in the
    // receiver's hands per stream.
    TransferResponse answer = co_await receiver->handle_request(peer, std::move(chunk_request));
    if (answer.success) {
      ++request.chunks_received;
    } else {
      std::string error = answer.error.value_or("Unknown error");
      EP_LOG_WARN(kLogTarget, "[BulkCodec] Chunk {} failed: {}", *index, error);
      // Uses the index from the frame, which need not equal the loop counter.
      request.errors.push_back(fmt::format("chunk {}: {}", *index, error));
    }
  }
  // Added even when the stream has no chunks, so the answer is still a failure. At most one of
  // these two entries is added, since a refusal needs a receiver.
  if (!receiver) request.errors.emplace_back("No receiver configured");
  if (refusal) request.errors.push_back(std::move(*refusal));
  EP_LOG_INFO(kLogTarget, "[BulkCodec] read_request done: {}/{} chunks in {}",
              request.chunks_received, request.total_chunks, elapsed_text(Clock::now() - start));
  co_return request;
}

asio::awaitable<Result<void>> write_bulk_response(ByteStream& s, const BulkResponse& response) {
  co_return co_await write_record_frame(s, response);
}

// A length above the limit is refused from the length field, before any of the body is read.
asio::awaitable<Result<BulkResponse>> read_bulk_response(ByteStream& s) {
  co_return co_await read_record_frame<BulkResponse>(s, kBulkResponseLimit);
}

}  // namespace tarnbeck::protocols
