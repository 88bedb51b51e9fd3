#include "core/base/blake3_hasher.h"

#include <blake3.h>

#include <new>

#include "core/base/blake3_derive.h"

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
