#include "core/base/blake3_hasher.h"

#include <blake3.h>

#include <algorithm>
#include <bit>
#include <cstring>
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

namespace {

// The key and flags of the plain hash, for the nodes of a range.
const blake3_hasher& plain_hasher() {
  static const blake3_hasher plain = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    return h;
  }();
  return plain;
}

}  // namespace

Blake3RangeHasher::Blake3RangeHasher(std::uint64_t offset) : offset_(offset), end_(offset) {}

void Blake3RangeHasher::update(std::span<const std::uint8_t> data) {
  const blake3_hasher& self = plain_hasher();
  while (!data.empty()) {
    if (last_len_ == kAlign) {
      // A whole chunk with more bytes after it: never the last one, so it can be hashed.
      Node node;
      node.first_chunk = (end_ - kAlign) / kAlign;
      node.chunks = 1;
      tarnbeck_blake3_chunk_cv(&self, last_.data(), node.first_chunk, node.cv.data());
      push(node);
      last_len_ = 0;
    }
    if (last_len_ > 0 || data.size() <= kAlign) {
      const std::size_t take = std::min<std::size_t>(kAlign - last_len_, data.size());
      std::memcpy(last_.data() + last_len_, data.data(), take);
      last_len_ += take;
      end_ += take;
      data = data.subspan(take);
      continue;
    }
    // The largest complete subtree that starts here and leaves at least one byte after it.
    Node node;
    node.first_chunk = end_ / kAlign;
    node.chunks = std::bit_floor((data.size() - 1) / kAlign);
    while ((node.first_chunk & (node.chunks - 1)) != 0) node.chunks /= 2;
    const std::size_t len = static_cast<std::size_t>(node.chunks * kAlign);
    if (node.chunks == 1) {
      tarnbeck_blake3_chunk_cv(&self, data.data(), node.first_chunk, node.cv.data());
    } else if (len >= Blake3Hasher::kWideMin) {
      std::uint8_t pair[2 * BLAKE3_OUT_LEN];
      blake3_wide_pair(nullptr, &self, data.data(), len, node.first_chunk, pair);
      tarnbeck_blake3_parent_cv(&self, pair, node.cv.data());
    } else {
      tarnbeck_blake3_subtree_cv(&self, data.data(), len, node.first_chunk, node.cv.data());
    }
    push(node);
    end_ += len;
    data = data.subspan(len);
  }
}

void Blake3RangeHasher::push(Node node) {
  nodes_.push_back(node);
  // Two siblings become their parent (below the root: the last chunk is never in a node).
  while (nodes_.size() >= 2) {
    Node& left = nodes_[nodes_.size() - 2];
    const Node& right = nodes_.back();
    if (left.chunks != right.chunks || left.first_chunk % (2 * left.chunks) != 0) break;
    std::uint8_t pair[2 * BLAKE3_OUT_LEN];
    std::memcpy(pair, left.cv.data(), BLAKE3_OUT_LEN);
    std::memcpy(pair + BLAKE3_OUT_LEN, right.cv.data(), BLAKE3_OUT_LEN);
    tarnbeck_blake3_parent_cv(&plain_hasher(), pair, left.cv.data());
    left.chunks *= 2;
    nodes_.pop_back();
  }
}

void Blake3RangeHasher::absorb_into(Blake3Hasher& hasher) const {
  if (last_len_ == 0) return;  // nothing taken
  std::vector<tarnbeck_blake3_node> nodes(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes[i].chunk_counter = nodes_[i].first_chunk;
    std::memcpy(nodes[i].cv, nodes_[i].cv.data(), BLAKE3_OUT_LEN);
  }
  tarnbeck_blake3_absorb(as_hasher(hasher.state_), nodes.data(), nodes.size(), last_.data(),
                         last_len_, (end_ - last_len_) / kAlign);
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
