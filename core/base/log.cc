#include "core/base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarnbeck {
namespace detail {
std::atomic<std::uint8_t> g_log_max_level{static_cast<std::uint8_t>(LogLevel::kInfo)};
}  // namespace detail

namespace {

constexpr std::string_view kDefaultFilter = "tarnbeck=info";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kTrace:
      return spdlog::level::trace;
    case LogLevel::kOff:
      break;
  }
  return spdlog::level::off;
}

// "%*": the level in capitals, right-aligned in five characters (" INFO", "ERROR").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      default:
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

using ColorSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// One installed output. The file (when there is one) is closed after the sink that writes to it.
struct Output {
  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f != nullptr) std::fclose(f);
    }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
  std::shared_ptr<ColorSink> sink;
  bool show_target = true;
};

struct State {
  std::mutex mu;
  std::shared_ptr<const LogFilter> filter;
  std::shared_ptr<Output> output;
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: lines may be written during static destruction
    st->filter = std::make_shared<const LogFilter>(*LogFilter::parse(kDefaultFilter));
    return st;
  }();
  return *s;
}

bool env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

Result<std::shared_ptr<Output>> make_output(const LogOutput& wanted) {
  auto out = std::make_shared<Output>();
  out->show_target = wanted.show_target;
  spdlog::color_mode mode = spdlog::color_mode::never;
  std::FILE* target = stdout;
  if (wanted.file == "/dev/stderr") {
    // The process's own stream, not a second opening of it: output redirected to a file
    // would otherwise be written at two offsets, each over the other's text.
    target = stderr;
    if (wanted.color == LogColor::kAlways) mode = spdlog::color_mode::always;
  } else if (!wanted.file.empty()) {
    // A file log is made the owner's alone by the program that names it
    // (platform::ensure_private_file) before it is opened here.
    out->file.reset(std::fopen(wanted.file.c_str(), "ab"));
    if (!out->file) return io_error("open log file " + wanted.file.string(), errno);
    target = out->file.get();
    if (wanted.color == LogColor::kAlways) mode = spdlog::color_mode::always;
  } else {
    switch (wanted.color) {
      case LogColor::kNever:
        break;
      case LogColor::kAlways:
        mode = spdlog::color_mode::always;
        break;
      case LogColor::kUnlessNoColor:
        if (!no_color_requested()) mode = spdlog::color_mode::always;
        break;
      case LogColor::kAuto:
        // spdlog's automatic mode asks whether the stream is a colour terminal.
        if (!no_color_requested()) mode = spdlog::color_mode::automatic;
        break;
    }
  }
  out->sink = std::make_shared<ColorSink>(target, mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  out->sink->set_formatter(std::move(formatter));
  return out;
}

std::shared_ptr<Output> current_output() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.output) s.output = *make_output(LogOutput{});
  return s.output;
}

}  // namespace

Result<void> install_log_output(const LogOutput& output) {
  auto made = make_output(output);
  if (!made) return std::move(made).error();
  State& s = state();
  std::shared_ptr<Output> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.output, std::move(*made));
  }
  if (old) old->sink->flush();
  return ok();
}

void set_log_filter(LogFilter filter) {
  State& s = state();
  auto shared = std::make_shared<const LogFilter>(std::move(filter));
  std::lock_guard lock(s.mu);
  detail::g_log_max_level.store(static_cast<std::uint8_t>(shared->max_level()),
                                std::memory_order_relaxed);
  s.filter = std::move(shared);
}

Result<void> set_log_filter(std::string_view text) {
  auto filter = LogFilter::parse(text);
  if (!filter) return std::move(filter).error();
  set_log_filter(std::move(*filter));
  return ok();
}

LogFilter current_log_filter() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return *s.filter;
}

LogFilter log_filter_from_env(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable)) {
    if (auto parsed = LogFilter::parse(value)) return std::move(*parsed);
  }
  auto parsed = LogFilter::parse(fallback);
  EP_CHECK(parsed.has_value());
  return std::move(*parsed);
}

bool no_color_requested() { return env_non_empty("NO_COLOR"); }

bool detail::log_enabled_slow(std::string_view target, LogLevel level) {
  if (level == LogLevel::kOff) return false;
  std::shared_ptr<const LogFilter> filter;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    filter = s.filter;
  }
  return filter->enabled(target, level);
}

void log_message(std::string_view target, LogLevel level, std::string_view message) {
  if (log_enabled(target, level)) detail::write_log_line(target, level, message);
}

void flush_log() { current_output()->sink->flush(); }

namespace detail {

void write_log_line(std::string_view target, LogLevel level, std::string_view message) {
  auto out = current_output();
  std::string text;
  if (out->show_target) {
    text.reserve(target.size() + 2 + message.size());
    text.append(target);
    text.append(": ");
  }
  text.append(message);
  spdlog::details::log_msg msg(spdlog::string_view_t(), to_spdlog(level),
                               spdlog::string_view_t(text.data(), text.size()));
  out->sink->log(msg);
}

}  // namespace detail
}  // namespace tarnbeck
