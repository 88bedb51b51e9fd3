// Fuzzes the data-channel stream reader (header, frames, pack layout of pack frames) and the
// reply reader. The first byte picks the reader and how many bytes each read hands out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/log.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/memory_stream_test_support.h"

namespace {

using namespace tarnbeck;
using namespace tarnbeck::datachannel;

[[maybe_unused]] const bool kQuiet = [] {
  (void)set_log_filter(std::string_view("off"));
  return true;
}();

// Reads a stream to its end; every frame that can be written again reads back equal.
asio::awaitable<bool> read_stream(ByteStream& s, std::uint32_t max_payload) {
  auto header = co_await read_data_stream_header(s);
  if (!header) co_return false;
  auto again = encode_data_stream_header(*header);
  if (!again) std::abort();  // whatever was read can be written
  for (;;) {
    auto frame = co_await read_data_frame(s, max_payload);
    if (!frame || !*frame) co_return frame.has_value();
    const DataFrame& f = **frame;
    if (f.payload.size() > max_payload) std::abort();
    auto bytes = encode_data_frame(f);
    if (bytes) {
      protocols::MemoryStream back(*bytes);
      auto reread = co_await read_data_frame(back, kMaxDataFramePayload);
      if (!reread || !*reread || !(**reread == f)) std::abort();
    }
    if (f.manifest) {
      auto entries = protocols::read_pack_manifest(*f.manifest);
      if (entries) {
        auto slices = split_pack(f.payload.size(), *entries);
        if (slices) {
          std::uint64_t end = 0;
          for (const auto& slice : *slices) {
            if (slice.offset != end) std::abort();
            end += slice.size;
          }
          if (end != f.payload.size()) std::abort();
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_read = (data[0] >> 2) + 1;
  protocols::MemoryStream s(input, max_read);
  switch (data[0] % 4) {
    case 0:
      (void)protocols::run_now(read_stream(s, kMaxDataFramePayload));
      break;
    case 1:
      (void)protocols::run_now(read_stream(s, 64));
      break;
    case 2:
      (void)protocols::run_now(read_stream(s, 0));
      break;
    default: {
      auto reply = protocols::run_now(read_data_channel_reply(s));
      if (!reply) break;
      // The reply writer's bytes read back as the same record.
      protocols::MemoryStream back(encode_data_channel_reply(*reply));
      auto again = protocols::run_now(read_data_channel_reply(back));
      if (!again || !(*again == *reply)) std::abort();
      break;
    }
  }
  return 0;
}
