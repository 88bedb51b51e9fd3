/*
 * Answers questions about processes from /proc and from signal 0, and sends signals or starts
 * programs with posix_spawn. A system error number is turned into an Error by io_error, after
 * which the codes callers tell apart (not found, permission) are set over it. Process ids come in
 * as unsigned numbers, so the functions that signal check the range before casting to pid_t. A
 * started child is reaped in either mode: by the caller's thread when it waits, else by a detached
 * one.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

extern char** environ;

namespace tarnbeck::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> process_image_name(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  // Looking at the folder first separates "no such process" from "its exe link cannot be read",
  // which goes on to the short name.
  if (pid == 0 || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the count it returns is the length of the target.
  if (n > 0) {
    std::string target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
      target.resize(target.size() - kDeleted.size());
    }
    return target;
  }
  std::ifstream comm(dir + "/comm");
  std::string name;
  if (comm && std::getline(comm, name)) return name;
  // The process ended between the two looks, or its entry cannot be read at all.
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  // An empty name, unlike none, says that the process is there but neither its link nor its short
  // name could be read.
  return std::string();
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void set_process_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool process_exists(std::uint32_t pid) {
  // 0 and values past pid_t's range would signal a process group.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // Signal 0 delivers nothing and only runs the checks. EPERM means that the process exists but
  // may not be signalled by us.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool process_running(std::uint32_t pid) {
  if (!process_exists(pid)) return false;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Another system's /proc, or the entry gone between the two looks: trust the signal check.
  if (!stat_file || !std::getline(stat_file, line)) return process_exists(pid);
  // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses, the state follows
  // the last ")".
  const auto close = line.rfind(')');
  // For "12 (a) b) S 1" the last ")" is the one after b, and the state S stands two characters on.
  // A line too short to hold a state counts as running.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

Result<void> end_process(std::uint32_t pid, bool force) {
  // Without this check 4294967295 would become -1 in the cast, and kill would signal every process
  // we may signal.
  if (pid == 0 || pid > 0x7fffffffu)
    return Error(Errc::kNotFound, "no process " + std::to_string(pid));
  if (::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0) return ok();
  // Saved at once, because building the message below may change errno.
  const int err = errno;
  Error e = io_error("signal process " + std::to_string(pid), err);
  if (err == ESRCH) e.code = Errc::kNotFound;
  if (err == EPERM) e.code = Errc::kPermission;
  return e;
}

Result<int> spawn_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const SpawnOptions& options) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_store, so the store is filled first and must stay
  // unchanged until the spawn call returns. env_store and envp below work the same way.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment: ours with the overrides applied.
  std::map<std::string, std::string> vars;
  // The map keeps one value per name, so an override replaces the inherited value instead of
  // adding a second entry. Entries without "=" are dropped.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.null_stdin) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.null_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The actions run in the child in the order added, so output already points to /dev/null when
    // error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  const std::string path = program.string();
  // A bare name with the search off is taken relative to the current folder.
  const bool search = options.search_path && path.find('/') == std::string::npos;
  const int rc = search
                     ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn calls return the error number themselves, so rc is used here and not errno.
  if (rc != 0) {
    Error e = io_error("start " + path, rc);
    if (rc == ENOENT) e.code = Errc::kNotFound;
    if (rc == EACCES || rc == EPERM) e.code = Errc::kPermission;
    return e;
  }
  if (!options.wait) {
    // A helper thread reaps the child when it ends, so it never lingers as a zombie; a
    // program that outlives us is adopted by init.
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 0;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    // A signal handled by this thread can interrupt the wait while the child still runs, so EINTR
    // only tries again.
    if (errno != EINTR) return io_error("wait for " + path, errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137. A program that itself exits with 137 looks the same to
  // the caller.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace tarnbeck::platform
