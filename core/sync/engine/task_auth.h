// OVERVIEW: the task authorisation check every pair run passes before it touches data. When the
// organisation's signing key is in force (TarnSignet), a pair runs only with an authorisation
// that the organisation signed over exactly this pair's settings: the 13-member scope of
// sync_task_auth_scope, task kind "sync", the pair id (a ":reverse" leg checked in the forward
// pair's terms) and the pair's revision.
//
// The engine holds the key-pinning gate of the cloud task handler (tasks::EpkGateState). An
// engine without a gate is a wiring fault: the check then fails closed with the invalid-
// authorisation code rather than let pairs run unchecked.
//
// Thread-safe: the gate guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/sync/engine/sync_pair.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::sync {

inline constexpr std::string_view kEndpointLockPendingText =
    "[code:endpoint_lock_pending] TarnSignet isn't accepted on this device. Hint: Open this "
    "endpoint's local admin page and accept or reset the Endpoint Lock key; sync resumes on its "
    "own.";
inline constexpr std::string_view kTaskAuthRequiredText =
    "[code:epk_task_auth_required] TarnSignet authorization is missing for this sync pair.";
inline constexpr std::string_view kTaskAuthInvalidPrefix = "[code:epk_task_auth_invalid] ";
inline constexpr std::string_view kNoGateText =
    "[code:epk_task_auth_invalid] TarnSignet authorization cannot be checked: the sync engine "
    "has no key-pinning gate";

struct SyncTaskAuthScope {
  std::string task_id;
  nlohmann::json scope;
};

// The task id and expected scope of |pair|, or the refusal when a source identity is missing
// ("EPK_TASK_AUTH_INVALID: sync source ... identity is unavailable", checked on the pair's own
// source fields). A ":reverse" leg drops the suffix and swaps source and target back.
std::variant<SyncTaskAuthScope, std::string> sync_task_auth_scope(const SyncPairConfig& pair);

// None when the run of |pair| may go on, else the text that ends it. |gate| null fails closed
// (kNoGateText).
boost::asio::awaitable<std::optional<std::string>> check_sync_task_auth(
    std::shared_ptr<const tasks::EpkGateState> gate, SyncPairConfig pair);

}  // namespace tarnbeck::sync
