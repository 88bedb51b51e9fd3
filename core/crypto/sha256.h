// SHA-256 over a stream of pieces (crypto_types.h has the one-shot form).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnbeck::crypto {

// SHA-256 over data that arrives in pieces: update() with each piece in order, then finish()
// once. Not copyable; one instance per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // REQUIRES: not called before.
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tarnbeck::crypto
