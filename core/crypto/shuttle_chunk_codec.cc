/*
 * Turns sealed chunk bytes back into checked content, and seals stored bytes on the way out. Both
 * ways in, a slice of a pack and an object of its own, decrypt first and then go through
 * inflate_chunk and verify_chunk_hash, so content is returned only once its BLAKE3 hex equals the
 * chunk id. A failing step ends the chain, and its message goes up inside an Error. Nothing is
 * kept between calls.
 */
#include "core/crypto/shuttle_chunk_codec.h"

#include <zstd.h>

#include "core/base/blake3_hasher.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::crypto {
namespace {

Error chunk_error(std::string message) { return Error(Errc::kCorrupt, std::move(message)); }

}  // namespace

Result<Bytes> check_decompressed_size(std::span<const std::uint8_t> compressed, std::size_t limit) {
  // The deleter frees the decoder on each of the early returns below.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    ZSTD_freeDStream);
  if (!stream) return chunk_error("zstd decompression failed: out of memory");
  Bytes out;
  // Grow towards limit + 1: one byte beyond the limit is enough to know the data is too large.
  const std::size_t cap = limit + 1;
  // The first guess is four times the input, at least 4096 bytes, and never above the cap. With a
  // limit of 4999 and 100 bytes of input it is 4096, and the next growth stops at 5000.
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(compressed.size() * 4, 4096)));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t produced = 0;
  // Starts non-zero so that input on which the decoder never did anything counts as truncated.
  std::size_t last_ret = 1;
  for (;;) {
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    const std::size_t in_before = in.pos;
    const std::size_t ret = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(ret)) {
      return chunk_error(std::string("zstd decompression failed: ") + ZSTD_getErrorName(ret));
    }
    produced += o.pos;
    const bool progressed = o.pos > 0 || in.pos > in_before;
    // A call after the last frame ended reports a new frame's header hint; only calls that did
    // something tell whether the data ended inside a frame.
    if (progressed) last_ret = ret;
    // Tested before the end of input is, so that data whose very last call yields limit + 1 bytes
    // is still refused.
    if (produced > limit) {
      return chunk_error("decompressed payload exceeds the " + std::to_string(limit) +
                         " byte limit");
    }
    // Used-up input alone is not enough: when the output buffer is full the decoder may still hold
    // bytes to flush, so the loop must go round again with more room.
    if (in.pos == in.size && o.pos < o.size) break;  // all input consumed, decoder drained
    // Without this a decoder that neither reads nor writes would keep the loop running for ever.
    if (!progressed) return chunk_error("zstd decompression failed: no progress");
    // A full buffer holds at most limit bytes here, as limit + 1 was refused above, so doubling up
    // to the cap adds at least one byte.
    if (produced == out.size()) out.resize(std::min<std::size_t>(cap, out.size() * 2));
  }
  // zstd returns 0 once a frame is fully decoded and flushed, so any other last value means the
  // data stopped inside a frame.
  if (last_ret != 0 || compressed.empty()) {
    return chunk_error("zstd decompression failed: truncated input");
  }
  out.resize(produced);
  return out;
}

Result<Bytes> inflate_chunk(Bytes bytes, bool compressed, std::string_view chunk_id) {
  // Content stored plain passes through without the size limit, which applies only to
  // decompression.
  if (!compressed) return bytes;
  auto content = check_decompressed_size(bytes, kChunkDecompressLimit);
  Bytes().swap(bytes);  // the compressed bytes are released once decompressed
  if (!content) {
    return chunk_error("decompress chunk " + std::string(chunk_id) + ": " +
                       content.error().message);
  }
  return std::move(*content);
}

Result<void> verify_chunk_hash(std::string_view chunk_id, std::span<const std::uint8_t> content) {
  const std::string computed = blake3_hex(blake3(as_text(content)));
  // The comparison is of exact text, so an id in upper-case hex is refused even when it spells the
  // same digest.
  if (computed != chunk_id) {
    return chunk_error("chunk hash mismatch: expected " + std::string(chunk_id) + ", got " +
                       computed);
  }
  return ok();
}

Result<SealedChunk> seal_packed_chunk(const Key32& pair_key, std::string_view chunk_id,
                                      std::span<const std::uint8_t> stored) {
  auto sealed = seal(pair_key, stored);
  if (!sealed) {
    return Error(Errc::kInternal,
                 "encrypt packed chunk " + std::string(chunk_id) + ": " + sealed.error().message);
  }
  return SealedChunk{std::move(*sealed), stored.size()};
}

Result<OpenedChunk> open_packed_chunk(std::string_view pack_id, std::optional<PackSlice> slice,
                                      std::span<const std::uint8_t> body, const Key32& pair_key,
                                      bool compressed, std::string_view chunk_id) {
  if (!slice) {
    return chunk_error("micro-pack " + std::string(pack_id) + " missing chunk " +
                       std::string(chunk_id));
  }
  // Tested by subtraction because the sum itself could wrap: offset UINT64_MAX with length 1 would
  // give an end of 0, which passes the bounds test below.
  if (slice->length > UINT64_MAX - slice->offset) return chunk_error("micro-pack range overflow");
  const std::uint64_t end = slice->offset + slice->length;
  if (body.size() < end) {
    return chunk_error("micro-pack " + std::string(pack_id) + " slice out of bounds for " +
                       std::string(chunk_id));
  }
  // The slice is a view into the shared pack body, so only the opened chunk takes up new memory.
  auto opened = open_sealed_data(pair_key, body.subspan(slice->offset, slice->length));
  if (!opened) {
    return chunk_error("decrypt packed chunk " + std::string(chunk_id) + ": " +
                       opened.error().message);
  }
  auto content = inflate_chunk(std::move(*opened), compressed, chunk_id);
  if (!content) return std::move(content).error();
  if (auto verified = verify_chunk_hash(chunk_id, *content); !verified) {
    return std::move(verified).error();
  }
  return OpenedChunk{std::string(chunk_id), std::move(*content)};
}

namespace {

// The steps after the opening of a chunk object, shared by both body forms.
Result<Bytes> check_opened_chunk(std::string_view chunk_id, Result<Bytes> opened, bool compressed) {
  if (!opened) {
    return chunk_error("decrypt chunk " + std::string(chunk_id) + ": " + opened.error().message);
  }
  auto content = inflate_chunk(std::move(*opened), compressed, chunk_id);
  if (!content) return std::move(content).error();
  if (auto verified = verify_chunk_hash(chunk_id, *content); !verified) {
    return std::move(verified).error();
  }
  return std::move(*content);
}

}  // namespace

Result<Bytes> decode_chunk_object(std::string_view chunk_id, Bytes body, const Key32& pair_key,
                                  bool compressed) {
  auto opened = open_sealed_data(pair_key, body);
  // Swapping with an empty temporary gives the storage back now; clear() could keep the capacity.
  // The opened bytes are held separately in the result.
  Bytes().swap(body);  // released before returning, in success and failure alike
  return check_opened_chunk(chunk_id, std::move(opened), compressed);
}

Result<Bytes> decode_chunk_object(std::string_view chunk_id, std::string body,
                                  const Key32& pair_key, bool compressed) {
  auto opened = open_sealed_data(pair_key, as_bytes(body));
  std::string().swap(body);  // released before the content is inflated and hashed
  return check_opened_chunk(chunk_id, std::move(opened), compressed);
}

}  // namespace tarnbeck::crypto
