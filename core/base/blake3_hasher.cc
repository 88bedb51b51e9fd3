#include "core/base/blake3_hasher.h"

#include <blake3.h>

#include <new>

#include "core/base/blake3_derive.h"
#include "core/base/blake3_split.h"
#include "core/base/parallel_for.h"

namespace tarnbeck {

static_assert(sizeof(blake3_hasher) <= 1920, "grow Blake3Hasher::state_");

namespace {
blake3_hasher* as_hasher(unsigned char* p) {
  return std::launder(reinterpret_cast<blake3_hasher*>(p));
}
const blake3_hasher* as_hasher(const unsigned char* p) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(p));
}
}  // namespace

Blake3Hasher::Blake3Hasher() { reset(); }

void Blake3Hasher::reset() {
  auto* h = new (state_) blake3_hasher;
  blake3_hasher_init(h);
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(as_hasher(state_), data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(as_hasher(state_), data.data(), data.size());
}

namespace {

// The pair of a large subtree: the chaining values of its four quarters on the calling thread
// and three kept helpers (a piece of a few MiB takes about a millisecond: starting threads for
// it would cost as much), then the two halves' parents.
void blake3_wide_pair(void* /*ctx*/, const blake3_hasher* self, const std::uint8_t* input,
                      std::size_t input_len, std::uint64_t chunk_counter,
                      std::uint8_t cv_pair[2 * BLAKE3_OUT_LEN]) {
  constexpr std::size_t kParts = 4;
  const std::size_t part = input_len / kParts;  // a power of two number of chunks, at least two
  const std::uint64_t part_chunks = part / BLAKE3_CHUNK_LEN;
  std::uint8_t cvs[kParts * BLAKE3_OUT_LEN];
  auto hash_part = [&](std::size_t i) {
    tarnbeck_blake3_subtree_cv(self, input + i * part, part, chunk_counter + i * part_chunks,
                               cvs + i * BLAKE3_OUT_LEN);
  };
  for_each_index_on_kept_threads(kParts, kParts - 1, hash_part);
  tarnbeck_blake3_parent_cv(self, cvs, cv_pair);
  tarnbeck_blake3_parent_cv(self, cvs + 2 * BLAKE3_OUT_LEN, cv_pair + BLAKE3_OUT_LEN);
}

}  // namespace

void Blake3Hasher::update_wide(std::span<const std::uint8_t> data) {
  static_assert(kWideMin >= 8 * BLAKE3_CHUNK_LEN, "each quarter needs two chunks");
  tarnbeck_blake3_update_split(as_hasher(state_), data.data(), data.size(), kWideMin,
                               &blake3_wide_pair, nullptr);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::string_view data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_derive_key(const char* context, std::span<const std::uint8_t> material) {
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, context);
  blake3_hasher_update(&h, material.data(), material.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string blake3_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tarnbeck
