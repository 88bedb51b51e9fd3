// The log target of the pipe server and the transfer monitor (internal).
#pragma once

namespace tarnbeck::agent::pipe {

inline constexpr char kPipeTarget[] = "tarnbeck::daemon_api";
inline constexpr char kMonitorTarget[] = "tarnbeck::transfer_monitor";

}  // namespace tarnbeck::agent::pipe
