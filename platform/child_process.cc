/*
 * Starts programs with posix_spawn, waits for them, and answers questions about other processes
 * from /proc. Both ways of starting a program own their argument and environment strings during
 * the call and give the child /dev/null as input, default signals and a closed range of
 * descriptors. A ChildProcess holds the pid until the exit code is known; the stored code then
 * stops further waits and signals, as the kernel may reuse a reaped pid. run_captured() does the
 * whole cycle itself under one time limit.
 */
#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/proc_net_tcp.h"

extern char** environ;

namespace tarnbeck::platform {

namespace {

// Missing programs and refused access get codes of their own, so a caller can tell them from other
// failures. ENOENT can also mean that a script's interpreter is missing.
Error spawn_error(const std::filesystem::path& program, int rc) {
  Error e = io_error("start " + program.string(), rc);
  if (rc == ENOENT) e.code = Errc::kNotFound;
  if (rc == EACCES || rc == EPERM) e.code = Errc::kPermission;
  return e;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The pointers lead into the strings of the store, so finish() must run once, after the last
// string is added: growing the vector could move them. Moving an Argv keeps the pointers valid,
// copying would not.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  void finish() {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

Argv make_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv a;
  a.store.push_back(program.string());
  a.store.insert(a.store.end(), args.begin(), args.end());
  a.finish();
  return a;
}

// Inherited variables go into the map first and the overrides after them, so an override replaces
// the inherited value and no name appears twice.
Argv make_envp(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // "=" are dropped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : overrides) vars[k] = v;
  Argv a;
  for (const auto& [k, v] : vars) a.store.push_back(k + "=" + v);
  a.finish();
  return a;
}

// The signal mask and dispositions a child starts with: nothing blocked, every signal default.
void reset_signals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals would otherwise survive into the new program. These settings count
  // only with the SETSIGMASK and SETSIGDEF flags, which both callers set.
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
}

// Waits on a detached thread, so an abandoned child does not remain a zombie and the caller is not
// held up. The pid is captured by value because the ChildProcess may be gone by then.
void reap_in_background(int pid) {
  std::thread([pid] {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// The source is left with pid -1, so its destructor does not wait for a child that now belongs to
// this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) reap_in_background(pid_);
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

// Dropping the object does not stop the program; it goes on running and is reaped when it ends.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) reap_in_background(pid_);
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const ChildOptions& options) {
  Argv argv = make_argv(program, args);
  Argv envp = make_envp(options.env);
  int out_fd = -1;
  if (options.append_output) {
    // Opened here and not in the child, so a failure can be reported with the path. Close-on-exec
    // covers the original descriptor; the copies made by dup2 below stay open in the program.
    out_fd = ::open(options.append_output->c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (out_fd < 0) return io_error("open " + options.append_output->string(), errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  }
  // Nothing else of ours reaches the program: a detached supervisor must not keep the pipes of
  // the command that started it open.
  int first_closed = 3;
  // The passed descriptor arrives in the child as number 3, whatever its number is here. The
  // actions run in order, so output is already on 1 and 2 should the log file have been opened as
  // 3.
  if (options.pass_fd && *options.pass_fd >= 0) {
    if (*options.pass_fd != 3) {
      posix_spawn_file_actions_adddup2(&actions, *options.pass_fd, 3);
    } else {
      // dup2 onto itself would keep close-on-exec: clear it through another number.
      posix_spawn_file_actions_adddup2(&actions, 3, 4);
      posix_spawn_file_actions_adddup2(&actions, 4, 3);
      posix_spawn_file_actions_addclose(&actions, 4);
    }
    first_closed = 4;
  }
  // Closes from 3 upwards, or from 4 when 3 carries the passed descriptor.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  reset_signals(&attr);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.ptrs.data(), envp.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out_fd >= 0) ::close(out_fd);
  if (rc != 0) return spawn_error(program, rc);
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

// Has three outcomes: an exit code, an empty optional while the child still runs, or an error.
// Once reaped, the stored code answers repeated calls.
Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return Error(Errc::kIo, "no child process");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r == pid_) break;
    if (errno != EINTR) return io_error("wait for pid " + std::to_string(pid_), errno);
  }
  exit_code_ = decode_status(status);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return Error(Errc::kIo, "no child process");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return io_error("wait for pid " + std::to_string(pid_), errno);
  }
  exit_code_ = decode_status(status);
  return *exit_code_;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
}

// The limit covers reading and the final wait together. On a timeout the program is killed and the
// output collected so far is discarded.
Result<CapturedOutput> run_captured(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return io_error("pipe", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved at once, since the close calls may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return io_error("pipe", e);
  }
  Argv argv = make_argv(program, args);
  Argv envp = make_envp({});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  reset_signals(&attr);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.ptrs.data(), envp.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return spawn_error(program, rc);
  }
  CapturedOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timed_out = false;
  // The end of an output shows as a read of 0 bytes, which can happen only because our own write
  // ends are already closed. Both pipes are served in one loop, so a program filling one of them
  // does not block for good.
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd polls[2] = {};
    int n = 0;
    // Maps a poll entry back to its stream: with standard output closed, the one entry left is
    // polls[0], and which[0] is 1 for standard error.
    int which[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // Waits at most a second per round, which also keeps a very long limit within the range of
    // int; the time left is computed anew each round.
    const int ready = ::poll(polls, static_cast<nfds_t>(n),
                             static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n && ready > 0; ++k) {
      // A hang-up is read like data, because bytes may still be in the pipe; the stream is closed
      // once read returns 0 or fails for good.
      if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[8192];
      const ssize_t got = ::read(polls[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // Both outputs closed: the program has ended, or has handed its outputs on; wait out the rest
  // of the limit for its end.
  int status = 0;
  for (;;) {
    // After a timeout the value 0 stands for "still running" and leads straight to the kill below.
    const pid_t r = timed_out ? 0 : ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      return io_error("wait for " + program.string(), errno);
    }
    if (timed_out || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, so it does not stay behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Error(Errc::kTimeout, "timed out");
    }
    // waitpid has no time limit of its own, so the end is polled for every 20 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exit_code = decode_status(status);
  return result;
}

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminator, so the returned length decides where the path ends.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix when the running file was removed or replaced: "/x/agent (deleted)"
  // becomes "/x/agent".
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return std::filesystem::path(target);
}

std::optional<std::string> process_command_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

bool send_terminate(std::uint32_t pid) {
  // Pid 0 would signal our own process group, and a value above 0x7fffffff would turn negative and
  // address a group or many processes.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool send_kill(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffffu) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// For port 8080, a row with local address "0100007F:1F90", state "0A" and inode "12345" yields
// 12345, as 0x1F90 is 8080. Rows that do not parse to the end of the port are skipped.
std::vector<std::uint64_t> listening_inodes_of(std::string_view text, std::uint16_t port) {
  // The local port in hexadecimal after the ":", state 0A is LISTEN.
  std::vector<std::uint64_t> inodes;
  for (const ProcTcpRow& row : proc_tcp_rows(text)) {
    const std::string& local = row.local;
    const std::string& inode = row.inode;
    if (row.state != "0A") continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    auto [p, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc() || p != last || value != port) continue;
    std::uint64_t number = 0;
    auto [q, ec2] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (ec2 == std::errc() && number != 0) inodes.push_back(number);
  }
  return inodes;
}

// Works in two steps: collects the inodes of sockets listening on the port, then looks for
// processes with a descriptor linking to one of them.
PortOwner listening_port_owner(std::uint16_t port) {
  std::set<std::string> links;
  PortOwner owner;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (std::uint64_t inode : listening_inodes_of(text.str(), port)) {
      links.insert("socket:[" + std::to_string(inode) + "]");
    }
  }
  if (links.empty()) return owner;
  // Set before the search, so a port in use is reported even when its owner cannot be found, for
  // example because another account's descriptors may not be read.
  owner.listening = true;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owner;
  while (dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries of /proc that are not purely a number, such as "self" or "net".
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    const std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool found = false;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      // A socket link needs at most 8 + 20 + 1 = 29 characters; a longer path is cut and cannot
      // match.
      char buf[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, buf, sizeof buf - 1);
      if (n <= 0) continue;
      if (links.contains(std::string(buf, static_cast<std::size_t>(n)))) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) {
      // Processes can share a listening socket after a fork: the first one met becomes the owner,
      // and the list keeps them all.
      if (!owner.pid) owner.pid = pid;
      owner.pids.push_back(pid);
    }
  }
  ::closedir(proc);
  return owner;
}

}  // namespace tarnbeck::platform
