#include "core/base/log_filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/ascii.h"

namespace tarnbeck {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

Result<LogDirective> parse_directive(std::string_view item) {
  auto fail = [&](std::string_view why) {
    return Error(Errc::kInvalidInput, fmt::format("invalid log directive '{}': {}", item, why));
  };
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_log_level(item)) return LogDirective{"", *level};
    if (!valid_target(item)) return fail("not a level or a target");
    return LogDirective{std::string(item), LogLevel::kTrace};
  }
  std::string_view target = trim(item.substr(0, eq));
  std::string_view level_text = trim(item.substr(eq + 1));
  if (!valid_target(target)) return fail("invalid target");
  auto level = parse_log_level(level_text);
  if (!level) return fail("unknown level");
  return LogDirective{std::string(target), *level};
}

// Calls |fn| for every non-empty, trimmed comma-separated item.
template <class Fn>
void for_each_item(std::string_view text, Fn&& fn) {
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      if (!fn(item)) return;
    }
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kOff:
      return "off";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "off";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (LogLevel l : {LogLevel::kOff, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                     LogLevel::kDebug, LogLevel::kTrace}) {
    if (lower == log_level_name(l)) return l;
  }
  return std::nullopt;
}

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  Error failure;
  bool failed = false;
  for_each_item(text, [&](std::string_view item) {
    auto d = parse_directive(item);
    if (!d) {
      failure = std::move(d).error();
      failed = true;
      return false;
    }
    filter.add(std::move(*d));
    return true;
  });
  if (failed) return failure;
  return filter;
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
  LogFilter filter;
  for_each_item(text, [&](std::string_view item) {
    if (auto d = parse_directive(item)) filter.add(std::move(*d));
    return true;
  });
  return filter;
}

Result<void> LogFilter::add_directive(std::string_view directive) {
  auto d = parse_directive(trim(directive));
  if (!d) return std::move(d).error();
  add(std::move(*d));
  return ok();
}

void LogFilter::add(LogDirective directive) {
  for (auto& d : directives_) {
    if (d.target == directive.target) {
      d.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::kOff;
}

LogLevel LogFilter::max_level() const {
  LogLevel max = LogLevel::kOff;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

std::string LogFilter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) {
      out += d.target;
      out += '=';
    }
    out += log_level_name(d.level);
  }
  return out;
}

}  // namespace tarnbeck
