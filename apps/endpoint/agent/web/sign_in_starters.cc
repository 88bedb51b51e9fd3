/*
 * Ties each device code to the account, peer uid and expiry of the connection that started it.
 * remember_answer extracts the code from a start answer and stores it through remember, and
 * may_poll compares a later poll with that entry under the same mutex.
 */
#include "apps/endpoint/agent/web/sign_in_starters.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarnbeck::agent::web {

namespace {
constexpr std::size_t kMaxStarters = 64;
constexpr std::uint32_t kLongestLifeSecs = 15 * 60;
}  // namespace

void SignInStarters::remember(const std::string& device_code, const RequestContext& ctx,
                              std::uint32_t expires_in) {
  const auto now = std::chrono::steady_clock::now();
  const auto life = std::chrono::seconds(std::min(expires_in, kLongestLifeSecs));
  std::lock_guard lock(mu_);
  std::erase_if(starters_, [now](const auto& entry) { return entry.second.expires <= now; });
  // Expired entries are gone by now, so this drops live codes, soonest to expire first, until 63
  // are left.
  while (starters_.size() >= kMaxStarters) {
    starters_.erase(std::min_element(
        starters_.begin(), starters_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
  }
  starters_[device_code] = Starter{ctx.account, ctx.peer_uid, now + life};
}

void SignInStarters::remember_answer(const Response& answer, const RequestContext& ctx) {
  if (answer.result() != http::status::ok) return;
  const nlohmann::json body = nlohmann::json::parse(answer.body(), nullptr, false);
  if (!body.is_object() || body.value("success", false) != true) return;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return;
  const auto code = data->find("device_code");
  if (code == data->end() || !code->is_string()) return;
  std::uint32_t expires_in = kLongestLifeSecs;
  if (const auto e = data->find("expires_in"); e != data->end() && e->is_number_unsigned()) {
    // Clamps in 64 bits before narrowing: 4294967297 cast directly would wrap to 1 instead of
    // giving 900.
    expires_in = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(e->get<std::uint64_t>(), kLongestLifeSecs));
  }
  remember(code->get<std::string>(), ctx, expires_in);
}

bool SignInStarters::may_poll(const std::string& device_code, const RequestContext& ctx) {
  std::lock_guard lock(mu_);
  auto it = starters_.find(device_code);
  if (it == starters_.end()) return true;
  if (it->second.expires <= std::chrono::steady_clock::now()) {
    starters_.erase(it);
    return true;
  }
  // Two empty uids compare equal, so when neither side has one the account alone decides.
  return it->second.account == ctx.account && it->second.uid == ctx.peer_uid;
}

}  // namespace tarnbeck::agent::web
