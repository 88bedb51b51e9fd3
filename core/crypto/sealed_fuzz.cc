// Fuzz target: what reaches the sealing layer from the cloud or a peer before (and just after)
// authentication: canonical base64, the length checks of sealed blobs and frames, bounded zstd
// decompression, and the range checks of a chunk inside a micro-pack body. The first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/crypto/sealing.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/crypto/strict_base64.h"

namespace {

using namespace tarnbeck;
using namespace tarnbeck::crypto;

const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

std::uint64_t take_u64(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(8, in.size());
  std::memcpy(&v, in.data(), n);
  in = in.subspan(n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (mode % 5) {
    case 0: {
      // Canonical: whatever decodes encodes back to the same text.
      if (auto bytes = decode_base64(text)) {
        if (encode_base64(*bytes) != text) std::abort();
      }
      if (auto key = decode_base64_key32(text)) {
        if (encode_base64(*key) != text) std::abort();
      }
      break;
    }
    case 1: {
      // Sealed blobs and frames as fetched: nothing made up opens.
      const SealingCipher cipher = new_aes_gcm(kKey);
      if (open_sealed_data(kKey, in)) std::abort();
      if (open_in_place(cipher, Bytes(in.begin(), in.end()))) std::abort();
      if (open_frame(cipher, in, mode >> 3)) std::abort();
      break;
    }
    case 2: {
      const std::size_t limit = std::size_t{1} << (mode >> 3 & 0x0f);
      auto out = check_decompressed_size(in, limit);
      if (out && out->size() > limit) std::abort();
      break;
    }
    case 3: {
      // A chunk object whose content is the input, sealed under the pair key, so the
      // decompression and the hash check behind authentication are reached.
      auto sealed = seal(kKey, in);
      if (!sealed) std::abort();
      const bool compressed = mode & 0x08;
      auto opened = decode_chunk_object(std::string(64, 'a'), std::move(*sealed), kKey, compressed);
      (void)opened;
      break;
    }
    default: {
      // A micro-pack body holding one sealed chunk (the rest of the input) after a fuzzed
      // prefix, read at a fuzzed slice.
      const std::uint64_t offset = take_u64(in);
      const std::uint64_t length = take_u64(in);
      const std::size_t prefix = mode >> 3;
      auto sealed = seal(kKey, in);
      if (!sealed) std::abort();
      Bytes body(prefix, 0x5a);
      body.insert(body.end(), sealed->begin(), sealed->end());
      const bool compressed = (mode >> 2) & 1;
      std::optional<PackSlice> slice;
      if (offset != 0 || length != 0) slice = PackSlice{offset, length};
      auto opened = open_packed_chunk("pack", slice, body, kKey, compressed, std::string(64, 'b'));
      (void)opened;
      break;
    }
  }
  return 0;
}
