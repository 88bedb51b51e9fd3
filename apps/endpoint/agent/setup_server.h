// OVERVIEW: the first-pair setup server: its shared state, its four routes under "/api" with
// the web-interface fallback, and its layers.
//
//   GET  /api/status                  setup form of the status record, with the window's
//                                     nonce from the pipe
//   GET  /api/device-info             host facts and the pairing facts of "config.toml"
//   POST /api/auth/device-code        start a device-code sign-in (window and token gates)
//   POST /api/auth/device-code/poll   poll it; on approval store the registration, fire the
//                                     login signal and open a browser session (same gates).
//                                     The approving user owns the device; an approval naming
//                                     none is owned by the user of the cloud's record of the
//                                     endpoint (read with the new token), and with no owner
//                                     there either nothing is paired
//
// On loopback the two device-code routes answer only the agent's own account (machine mode:
// root and the operator); another local account gets 403 SETUP_TOKEN_REQUIRED, and the poll
// that pairs goes only to the account that started the sign-in.
//
// Layers, outermost first: Host guard (on every bind; added by the starter), the
// cross-origin layer (GET and POST), "Connection: close" on every answer, then routing.
// Log target "tarnbeck_agent::web_server"; device codes, tokens and whole session ids are never
// logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/device_code_sign_in.h"
#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/session_store.h"
#include "apps/endpoint/agent/web/sign_in_starters.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent::web {

// The one-shot signal the first approved poll fires; the start command waits on it.
class LoginSignal {
 public:
  // Takes the sender out and fires it; false when it was already taken.
  bool take_and_fire() {
    std::lock_guard lock(mu_);
    if (taken_) return false;
    taken_ = true;
    fired_.notify_one();
    return true;
  }
  Notify& receiver() { return fired_; }

 private:
  std::mutex mu_;
  bool taken_ = false;
  Notify fired_;
};

struct SetupState {
  std::string api_url;
  std::filesystem::path config_path;
  std::filesystem::path ui_root;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> pair_deadline;  // none: never closes
  std::optional<std::string> setup_token;  // fixed at start; never sent in an answer
  std::shared_ptr<SessionStore> sessions;
  // Where the routes read and write files ("config.toml", the interface bundle); without one
  // they do so inline.
  std::shared_ptr<BlockingPool> pool;
  std::uint16_t web_port = 9090;
  LoginSignal login_signal;
  SignInStarters sign_in_starters;
  // The nonce the desktop window got over the agent's pipe, which GET /api/status names
  // ("X-TarnBeck-Window-Nonce") like the daemon's web server; null: no pipe is served.
  std::shared_ptr<pipe::WebWindowNonce> window_nonce;
};

// The routing service with the cross-origin and connection-close layers (no Host guard).
Service build_setup_service(std::shared_ptr<SetupState> state,
                            std::vector<std::string> cloud_origins);

}  // namespace tarnbeck::agent::web
