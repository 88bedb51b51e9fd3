// Base58 in the Bitcoin alphabet ("base58btc"), the text form of peer ids.
#pragma once

#include <string>
#include <string_view>

#include "core/peer/wire.h"

namespace tarnbeck::p2p {

std::string base58_encode(ByteView in);

// Errors: kInvalidInput for a character outside the alphabet, for an empty text, or for a text
// longer than |max_chars| (the decoder is quadratic, so callers bound it).
Result<Bytes> base58_decode(std::string_view text, std::size_t max_chars = 256);

}  // namespace tarnbeck::p2p
