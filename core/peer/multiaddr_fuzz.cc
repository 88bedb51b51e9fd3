// Fuzz target: multiaddresses in binary and text form. Whatever parses must encode back to the
// same bytes and text.
#include <cstdlib>

#include "core/peer/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnbeck::p2p;
  ByteView in(data, size);
  if (auto a = Multiaddr::from_bytes(in)) {
    if (a->to_bytes() != Bytes(in.begin(), in.end())) std::abort();
    auto again = Multiaddr::parse(a->to_string());
    if (!again || *again != *a) std::abort();
  }
  if (auto t = Multiaddr::parse(as_chars(in))) {
    auto back = Multiaddr::from_bytes(t->to_bytes());
    if (!back || *back != *t) std::abort();
  }
  return 0;
}
