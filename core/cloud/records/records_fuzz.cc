// Fuzzes the readers of the cloud records that come from outside (signaling, journal files,
// cloud answers, the callback query): every input reads or yields an error, and what reads writes
// back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cloud/records/device_code.h"
#include "core/cloud/records/heartbeat.h"
#include "core/cloud/records/share_link_staging.h"
#include "core/cloud/records/sync_pair.h"
#include "core/cloud/records/transfer_task.h"
#include "core/cloud/records/unwrap.h"
#include "core/codec/api_response.h"

namespace {

using namespace tarnbeck;
using namespace tarnbeck::cloud;

template <class T>
void check(std::string_view text) {
  auto r = codec::read<T>(text);
  if (!r) return;
  std::string again = codec::write(*r);
  auto back = codec::read<T>(again);
  if (!back || codec::write(*back) != again) std::abort();
  (void)codec::debug(*r);
  (void)codec::write_pretty(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      check<TransferTask>(text);
      break;
    case 1:
      check<HeartbeatResponse>(text);
      break;
    case 2:
      check<codec::ApiResponse<ShareLinkUploadResumeInfo>>(text);
      break;
    case 3:
      check<Envelope<std::vector<TransferSlim>>>(text);
      break;
    case 4:
      check<DeviceCodeRegisterResponse>(text);
      break;
    case 5:
      check<SyncPairDetail>(text);
      break;
    case 6:
      (void)read_oauth_callback_params(text);
      break;
    default: {
      auto claims =
          identity_claims_from_poll_answer(DeviceCodePollResponse{"approved", std::string(text)});
      (void)claims;
      break;
    }
  }
  return 0;
}
