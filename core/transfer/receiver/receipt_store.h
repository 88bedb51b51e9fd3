// OVERVIEW: the completion receipts of delivered transfers kept on disk, one small file per
// transfer in a folder of the agent's configuration, so that a receiver started again still
// knows which transfers it already saved whole. A sender that replays such a transfer after both
// ends restarted then learns that nothing is left to send.
//
// A receipt file is "<transfer_file_id(id)>.json" and is written in one step (the old or the new
// content, never a torn one). Files of other names in the folder are left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::transfer {

struct StoredReceipt {
  std::string transfer_id;
  std::optional<p2p::PeerId> initiator;
  std::string final_checksum;
  std::uint32_t total_chunks = 0;
  bool direct_pack = false;
  std::int64_t completed_at = 0;  // seconds since the Unix epoch
  bool operator==(const StoredReceipt&) const = default;
};

// The file of |transfer_id|'s receipt in |dir|.
std::filesystem::path receipt_path(const std::filesystem::path& dir, std::string_view transfer_id);

// Writes |receipt| into |dir| (created, owner only, when missing), replacing an older one of the
// same transfer. Errors: kIo / kPermission from the folder or the write.
Result<void> save_completion_receipt(const std::filesystem::path& dir,
                                     const StoredReceipt& receipt);

// Removes the receipt of |transfer_id| from |dir|; a missing one is no error. Never fails.
void remove_completion_receipt(const std::filesystem::path& dir, std::string_view transfer_id);

// The receipts in |dir| completed less than |max_age| before |now_unix| (one completed "in the
// future" counts as completed now). Receipt files that are older, do not parse, or whose name is
// not the one of the transfer they name are removed. Links and anything but regular files are
// skipped. A missing |dir| gives none.
std::vector<StoredReceipt> load_completion_receipts(const std::filesystem::path& dir,
                                                    std::chrono::seconds max_age,
                                                    std::int64_t now_unix);

}  // namespace tarnbeck::transfer
