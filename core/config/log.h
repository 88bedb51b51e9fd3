// The log targets of core/config and a small handle over the process log (internal).
#pragma once

#include "core/base/log.h"

namespace tarnbeck::config::detail {

inline constexpr char kStoreTarget[] = "tarnbeck_core::config::store";
inline constexpr char kSyncTarget[] = "tarnbeck_core::config::sync";
inline constexpr char kNasTarget[] = "tarnbeck_core::nas::synology";
inline constexpr char kTuningTarget[] = "tarnbeck_core::tuning";

class TargetLogger {
 public:
  explicit TargetLogger(const char* target) : target_(target) {}
  const TargetLogger* operator->() const { return this; }

  bool enabled(LogLevel level) const { return log_enabled(target_, level); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    tarnbeck::log(target_, LogLevel::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    tarnbeck::log(target_, LogLevel::kWarn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    tarnbeck::log(target_, LogLevel::kDebug, f, std::forward<A>(a)...);
  }

 private:
  const char* target_;
};

inline TargetLogger logger(const char* target) { return TargetLogger(target); }

}  // namespace tarnbeck::config::detail
