// OVERVIEW: a transfer the heartbeat answer lists for this endpoint ("pendingTransfers"), turned
// into the same TransferTask a signaling "transfer-task" carries, so one path runs both.
#pragma once

#include <string_view>

#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/transfer_task.h"

namespace tarnbeck::tasks {

// The role is the record's, else "sender" when this endpoint is the source and "receiver"
// otherwise; the chunk size the record's, else 32 MiB; the peers carry their endpoint id (also
// as name), the target also its peer id, key and addresses; an absent selection or address list
// becomes empty. Cannot fail.
cloud::TransferTask pending_transfer_to_task(cloud::PendingTransfer pending,
                                             std::string_view own_endpoint_id);

}  // namespace tarnbeck::tasks
