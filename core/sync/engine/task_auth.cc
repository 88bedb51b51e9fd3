/*
 * Decides whether a pair may run and returns the text that stops it, or nothing. The check first
 * asks the gate about the device, then builds the scope the organisation should have signed from
 * the pair's current settings, and last hands the pair's authorisation and that scope to the gate
 * for comparison. The first refusal ends the check.
 */
#include "core/sync/engine/task_auth.h"

#include "core/tasks/sync_auth_scope.h"

namespace tarnbeck::sync {
using nlohmann::json;

namespace {

// A missing target value stays in the scope as an explicit null and is not dropped.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::variant<SyncTaskAuthScope, std::string> sync_task_auth_scope(const SyncPairConfig& pair) {
  if (!pair.source_endpoint_id) {
    return std::string("EPK_TASK_AUTH_INVALID: sync source endpoint identity is unavailable");
  }
  if (!pair.source_peer_id) {
    return std::string("EPK_TASK_AUTH_INVALID: sync source peer identity is unavailable");
  }
  if (!pair.source_x25519_public_key) {
    return std::string("EPK_TASK_AUTH_INVALID: sync source encryption identity is unavailable");
  }
  const bool reverse = pair.id.ends_with(kReverseLegSuffix);
  tasks::SyncScopeSide source{*pair.source_endpoint_id, *pair.source_peer_id,
                              *pair.source_x25519_public_key, pair.source_share_id};
  tasks::SyncScopeSide target{pair.target_endpoint_id, text_or_null(pair.target_peer_id),
                              text_or_null(pair.target_x25519_public_key), pair.target_share_id};
  // A p1:reverse leg from ep-dst to ep-src becomes p1 from ep-src to ep-dst again. The refusals
  // above looked at the leg's own source, which is the forward pair's target; direction is not
  // flipped.
  if (reverse) std::swap(source, target);
  json s = tasks::sync_scope_object(source, target, pair.direction, pair.sync_delete,
                                    pair.schedule_secs, pair.max_bandwidth_mbps, pair.sync_method);
  return SyncTaskAuthScope{std::string(strip_reverse_suffix(pair.id)), std::move(s)};
}

boost::asio::awaitable<std::optional<std::string>> check_sync_task_auth(
    std::shared_ptr<const tasks::EpkGateState> gate, SyncPairConfig pair) {
  if (!gate) co_return std::string(kNoGateText);
  // Comes before the enforcement test, so a blocked device stops even a pair with a matching
  // signature.
  if (co_await gate->epk_block_reason()) co_return std::string(kEndpointLockPendingText);
  if (!co_await gate->epk_enforced()) co_return std::nullopt;
  if (!pair.epk_task_auth) co_return std::string(kTaskAuthRequiredText);
  auto scope = sync_task_auth_scope(pair);
  if (auto* refusal = std::get_if<std::string>(&scope)) co_return std::move(*refusal);
  // Asked again because the gate may have changed while this coroutine was suspended; here the
  // gate's own reason goes into the text.
  if (auto reason = co_await gate->epk_block_reason()) {
    co_return std::string(kTaskAuthInvalidPrefix) + *reason;
  }
  auto& expected = std::get<SyncTaskAuthScope>(scope);
  std::string kind = "sync";
  std::string task_id = expected.task_id;
  nlohmann::json expected_scope = std::move(expected.scope);
  auto refusal = co_await gate->task_auth_error_message(
      *pair.epk_task_auth, std::move(kind), std::move(task_id), std::move(expected_scope),
      pair.epk_task_revision);
  if (refusal) co_return std::string(kTaskAuthInvalidPrefix) + *refusal;
  co_return std::nullopt;
}

}  // namespace tarnbeck::sync
