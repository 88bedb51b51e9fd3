// OVERVIEW: the key rotation push. The cloud announces a new organisation key ("epk-rotate")
// signed by the key this endpoint has pinned. A rotation that verifies is never installed here:
// the new key is stored as pending in "config.toml" and the key-pinning gate blocks work until
// the local operator accepts or declines it. A rotation naming the key already pinned clears a
// stale pending key instead.
//
// Order, under the exclusive configuration lock from before the read until after the write:
// read the configuration; require a pinned key; verify the rotation with the pinned key (30 s
// clock window); compare the announced fingerprint with the key's own. A new key then sets the
// gate's required and pending-accept flags and is written as pending; the flags stay set when
// that write fails. The pinned key itself clears the pending key, and only once that write
// succeeded are the flags set (required, pending-accept off). A refusal, or a job that fails
// or throws before the flags, leaves "config.toml" and the gate as they were; every failure is
// logged at warn level. Log lines name keys by fingerprint, never by key text or signature.
//
// Runs inside the handler task, so no two rotations overlap; file work runs on |pool|.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/crypto/epk_heartbeat.h"
#include "core/crypto/epk_verifier.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::tasks {

// The four values of an "epk-rotate" push.
struct EpkRotation {
  std::string new_public_key;   // base64 of the new Ed25519 key
  std::string new_fingerprint;  // as the cloud computed it
  std::string rotation_signature;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
};

// |config| is the configuration store; null when the handler has no configuration path (only
// "[EPK] Cannot process rotation: config_path not set" is logged). |now_ms| is the local clock.
// REQUIRES: |config| and |pool| outlive the call.
boost::asio::awaitable<void> apply_epk_rotation(crypto::EpkConfigAccess* config, BlockingPool& pool,
                                                const EpkGateState& gate, EpkRotation rotation,
                                                crypto::EpkClock clock = crypto::now_millis);

}  // namespace tarnbeck::tasks
