/*
 * Runs OpenSSL's EVP digest over one context held from constructor to destructor, and aborts the
 * process if a step fails, so callers have no error to handle.
 */
#include "core/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tarnbeck::crypto {

namespace {

[[noreturn]] void sha256_failed() {
  std::fputs("fatal: SHA-256 failed\n", stderr);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    sha256_failed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer; returning here leaves the digest unchanged and keeps
  // that pointer from OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    sha256_failed();
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 ||
      len != out.size()) {
    sha256_failed();
  }
  return out;
}

}  // namespace tarnbeck::crypto
