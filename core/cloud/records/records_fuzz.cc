// Fuzzes the readers of the cloud records that come from outside (signaling, journal files,
// cloud answers, the callback query, presigned URL batches, folder manifests, object-store resume
// answers, the heartbeat's list elements, the sync transfer context): every input reads or yields
// an error, and what reads writes back to text that reads as the same value. The steps that act on
// what was read (matching URLs to chunks, planning a resume) keep their promises on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cloud/records/device_code.h"
#include "core/cloud/records/folder_manifest.h"
#include "core/cloud/records/heartbeat.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/peer.h"
#include "core/cloud/records/presign.h"
#include "core/cloud/records/share.h"
#include "core/cloud/records/share_link_staging.h"
#include "core/cloud/records/sync_pair.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/cloud/records/transfer.h"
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

// An upload batch answer matched against the first |asked| chunk indexes: a match gives every
// asked chunk exactly one non-empty URL.
void check_upload_batch(std::string_view text, std::uint32_t asked) {
  auto batch = codec::read<BatchPresignUploadData>(text);
  if (!batch) return;
  check<BatchPresignUploadData>(text);
  std::vector<std::uint32_t> requested;
  for (std::uint32_t i = 0; i < asked; ++i) requested.push_back(i);
  auto matched = match_upload_presign_urls(requested, batch->urls);
  if (!matched) return;
  if (matched->size() != requested.size()) std::abort();
  for (const auto& [index, url] : *matched) {
    if (index >= asked || url.empty()) std::abort();
  }
}

// A resume answer planned for a send of |total| chunks: the plan's ranges are sorted, apart,
// inside the send, and counted right.
void check_resume_plan(std::string_view text, std::uint32_t total) {
  auto resume = codec::read<R2TransferResume>(text);
  if (!resume) return;
  check<R2TransferResume>(text);
  const R2ResumePlan plan = plan_r2_resume(*resume, total);
  if (plan.resume_from_chunk > total) std::abort();
  std::uint64_t covered = 0;
  std::uint64_t last_end = 0;
  for (std::size_t i = 0; i < plan.uploaded.size(); ++i) {
    const auto& r = plan.uploaded[i];
    if (r.start >= r.end_exclusive || r.end_exclusive > total) std::abort();
    if (i > 0 && r.start <= last_end) std::abort();
    last_end = r.end_exclusive;
    covered += r.end_exclusive - r.start;
  }
  if (covered != plan.uploaded_chunks) std::abort();
}

// The list elements and small records, chosen by the high half of the first byte.
void check_element(std::string_view text, std::uint32_t which) {
  switch (which) {
    case 1:
      check<PendingManifest>(text);
      break;
    case 2:
      check<SyncTransferContext>(text);
      break;
    case 3:
      check<std::vector<ShareListEntry>>(text);
      break;
    case 4:
      check<HeartbeatSyncPair>(text);
      break;
    case 5:
      check<HeartbeatInboundSyncPair>(text);
      break;
    case 6:
      check<PendingTransfer>(text);
      break;
    case 7:
      check<HeartbeatShare>(text);
      break;
    case 8:
      check<std::vector<ShareLinkUploadedPart>>(text);
      break;
    case 9:
      check<std::vector<ShareLinkPresignedPart>>(text);
      break;
    default:
      (void)identity_claims_from_poll_answer(DeviceCodePollResponse{"approved", std::string(text)});
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint32_t small = data[0] >> 4;
  switch (data[0] % 16) {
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
    case 8:
      check_upload_batch(text, small);
      break;
    case 9:
      check<BatchPresignDownloadData>(text);
      break;
    case 10:
      check<FolderManifest>(text);
      break;
    case 11:
      check_resume_plan(text, small * 7);
      break;
    case 12:
      check<Transfer>(text);
      break;
    case 13:
      check<Endpoint>(text);
      break;
    case 14:
      check<PeerInfo>(text);
      break;
    case 7:
      check_element(text, small);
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
