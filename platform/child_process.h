// OVERVIEW: child processes the supervisor owns: a handle on a started program (its id, a check
// without waiting, a wait, a polite and a forced end), a run of a program whose output is read
// while it runs under a time limit, and the questions asked about other processes (is an id
// alive, which process listens on a TCP port, signalling an id).
//
// The handle is not thread-safe: one owner at a time. The free functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "platform/process.h"

namespace tarnbeck::platform {

struct ChildOptions {
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Start the program in a session of its own (no signals from this terminal reach it).
  bool new_session = false;
  // Standard output and standard error appended to this file (created 0600 when missing);
  // none: both inherited.
  std::optional<std::filesystem::path> append_output;
  // A descriptor the program gets as fd 3 (kHandedListenerFd of tcp_listener.h); every other
  // descriptor above standard error is closed in it.
  std::optional<int> pass_fd;
};

// A started program. Dropping the handle neither ends the program nor leaves a zombie: a
// program still running then is reaped in the background when it ends.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts |program| (a path, never looked up on PATH) with |args| (argv[1..]); standard input
  // from /dev/null. Errors: kNotFound (no such program), kPermission, kIo (also an output file
  // that cannot be opened).
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const ChildOptions& options);

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool valid() const { return pid_ > 0; }

  // The exit code once the program has ended (128 + the signal number when a signal ended it),
  // none while it runs. Errors: kIo when the wait itself fails.
  Result<std::optional<int>> try_wait();
  // Waits for the end. Errors: kIo.
  Result<int> wait();
  // SIGTERM / SIGKILL; nothing once the program has been reaped.
  void terminate();
  void kill();

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
};

struct CapturedOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs |program| with |args|, standard input from /dev/null, both outputs read while it runs
// (so a program that writes much never blocks on a full pipe). At |limit| the program is killed
// and reaped. Errors: kIo (could not start; also kNotFound, kPermission), kTimeout (the limit
// passed first).
Result<CapturedOutput> run_captured(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

// The program |pid| runs: the target of /proc/<pid>/exe (without " (deleted)"); none when the
// link cannot be read (no such process, or another user's).
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);
// The short command name of |pid| (/proc/<pid>/comm, "python3" for a Python program); none
// when no such process can be seen.
std::optional<std::string> process_command_name(std::uint32_t pid);
// SIGTERM / SIGKILL to |pid|; false when it could not be sent.
bool send_terminate(std::uint32_t pid);
bool send_kill(std::uint32_t pid);

// The process that has a TCP socket listening on |port| (IPv4 or IPv6, any address), found
// through /proc/net/tcp{,6} and the socket links below /proc/*/fd. |listening| is true when
// some socket listens on the port; |pid| is none when no visible process holds it (a socket of
// another user's process, or one whose process has just ended). A socket handed from one process
// to another is held by both: |pids| names every visible holder, |pid| the first of them.
struct PortOwner {
  std::optional<std::uint32_t> pid;
  std::vector<std::uint32_t> pids;
  bool listening = false;
};
PortOwner listening_port_owner(std::uint16_t port);

// Parses the listening sockets of a /proc/net/tcp{,6} text: the socket inodes that listen on
// |port|. For tests.
std::vector<std::uint64_t> listening_inodes_of(std::string_view proc_net_text, std::uint16_t port);

}  // namespace tarnbeck::platform
