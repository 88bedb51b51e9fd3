// OVERVIEW: the signature of a local file from which the other endpoint of a sync pair computes
// a delta towards its newer copy: the librsync signature format with BLAKE2 strong sums (magic
// 72 73 01 37) cut to 8 bytes, encoded as standard base64 with padding.
//
// Blocking file work (the whole file is read into memory); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::sync {

// Block length of the signatures a sync plan offers.
inline constexpr std::size_t kSyncSignatureBlock = 8192;
inline constexpr std::size_t kSyncSignatureStrongLen = 8;

// The signature of the file at |path| with blocks of |block_len| bytes.
// Errors: "Failed to read file: <path>" with the read's code and cause; kInternal when the
// signature job fails (REQUIRES: block_len >= 1).
Result<std::string> delta_signature_of_file(const std::filesystem::path& path,
                                            std::size_t block_len);

}  // namespace tarnbeck::sync
