#include "apps/endpoint/agent/pipe/epk_approval.h"

#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_heartbeat.h"

namespace tarnbeck::agent::pipe {

Result<ApprovedKey> approve_pending_key(config::EndpointConfig& config,
                                        std::string_view expected_fingerprint, WallTime now) {
  auto refuse = [](const char* text) { return Error(Errc::kInvalidInput, text); };
  if (!config.epk_pending_key) return refuse("No pending key to approve");
  if (!config.epk_pending_fingerprint) return refuse("Pending key is missing its fingerprint");
  std::optional<std::string> computed = crypto::key_fingerprint(*config.epk_pending_key);
  if (!computed) return refuse("Pending key is invalid");
  if (*computed != *config.epk_pending_fingerprint) {
    return refuse("Pending key fingerprint does not match its public key");
  }
  if (expected_fingerprint != *config.epk_pending_fingerprint) {
    return refuse("Pending key changed; refresh and review the new fingerprint");
  }
  ApprovedKey approved{*config.epk_pending_key, *config.epk_pending_fingerprint};
  config.epk_pinned_key = approved.public_key;
  config.epk_public_key = approved.public_key;
  config.epk_pinned_fingerprint = approved.fingerprint;
  config.epk_fingerprint = approved.fingerprint;
  config.epk_pinned_at = crypto::epk_pinned_at_text(now);
  config.epk_pending_key.reset();
  config.epk_pending_fingerprint.reset();
  config.epk_pending_heartbeat_managed = false;
  config.epk_removal_pending = false;
  return approved;
}

}  // namespace tarnbeck::agent::pipe
