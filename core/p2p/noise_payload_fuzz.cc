// Fuzz target: the Noise handshake payload and the identify message, both protobuf records read
// from a peer that has not proven anything yet.
#include <cstdlib>

#include "core/p2p/identify.h"
#include "core/p2p/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnbeck::p2p;
  ByteView in(data, size);
  if (auto p = decode_noise_payload(in)) {
    static const Bytes kStatic(32, 7);
    (void)verify_noise_payload(*p, kStatic, std::nullopt);
    auto again = decode_noise_payload(encode_noise_payload(*p));
    if (!again || again->identity_key != p->identity_key || again->identity_sig != p->identity_sig)
      std::abort();
  }
  if (auto info = decode_identify(in)) {
    auto again = decode_identify(encode_identify(*info));
    if (!again || again->protocols != info->protocols || again->listen_addrs != info->listen_addrs)
      std::abort();
  }
  return 0;
}
