// Fuzz target: multistream-select messages, decoded one after another from the input.
#include <cstdlib>

#include "core/p2p/multistream.h"

// Each accepted message must encode back to the very bytes it was read from. A consumed count of
// zero would keep the loop from ending, and one past the input would make the subspan invalid.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnbeck::p2p;
  ByteView in(data, size);
  while (!in.empty()) {
    auto m = decode_multistream_message(in);
    if (!m || !*m) break;
    if ((*m)->consumed == 0 || (*m)->consumed > in.size()) std::abort();
    if (encode_multistream_message((*m)->text) !=
        Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>((*m)->consumed))) {
      std::abort();
    }
    in = in.subspan((*m)->consumed);
  }
  return 0;
}
