/*
 * Parses the interop JSON once per process and decodes its base64 fields, aborting on bad data so
 * callers need no checks.
 */
#include "core/crypto/interop_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto/strict_base64.h"
#include "testing/temp_dir.h"

namespace tarnbeck::crypto::testing {

const nlohmann::json& interop() {
  static const nlohmann::json* fx = [] {
    std::ifstream in(testkit::source_dir() / "core/crypto/testdata/interop.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // Exceptions are off, so an unreadable or malformed file gives a discarded value. The object
    // is never deleted, which keeps returned references valid until exit.
    auto* j = new nlohmann::json(nlohmann::json::parse(ss.str(), nullptr, false));
    if (j->is_discarded()) std::abort();
    return j;
  }();
  return *fx;
}

Key32 key_from(const nlohmann::json& text) {
  auto k = decode_base64_key32(text.get<std::string>());
  if (!k) std::abort();
  return *k;
}

Bytes bytes_from(const nlohmann::json& text) {
  auto b = decode_base64(text.get<std::string>());
  if (!b) std::abort();
  return *b;
}

}  // namespace tarnbeck::crypto::testing
