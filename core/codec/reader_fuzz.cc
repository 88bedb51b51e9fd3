// Fuzzes the record reader: every input either reads or yields an error, and what reads must
// write back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/api_response.h"
#include "core/codec/codec.h"
#include "core/codec/test_records.h"

namespace {

using namespace tarnbeck::codec;
using namespace tarnbeck::codec::testing;

template <class T>
void check(std::string_view text) {
  auto r = read<T>(text);
  if (!r) return;
  std::string again = write(*r);
  auto back = read<T>(again);
  if (!back || write(*back) != again) std::abort();
  (void)debug(*r);
  (void)debug_pretty(*r);
  (void)write_pretty(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      check<ShareLinkArchiveIdentity>(text);
      break;
    case 1:
      check<Settings>(text);
      break;
    case 2:
      check<SourceFingerprint>(text);
      break;
    case 3:
      check<ResponseData>(text);
      break;
    case 4:
      check<ShareWithEndpoint>(text);
      break;
    case 5:
      check<ApiResponse<nlohmann::json>>(text);
      break;
    case 6:
      check<ApiResponse<std::vector<RegisteredEndpoint>>>(text);
      break;
    default:
      check<nlohmann::json>(text);
      break;
  }
  return 0;
}
