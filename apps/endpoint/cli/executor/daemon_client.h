// OVERVIEW: the command-line program's side of the agent's pipe (a Unix domain socket here).
//
// Every exchange opens its own connection, writes one request line and reads one answer line
// (a transfer: lines until "completed" or "error"), then closes the connection. The socket is
// found by the agent's own name rule (TARNBECK_DAEMON_PIPE_NAME, machine mode, runtime
// directory), and the lines are the agent's pipe records.
//
// Opening: a refused or busy socket (ECONNREFUSED, EAGAIN) is tried again up to 20 times, 50 ms
// apart; any other error (ENOENT: no agent) ends the opening at once. Once connected, nothing is
// sent unless the pipe's folder, its file and the process listening on it are this account's
// or root's (agent::pipe::check_pipe_holder); otherwise the opening fails with that reason
// ("Cannot connect to daemon: <reason>"). The exchanges and their
// limits (connect limit, then reply limit counted from the written request):
//   ping_daemon            2 s / 2 s     true when the answer line contains "pong"
//   browse_via_daemon      2 s / 2 s     the entries, or none on any failure or "error"
//   remove_via_daemon      10 s / 10 s   the answer's "success", or none
//   checksum_via_daemon    30 s / 60 s   the answer's "checksum" text, or none
//   send_daemon_request    5 s / caller  the answer, or an error
//   shutdown_daemon        5 s / 5 s
//   send_epk_action        5 s / 10 s
//   transfer_via_daemon    none / 3600 s per line, progress shown on the progress sink
//
// Everything here blocks the calling thread; no state survives an exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

using agent::pipe::BrowseEntry;
using agent::pipe::DaemonRequest;
using agent::pipe::DaemonResponse;

// Where the exchanges connect; the process's own socket path unless a test names another.
class DaemonClient {
 public:
  DaemonClient();
  explicit DaemonClient(std::filesystem::path socket_path);

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // One exchange. Errors (messages as shown to the user):
  //   "Cannot connect to daemon: <os message>"     the opening failed
  //   "Timed out connecting to daemon socket"
  //   "Timed out waiting for daemon response"
  //   "Failed to read from daemon: <message>"      (also a line that is not UTF-8)
  //   "Daemon closed connection without response"
  //   "Failed to parse daemon response: <reader message> (raw: <line>)"
  //   the write error's own message
  // An "error" answer is returned as an answer.
  Result<DaemonResponse> send_daemon_request(const DaemonRequest& request,
                                             std::chrono::seconds reply_limit) const;

  bool ping_daemon() const;
  std::optional<std::vector<BrowseEntry>> browse_via_daemon(std::string share_name,
                                                            std::string sub_path) const;
  std::optional<bool> remove_via_daemon(std::string share_name, std::string path) const;
  std::optional<std::string> checksum_via_daemon(std::string share_name, std::string path) const;

  // Errors: the exchange's; "daemon: <message>" for an "error" answer; "Unexpected daemon
  // response to Shutdown: <debug form>" / "... to TarnSignet action: ..." for other answers.
  Result<void> shutdown_daemon() const;
  Result<void> send_epk_action(const DaemonRequest& request) const;

  struct TransferArgs {
    std::string source_path;
    std::string dest_uri;
    bool folder = false;
    std::optional<std::uint32_t> chunk_size;   // MB
    std::optional<std::uint64_t> concurrency;  // chunks in flight
    std::optional<std::uint64_t> bwlimit;      // bytes per second
  };
  // Asks the agent to push a local file or folder and follows it. |progress| receives the
  // texts meant for standard error (progress lines begin with "\r" and have no line end).
  // Errors: "Cannot connect to agent daemon: ...", "Transfer timed out (1 hour)", "Socket read
  // error: ...", "Agent daemon closed connection unexpectedly", "Invalid daemon response: ...",
  // "Transfer failed: <message>", "Unexpected daemon response during transfer: ...".
  Result<void> transfer_via_daemon(const TransferArgs& args,
                                   const std::function<void(std::string_view)>& progress) const;

  // Shortens the per-line limit of transfer_via_daemon and the busy wait. Tests only.
  void set_transfer_line_limit_for_testing(std::chrono::milliseconds limit) {
    transfer_line_limit_ = limit;
  }

 private:
  std::filesystem::path socket_path_;
  std::chrono::milliseconds transfer_line_limit_{std::chrono::hours(1)};
};

// A byte count for people: "1023B", "1.5K", "1.0M", "2.0G" (steps of 1024, one decimal).
std::string format_bytes(std::uint64_t n);

// A rate or speed cut to whole bytes: negative and NaN give 0, too large the largest count.
std::uint64_t whole_bytes(double value);

}  // namespace tarnbeck::cli
