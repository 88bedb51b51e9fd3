// The exit codes of tarnbeck-agent that the supervisor of `tarnbeck` acts on.
#pragma once

namespace tarnbeck::agent {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;               // an error reached the entry
inline constexpr int kExitUsage = 2;               // the command line is wrong or incomplete
inline constexpr int kExitCodeApiTooNew = 42;      // the cloud API is newer than this agent
inline constexpr int kExitCodeAuthFailed = 43;     // the endpoint token is persistently rejected
inline constexpr int kExitCodeAwaitPair = 44;      // not paired and the web interface is off
inline constexpr int kExitCodePairedRestart = 45;  // first pairing done: start again at once

}  // namespace tarnbeck::agent
