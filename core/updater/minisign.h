// OVERVIEW: verification of Minisign signature files with a Minisign public key, both
// signature kinds: legacy ("Ed", over the data) and prehashed ("ED", over its BLAKE2b-512).
// The trusted comment's global signature is always checked.
//
//   auto key = MinisignPublicKey::parse("RWQ...");       // the 56-character Base64 form
//   auto sig = MinisignSignature::parse(minisig_text);   // the four-line file
//   Result<void> ok = verify_minisign(*key, *sig, data);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  // The Base64 key line (also accepted: a whole ".pub" file, whose second line is used).
  // Errors: kInvalidInput.
  static Result<MinisignPublicKey> parse(std::string_view text);
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
  // Errors: kInvalidInput naming the fault.
  static Result<MinisignSignature> parse(std::string_view text);
};

// Errors: kInvalidInput "key id mismatch", "signature verification failed", "trusted comment
// signature verification failed".
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);

}  // namespace tarnbeck::updater
