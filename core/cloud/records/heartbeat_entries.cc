#include "core/cloud/records/heartbeat_entries.h"

#include <string>

#include "core/base/redact.h"

namespace tarnbeck::cloud {

void debug_task_auth(codec::DebugWriter& d, const std::optional<crypto::EpkTaskAuthV1>& auth) {
  if (!auth) {
    d.raw("None");
    return;
  }
  crypto::EpkTaskAuthV1 shown = *auth;
  shown.signature = std::string(kRedacted);
  if (shown.grant) shown.grant->signature = std::string(kRedacted);
  d.begin_tuple("Some");
  d.item();
  codec::debug_value(d, shown);
  d.end_tuple();
}

}  // namespace tarnbeck::cloud
