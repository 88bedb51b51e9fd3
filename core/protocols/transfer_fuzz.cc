// Fuzzes the transfer protocol's request frame reader (flag, JSON, payload) and its answer
// reader; what reads must encode back to bytes that read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/protocols/memory_stream_test_support.h"
#include "core/protocols/transfer_codec.h"

using namespace tarnbeck::protocols;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_read = (data[0] >> 1) + 1;
  if (data[0] % 2 == 0) {
    auto state = TransferHooks::create();
    state->set_sync_reporter([](const SyncReceiveProgress&) {});
    MemoryStream s(input, max_read);
    auto r = run_now(read_transfer_request(s, state.get()));
    if (!r) return 0;
    MemoryStream s2(encode_transfer_request(*r));
    auto back = run_now(read_transfer_request(s2, nullptr));
    if (!back || !(*back == *r)) std::abort();
    (void)tarnbeck::codec::debug(*r);
  } else {
    MemoryStream s(input, max_read);
    auto r = run_now(read_transfer_response(s));
    if (!r) return 0;
    auto back = deserialize_transfer_response(tarnbeck::codec::write(*r));
    if (!back || !(*back == *r)) std::abort();
    (void)tarnbeck::codec::debug(*r);
  }
  return 0;
}
