#include "core/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base/base64.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::updater {

namespace {

// The lines of |text| without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Error bad(std::string msg) { return Error(Errc::kInvalidInput, std::move(msg)); }

bool blake2b512(std::span<const std::uint8_t> data, std::array<std::uint8_t, 64>& out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == 64;
}

}  // namespace

Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string_view line;
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
    line = lines[1];
  } else {
    return bad("public key: expected one Base64 line");
  }
  Result<Bytes> raw = base64_decode(line);
  if (!raw) return bad("public key: " + raw.error().message);
  if (raw->size() != 42) return bad("public key: expected 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("public key: unsupported algorithm");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return bad("signature: expected 4 lines");
  if (!lines[0].starts_with("untrusted comment:")) {
    return bad("signature: missing untrusted comment");
  }
  Result<Bytes> sig = base64_decode(lines[1]);
  if (!sig) return bad("signature: " + sig.error().message);
  if (sig->size() != 74) return bad("signature: expected 74 bytes");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return bad("signature: unsupported algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return bad("signature: missing trusted comment");
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  Result<Bytes> global = base64_decode(lines[3]);
  if (!global) return bad("signature: " + global.error().message);
  if (global->size() != 64) return bad("signature: global signature must be 64 bytes");
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  if (key.key_id != sig.key_id) return bad("key id mismatch");
  std::optional<crypto::Ed25519VerifyingKey> vk = crypto::Ed25519VerifyingKey::from_bytes(key.key);
  if (!vk) return bad("public key is not a valid Ed25519 point");
  bool valid = false;
  if (sig.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    if (!blake2b512(data, digest)) return Error(Errc::kInternal, "BLAKE2b-512 unavailable");
    valid = vk->verify(digest, sig.signature);
  } else {
    valid = vk->verify(data, sig.signature);
  }
  if (!valid) return bad("signature verification failed");
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!vk->verify(global, sig.global_signature)) {
    return bad("trusted comment signature verification failed");
  }
  return ok();
}

}  // namespace tarnbeck::updater
