// OVERVIEW: how the engine sorts the failures of sync runs. Failures travel as texts; a failure
// meant for the user begins with a code marker "[code:<code>]". Two tests sort the texts
// (blocking marker anywhere, exact case; transient prefix or phrase after ASCII lower-casing),
// four classes follow from them, and per pair the engine keeps retry counters (PairRetryState:
// delays 15, 30, 60, 120, 300 s per class, blocked always 300 s) and a tracker that keeps a
// failure repeated run after run from flooding the log (RepeatedFailures).
//
// The tests are pure and thread-safe; the two state classes belong to the engine task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnbeck::sync {

// What a pair run returns when it got as far as a plan (filled by the pair runs).
struct SyncRunOutcome {
  std::vector<std::string> errors;  // the first five recorded texts
  std::uint64_t bytes_transferred = 0;
  std::uint64_t files_transferred = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t errors_total = 0;
  std::uint64_t transient_errors = 0;
  std::uint64_t blocked_errors = 0;
};

// A run's result as the engine sees it: the text that ended the run, or its outcome.
using SyncRunResult = std::variant<std::string, SyncRunOutcome>;

enum class FailureClass : std::uint8_t {
  kConnectivity = 0,
  kTransient = 1,
  kBlocked = 2,
  kClean = 3
};

bool is_blocking_failure(std::string_view text);
bool is_transient_failure(std::string_view text);
FailureClass classify_run_result(const SyncRunResult& result);

struct RetryPlan {
  std::uint32_t delay_secs = 0;
  std::uint64_t generation = 0;
  std::uint32_t count = 0;
  FailureClass failure_class = FailureClass::kClean;
  bool operator==(const RetryPlan&) const = default;
};

class PairRetryState {
 public:
  // Clean: forgets the pair, no plan. Otherwise counts the failure in its class and returns the
  // delay of that class's counter, with a new generation.
  std::optional<RetryPlan> record_pair_failure(const std::string& pair_id,
                                               const SyncRunResult& result);
  FailureClass pair_retry_class(std::string_view pair_id) const;
  void clear_pair_retry(std::string_view pair_id);
  // True only while the pair's entry carries |generation|.
  bool is_current_retry(std::string_view pair_id, std::uint64_t generation) const;

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::uint32_t connectivity = 0;
    std::uint32_t transient = 0;
    std::uint32_t blocked = 0;
    FailureClass last = FailureClass::kClean;
  };
  std::uint64_t generation_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

enum class RepeatKind : std::uint8_t { kNew = 0, kMilestone = 1, kRepeated = 2 };

class RepeatedFailures {
 public:
  // kNew for a new text (count 1); else the count goes up: kMilestone at every 12th, else
  // kRepeated.
  std::pair<RepeatKind, std::uint32_t> track_repeated_failure(const std::string& pair_id,
                                                              std::string_view text);
  void forget_repeated_failure(std::string_view pair_id);

 private:
  std::map<std::string, std::pair<std::string, std::uint32_t>, std::less<>> entries_;
};

// New: error level, |message|; Milestone: warn, "{} (unchanged for {} consecutive runs)";
// Repeated: debug, "{} (unchanged repeat)".
void log_run_failure(std::string_view message, RepeatKind kind, std::uint32_t count);

// "{n} item(s) failed", then ": " and the kept texts joined by "; ", and "; …" when fewer texts
// were kept than failed.
std::string summarize_run_failures(const SyncRunOutcome& outcome);

}  // namespace tarnbeck::sync
