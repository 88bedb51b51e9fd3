// Fuzz target: every reader of the STUN codec on arbitrary bytes. The first 12 bytes (when
// present) double as the expected transaction id, so matching responses are reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quic-transport/stun_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnbeck::quic;
  const StunBytes bytes(data, size);
  (void)is_stun_message(bytes);
  auto id = stun_transaction_of(bytes);
  StunTransactionId expected{};
  if (id) expected = *id;
  auto parsed = parse_binding_response(bytes, expected);
  if (parsed) {
    (void)parsed->address().to_string();
  } else {
    (void)parsed.error().text();
  }
  (void)parse_mapped_address(bytes, nullptr);
  (void)parse_mapped_address(bytes, &expected);
  return 0;
}
