// OVERVIEW: the newer-version notice. Before a command runs at a terminal, `tarnbeck` asks the
// local agent for its status and, when the agent knows of a build other than this program's,
// prints one fixed line on standard error (dim, unless NO_COLOR is set):
//
//   ℹ  A newer version of TarnBeck is available. Run `tarnbeck update` to upgrade.
//
// The question goes to 127.0.0.1 at the agent's web port and nowhere else: no proxy named by the
// environment, no redirect followed. The whole exchange is bounded by a time-out of 500 ms and
// its answer by a size limit. Nothing the agent sends is ever printed: only whether its hint
// names another build decides, so a stray or hostile listener on that port can at most cause
// the fixed line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::cli {

inline constexpr std::chrono::milliseconds kUpdateProbeTimeout{500};

// The fixed notice text, without the dim style and line break.
inline constexpr char kUpdateNotice[] =
    "ℹ  A newer version of TarnBeck is available. Run `tarnbeck update` to upgrade.";

// The update hint in an answer body of the agent's status: "data"."update_hint" when the body
// is a JSON object whose "data" is an object holding a text there; none otherwise, also when
// either object names a member twice.
std::optional<std::string> update_hint_from_status(std::string_view body);

// Asks http://127.0.0.1:<port>/api/status and returns its update hint; none on any failure
// (no agent, time-out, other status than 200, an answer over the size limit, unreadable body).
// Blocks for at most about |timeout|.
std::optional<std::string> probe_update_hint(std::uint16_t port, std::chrono::milliseconds timeout);

// True when |hint| names a build other than |own_build_id|.
bool hint_names_newer_build(const std::optional<std::string>& hint, std::string_view own_build_id);

}  // namespace tarnbeck::cli
