// Fuzz target: peer ids (binary and base58), protobuf public keys and the protobuf reader.
#include <cstdlib>

#include "core/peer/peer_id.h"
#include "core/peer/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnbeck::p2p;
  ByteView in(data, size);
  if (auto id = PeerId::from_bytes(in)) {
    auto back = PeerId::parse(id->to_base58());
    if (!back || *back != *id) std::abort();
    (void)extract_ed25519_key(*id);
  }
  (void)PeerId::parse(as_chars(in));
  if (auto key = decode_public_key(in)) {
    auto again = decode_public_key(encode_public_key(*key));
    if (!again || *again != *key) std::abort();
  }
  ProtoReader r(in);
  for (int i = 0; i < 1000 && !r.done(); ++i) {
    if (!r.next()) break;
  }
  return 0;
}
