// Test helper: the fixtures of testdata/interop.json, made by make_interop_fixtures.py with
// python3-cryptography and the openssl program.
#pragma once

#include <nlohmann/json.hpp>

#include "core/crypto/crypto_types.h"

namespace tarnbeck::crypto::testing {

const nlohmann::json& interop();
Key32 key_from(const nlohmann::json& b64_text);
Bytes bytes_from(const nlohmann::json& b64_text);

}  // namespace tarnbeck::crypto::testing
