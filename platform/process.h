// OVERVIEW: processes: this process's id, what another process runs, the controlling terminal,
// and starting programs (posix_spawn) with or without waiting for them.
//
// Every function is thread-safe and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

std::uint32_t current_process_id();

// The image of the live process |pid|: the target of /proc/<pid>/exe (without a trailing
// " (deleted)"), else, when that link cannot be read (another user's process), the short name in
// /proc/<pid>/comm. None when no process has that id (only that one /proc entry is looked at).
std::optional<std::string> process_image_name(std::uint32_t pid);

// True when standard input, output or error is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Sets |name| to |value| in this process's own environment, which every child started later
// inherits. REQUIRES: no other thread reads or changes the environment at the same time (call it
// before any thread is started).
void set_process_env(const std::string& name, const std::string& value);

struct SpawnOptions {
  // Look |program| up on PATH when it holds no "/".
  bool search_path = true;
  // Wait for the program to end and report its exit status.
  bool wait = false;
  // Standard input from /dev/null.
  bool null_stdin = true;
  // Standard output and error to /dev/null.
  bool null_output = false;
  // Start the program in a session of its own (detached from the terminal's signals).
  bool new_session = false;
  // Variables set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

// True while a process with id |pid| exists (a zombie included).
bool process_exists(std::uint32_t pid);

// True while the process |pid| runs: it exists and has not ended. A zombie (ended, not yet
// reaped by its parent) no longer runs, holds no files or locks and takes no signals.
bool process_running(std::uint32_t pid);

// Asks the process |pid| to end (SIGTERM), or, with |force|, ends it (SIGKILL).
// Errors: kNotFound (no such process), kPermission, kIo.
Result<void> end_process(std::uint32_t pid, bool force);

// Starts |program| with |args| (argv[1..]). With |wait|, the result is the exit code (128 + the
// signal number when a signal ended it); without, 0 once the program has started.
// Errors: kNotFound (no such program), kPermission, kIo.
Result<int> spawn_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const SpawnOptions& options);

}  // namespace tarnbeck::platform
