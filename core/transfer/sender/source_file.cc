/*
 * Sizes chunk buffers, adds up source sizes and turns paths into UTF-8 text. One sequence scanner
 * serves both the lossy path conversion, which replaces each bad stretch, and the validity check,
 * which stops at the first; both step through the input by the length it returns.
 */
#include "core/transfer/sender/source_file.h"

#include "core/base/result.h"

namespace tarnbeck::transfer {

ChunkBuffer::ChunkBuffer(std::size_t chunk_size)
    : bytes_(platform::allocate_aligned_zeroed(chunk_size + kChunkSpareCapacity)),
      capacity_(chunk_size + kChunkSpareCapacity) {}

void ChunkBuffer::resize(std::size_t n) {
  // The bound includes kChunkSpareCapacity, so a size somewhat above the chunk size is accepted.
  EP_CHECK(n <= capacity_);
  size_ = n;
}

std::uint64_t total_source_size(const std::vector<SourceFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // Saturates instead of wrapping: with a total of UINT64_MAX - 5 and a size of 10, 10 > 5 gives
    // UINT64_MAX, and later files leave it there.
    total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  }
  return total;
}

namespace {

// Length of the valid UTF-8 sequence at |s|[i], or the length of its longest valid prefix
// negated minus one (so -1 means "one bad byte"), in the manner of the Unicode "maximal
// subpart" replacement rule.
int utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could begin only overlong forms, and F5 upwards would pass U+10FFFF, so these fall
  // through to -1.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    // The narrowed range holds for the first continuation byte only. For E2 82 41 the third byte
    // fails at k = 2, giving -2: the caller replaces two bytes and reads 41 afresh.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    int n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_sequence(bytes, i);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tarnbeck::transfer
