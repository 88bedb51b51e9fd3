#include "core/cloud/records/request_bodies.h"

#include <algorithm>

namespace tarnbeck::cloud {

std::string shorten_last_error(std::string_view text) {
  if (text.size() <= kLastErrorMaxBytes) return std::string(text);
  size_t cut = kLastErrorMaxBytes;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

TransferStatusUpdate transfer_failure_report(const TransferFailure& failure) {
  TransferStatusUpdate u;
  u.status = "failed";
  u.completed_chunks = failure.completed_chunks;
  u.error_message = failure.error;
  u.failure_phase = failure.phase;
  u.root_cause_category = failure.category;
  u.side = failure.side;
  u.transport = failure.transport;
  u.recoverable = failure.recoverable;
  if (failure.attempts.has_value()) {
    u.attempts = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*failure.attempts, kMaxReportedAttempts));
  }
  u.last_error = shorten_last_error(failure.error);
  u.agent_version = failure.agent_version;
  u.platform = failure.platform;
  return u;
}

}  // namespace tarnbeck::cloud
