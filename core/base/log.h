// OVERVIEW: the process-wide log: targets, the filter, the output and the logging calls.
//
// Every line has a target, a dotted-path-like name of the component that writes it
// ("tarnbeck::daemon", "tarnbeck::p2p"), and a level. The process-wide LogFilter
// (core/base/log_filter.h) decides which lines are written; the default is "tarnbeck=info".
//
// A written line is plain text: a UTC timestamp in RFC 3339 form with microseconds, the level in
// capitals padded to five characters, the target and a colon (unless the output hides targets),
// then the message:
//   2024-05-01T12:30:00.250000Z  INFO tarnbeck::daemon: Starting endpoint daemon...
// Only the level is coloured, and only when the output's colour choice says so.
//
// Use the EP_LOG_* macros: they test the filter before the arguments are evaluated or
// formatted, so a disabled line costs one relaxed atomic load in the common case.
//   EP_LOG_INFO("tarnbeck::daemon", "[Daemon] shares loaded: {}", count);
// Messages must hold no secret; see core/base/redact.h for the masking helpers.
//
// Thread-safe: every function may be called from any thread at any time. Installing a new output
// or filter while other threads log is safe; lines already being written finish on the old one.
//
// Building the filter a program needs, for example:
//   agent:  auto f = LogFilter::parse_lenient(env_or_empty);            // bad items skipped
//           if (f.empty()) f = *LogFilter::parse("error");
//           (void)f.add_directive("tarnbeck=info");
//   others: log_filter_from_env("VAR", "tarnbeck=info")                 // whole text or fallback
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log_filter.h"
#include "core/base/result.h"

namespace tarnbeck {

enum class LogColor {
  kNever,
  kAlways,
  // Colour unless NO_COLOR holds a non-empty value; whether the output is a terminal is not
  // looked at.
  kUnlessNoColor,
  // Colour when NO_COLOR holds no non-empty value and standard output is a colour terminal.
  kAuto,
};

struct LogOutput {
  // Empty: standard output; "/dev/stderr": the process's standard error stream. Otherwise the
  // file is opened for appending and created if missing.
  std::filesystem::path file;
  // A file is coloured only under kAlways; the other choices leave files plain.
  LogColor color = LogColor::kAuto;
  // False leaves the target out of each line.
  bool show_target = true;
};

// Replaces the process's log output. Until the first call, lines go to standard output with
// LogColor::kAuto and targets shown.
// Errors: kIo (or kPermission, kNotFound) when the file cannot be opened; the previous output
// then stays installed.
Result<void> install_log_output(const LogOutput& output);

// Replaces the process-wide filter.
void set_log_filter(LogFilter filter);
// Parses |text| strictly (LogFilter::parse) and installs it. On error the filter is unchanged.
Result<void> set_log_filter(std::string_view text);
LogFilter current_log_filter();

// The filter in the environment variable |variable| when it is set and parses as a whole, else
// the filter |fallback|.
// REQUIRES: |fallback| parses.
LogFilter log_filter_from_env(const char* variable, std::string_view fallback);

// True when the environment variable NO_COLOR is set to a non-empty value.
bool no_color_requested();

namespace detail {
// The most verbose level the current filter lets through for any target.
extern std::atomic<std::uint8_t> g_log_max_level;
bool log_enabled_slow(std::string_view target, LogLevel level);
void write_log_line(std::string_view target, LogLevel level, std::string_view message);
}  // namespace detail

// True when a line of |level| for |target| would be written. A level above every directive is
// rejected with one relaxed atomic load.
inline bool log_enabled(std::string_view target, LogLevel level) {
  if (static_cast<std::uint8_t>(level) > detail::g_log_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::log_enabled_slow(target, level);
}

// Writes |message| as one line, after the filter check. Line breaks inside |message| are
// written as they are.
void log_message(std::string_view target, LogLevel level, std::string_view message);

// Flushes the output (lines are also flushed as they are written).
void flush_log();

template <class... Args>
void log(std::string_view target, LogLevel level, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!log_enabled(target, level)) return;
  detail::write_log_line(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarnbeck

#define EP_LOG(target, level, ...)                                                       \
  do {                                                                                   \
    if (::tarnbeck::log_enabled((target), (level))) {                                    \
      ::tarnbeck::detail::write_log_line((target), (level), ::fmt::format(__VA_ARGS__)); \
    }                                                                                    \
  } while (false)
#define EP_LOG_ERROR(target, ...) EP_LOG(target, ::tarnbeck::LogLevel::kError, __VA_ARGS__)
#define EP_LOG_WARN(target, ...) EP_LOG(target, ::tarnbeck::LogLevel::kWarn, __VA_ARGS__)
#define EP_LOG_INFO(target, ...) EP_LOG(target, ::tarnbeck::LogLevel::kInfo, __VA_ARGS__)
#define EP_LOG_DEBUG(target, ...) EP_LOG(target, ::tarnbeck::LogLevel::kDebug, __VA_ARGS__)
#define EP_LOG_TRACE(target, ...) EP_LOG(target, ::tarnbeck::LogLevel::kTrace, __VA_ARGS__)
