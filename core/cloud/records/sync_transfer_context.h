// OVERVIEW: SyncTransferContext, the folder-sync context of one file transfer, carried under
// "syncContext" by the transfer task (and by the peer transfer requests that start a file).
//
// Read: the three texts required, "receiverLegId" optional (absent or null: none; the array
// form may end before it). Written: "syncPairId", "syncRunId", "relativePath", then
// "receiverLegId" only when present (never null). Carriers leave the whole key out when there is
// no context. No length or character rule is applied here; the receiver checks the leg.
#pragma once

#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct SyncTransferContext {
  std::string sync_pair_id;
  std::string sync_run_id;
  std::string relative_path;
  std::optional<std::string> receiver_leg_id;
  bool operator==(const SyncTransferContext&) const = default;
};
EP_RECORD(SyncTransferContext, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(sync_run_id, "syncRunId"), EP_FIELD(relative_path, "relativePath"),
          EP_FIELD(receiver_leg_id, "receiverLegId").defaulted().skip_if_none());

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_tasks.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::SyncTransferContext)
