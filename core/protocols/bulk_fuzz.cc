// Fuzzes the "BULK" request reader (with a receiver that refuses every odd chunk, and without
// one) and the bulk answer reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/log.h"
#include "core/protocols/bulk.h"
#include "core/protocols/memory_stream_test_support.h"

namespace {

using namespace tarnbeck::protocols;

class OddRefuser final : public BulkChunkReceiver {
 public:
  asio::awaitable<TransferResponse> handle_request(tarnbeck::p2p::PeerId peer,
                                                   TransferRequest request) override {
    const auto& chunk = std::get<TransferChunk>(request);
    if (chunk.checksum.empty()) std::abort();
    TransferResponse r;
    r.success = chunk.chunk_index % 2 == 0;
    if (!r.success) r.error = "odd";
    co_return r;
  }
};

// The reader logs every stream it reads; a run of millions of inputs writes none of it.
[[maybe_unused]] const bool kQuiet = [] {
  (void)tarnbeck::set_log_filter(std::string_view("off"));
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_read = (data[0] >> 2) + 1;
  switch (data[0] % 3) {
    case 0:
    case 1: {
      BulkReceiverSlot slot;
      if (data[0] % 3 == 0) slot.set(std::make_shared<OddRefuser>());
      MemoryStream s(input, max_read);
      auto r = run_now(read_bulk_request(s, slot, tarnbeck::p2p::PeerId()));
      if (!r) return 0;
      BulkResponse answer = bulk_response_for(*r);
      if (answer.success != r->errors.empty()) std::abort();
      (void)debug_bulk_request(*r);
      break;
    }
    default: {
      MemoryStream s(input, max_read);
      auto r = run_now(read_bulk_response(s));
      if (!r) return 0;
      auto back = tarnbeck::codec::read<BulkResponse>(tarnbeck::codec::write(*r));
      if (!back || !(*back == *r)) std::abort();
      break;
    }
  }
  return 0;
}
