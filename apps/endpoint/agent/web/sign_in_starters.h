// OVERVIEW: who started each pending device-code sign-in, so that the poll answer that opens a
// session goes only to the account whose page asked for the code: another admitted account of
// the machine (root beside the operator), or a page on another machine, gets no session from it.
//
// A code is remembered until it expires (at most 15 minutes); at most 64 are kept, the oldest
// going first. A code this server did not hand out is not judged here. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "apps/endpoint/agent/web/http_types.h"

namespace tarnbeck::agent::web {

class SignInStarters {
 public:
  // Remembers that |ctx|'s connection asked for |device_code|, for |expires_in| seconds.
  void remember(const std::string& device_code, const RequestContext& ctx,
                std::uint32_t expires_in);
  // Notes the starter of a successful device-code start answer (its "data.device_code").
  void remember_answer(const Response& answer, const RequestContext& ctx);

  // False when |device_code| was started here by another account or from elsewhere than
  // |ctx|'s connection shows.
  bool may_poll(const std::string& device_code, const RequestContext& ctx);

 private:
  struct Starter {
    PeerAccount account = PeerAccount::kOther;
    std::optional<std::uint32_t> uid;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Starter> starters_;  // guarded by mu_
};

}  // namespace tarnbeck::agent::web
