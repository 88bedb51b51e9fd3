// OVERVIEW: which log lines are written: levels, targets and the filter directive syntax.
//
// A filter is a list of directives separated by commas. Each directive is one of
//   level            every target at |level| and above ("info")
//   target=level     targets that begin with |target| ("tarnbeck=info", "tarnbeck::p2p=trace")
//   target           shorthand for target=trace
// Levels, most to least severe: error, warn, info, debug, trace; "off" writes nothing. Level
// names are read case-insensitively. A line passes when its level is at or above the level of
// the directive that matches its target most specifically: the longest directive target that is
// a prefix of the line's target (plain text prefix, so "tarnbeck" also matches
// "tarnbeck_agent::daemon"); a bare level matches every target with the lowest priority. A
// target that no directive matches writes nothing.
//
// A later directive for the same target replaces an earlier one, so
//   LogFilter::parse("tarnbeck=debug").add_directive("tarnbeck=info")
// ends at info for "tarnbeck", while longer targets from the first list still apply.
//
// Thread-compatible value type: build it, then hand it to set_log_filter (core/base/log.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck {

enum class LogLevel : std::uint8_t {
  kOff = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5
};

// "error", "warn", "info", "debug", "trace", "off".
std::string_view log_level_name(LogLevel level);
// Case-insensitive inverse of log_level_name; nullopt for anything else.
std::optional<LogLevel> parse_log_level(std::string_view text);

struct LogDirective {
  std::string target;  // empty: every target
  LogLevel level = LogLevel::kOff;
  bool operator==(const LogDirective&) const = default;
};

class LogFilter {
 public:
  LogFilter() = default;  // no directive: nothing is written

  // Reads a whole directive list; any directive that does not parse fails the whole list.
  // Empty items (",,", a trailing comma) and blanks around items are ignored; an empty text gives
  // an empty filter.
  // Errors: kInvalidInput "invalid log directive '<item>': <reason>".
  static Result<LogFilter> parse(std::string_view text);

  // Reads a directive list, skipping directives that do not parse.
  static LogFilter parse_lenient(std::string_view text);

  // Adds one directive, replacing any earlier directive for the same target.
  // Errors: as for parse.
  Result<void> add_directive(std::string_view directive);
  void add(LogDirective directive);

  // The level that applies to |target| (kOff when no directive matches).
  LogLevel level_for(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const {
    return level != LogLevel::kOff && level <= level_for(target);
  }

  // The most verbose level any directive allows: a line above it is off for every target.
  LogLevel max_level() const;

  bool empty() const { return directives_.empty(); }
  const std::vector<LogDirective>& directives() const { return directives_; }

  // The directives in their list form, "error,tarnbeck=info".
  std::string to_string() const;

 private:
  std::vector<LogDirective> directives_;
};

}  // namespace tarnbeck
