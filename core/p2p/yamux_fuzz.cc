// Fuzz target: Yamux frame headers, walked as a frame sequence (header, then |length| bytes of
// data for data frames) the way the session reader walks them.
#include <cstdlib>

#include "core/p2p/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnbeck::p2p;
  ByteView in(data, size);
  while (in.size() >= kYamuxHeaderSize) {
    auto h = decode_yamux_header(in);
    if (!h) break;
    std::uint8_t again[kYamuxHeaderSize];
    encode_yamux_header(*h, again);
    if (!std::equal(again, again + kYamuxHeaderSize, in.begin())) std::abort();
    in = in.subspan(kYamuxHeaderSize);
    if (h->type == YamuxType::kData) {
      if (h->length > in.size()) break;
      in = in.subspan(h->length);
    }
  }
  return 0;
}
