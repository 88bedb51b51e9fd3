/*
 * Turns the result of a run into a failure class and the class into a retry plan, and chooses log
 * level and wording for repeated failures. classify_run_result() sends texts through the marker
 * and phrase tests and outcomes through their counters; record_pair_failure() uses the class to
 * pick the counter that sets the delay. Separately, track_repeated_failure() yields the kind and
 * count that log_run_failure() takes. The state classes hold plain maps without a lock, so calls
 * on one object must not overlap.
 */
#include "core/sync/engine/failure_class.h"

#include <array>
#include <limits>

#include "core/base/ascii.h"
#include "core/base/log.h"

namespace tarnbeck::sync {
namespace {

constexpr std::string_view kLog = "tarnbeck::sync::engine";

// The closing bracket is part of each marker, so a longer code with the same beginning does not
// match.
constexpr std::array<std::string_view, 12> kBlockingMarkers = {
    "[code:mass_delete_blocked]",
    "[code:ambiguous_edit_delete]",
    "[code:ambiguous_equal_timestamp]",
    "[code:path_type_conflict]",
    "[code:name_collision]",
    "[code:source_scan_incomplete]",
    "[code:source_empty]",
    "[code:share_too_large]",
    "[code:endpoint_lock_pending]",
    "[code:epk_task_auth_required]",
    "[code:epk_task_auth_invalid]",
    "[sync_method_retired]",
};

// Entries must be lower case, since the text is lower-cased before the comparison; a capital
// letter here would never match.
constexpr std::array<std::string_view, 5> kTransientPrefixes = {
    "[code:peer_offline]",   "[code:signaling_unreachable]", "[code:nat_traversal_failed]",
    "[code:peer_no_answer]", "[code:stale_publish]",
};

// Lower case as well. The array size must equal the number of entries: a spare slot would hold an
// empty view, which find() finds in every text, turning each unblocked failure into a connectivity
// one.
constexpr std::array<std::string_view, 31> kTransientPhrases = {
    "connection reset",
    "connection closed",
    "connectionclosed",
    "connection lost",
    "connection refused",
    "not connected",
    "network unreachable",
    "network is unreachable",
    "outbound failure",
    "outboundfailure",
    "dial failure",
    "dialfailure",
    "stream closed",
    "broken pipe",
    "error sending request",
    "failed to connect",
    "connect error",
    "dns error",
    "temporary failure in name resolution",
    "request failed: timeout",
    "request timed out",
    "request timeout",
    "operation timed out",
    "transport timed out",
    "408 request timeout",
    "425 too early",
    "429 too many requests",
    "500 internal server error",
    "502 bad gateway",
    "503 service unavailable",
    "504 gateway timeout",
};

constexpr std::array<std::uint32_t, 5> kRetryDelays = {15, 30, 60, 120, 300};
constexpr std::uint32_t kBlockedDelay = 300;

// Stops at the maximum. Wrapping round would start the delays again at 15 s.
void saturating_inc(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

}  // namespace

bool is_blocking_failure(std::string_view text) {
  for (auto marker : kBlockingMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool is_transient_failure(std::string_view text) {
  const std::string lower = tarnbeck::ascii_lower(text);
  for (auto prefix : kTransientPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  for (auto phrase : kTransientPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

FailureClass classify_run_result(const SyncRunResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) {
    // Blocking comes first because a text can match both tests: "[code:name_collision] a and A;
    // connection reset" must not be retried as a connectivity failure.
    if (is_blocking_failure(*text)) return FailureClass::kBlocked;
    if (is_transient_failure(*text)) return FailureClass::kConnectivity;
    // The fallback for every text that neither test knows, the empty text included.
    return FailureClass::kTransient;
  }
  const auto& o = std::get<SyncRunOutcome>(result);
  // Has to come before the comparisons below: with all counters at 0 the next line would report a
  // connectivity failure.
  if (o.errors_total == 0) return FailureClass::kClean;
  // |transient_errors| leads to kConnectivity, not to kTransient. The latter is for mixtures: 3
  // errors with 2 transient and 1 blocked match neither total.
  if (o.errors_total == o.transient_errors) return FailureClass::kConnectivity;
  if (o.errors_total == o.blocked_errors) return FailureClass::kBlocked;
  return FailureClass::kTransient;
}

std::optional<RetryPlan> PairRetryState::record_pair_failure(const std::string& pair_id,
                                                             const SyncRunResult& result) {
  const FailureClass cls = classify_run_result(result);
  if (cls == FailureClass::kClean) {
    // Drops the counters of all classes at once, so the next failure of any class starts at 1.
    entries_.erase(pair_id);
    return std::nullopt;
  }
  // Creates a zeroed entry on the first failure. A failure raises only its own class's counter;
  // the others keep their values and continue from there later.
  Entry& e = entries_[pair_id];
  std::uint32_t* counter = cls == FailureClass::kConnectivity ? &e.connectivity
                           : cls == FailureClass::kTransient  ? &e.transient
                                                              : &e.blocked;
  saturating_inc(*counter);
  // One generation serves all pairs and is not reset when an entry is erased. A retry planned
  // before a clean run therefore does not match the entry of a later failure.
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
  e.generation = generation_;
  e.last = cls;
  // The first failure reads index 0 (15 s), the fifth index 4 (300 s), and from the sixth on the
  // index is held at 4. The counter is at least 1 here, so the subtraction cannot wrap.
  const std::uint32_t delay =
      cls == FailureClass::kBlocked
          ? kBlockedDelay
          : kRetryDelays[std::min<std::uint32_t>(*counter - 1, kRetryDelays.size() - 1)];
  return RetryPlan{delay, e.generation, *counter, cls};
}

FailureClass PairRetryState::pair_retry_class(std::string_view pair_id) const {
  auto it = entries_.find(pair_id);
  return it == entries_.end() ? FailureClass::kClean : it->second.last;
}

void PairRetryState::clear_pair_retry(std::string_view pair_id) {
  // std::less<> lets find() take the view directly; erasing through the iterator avoids building a
  // string for the key.
  if (auto it = entries_.find(pair_id); it != entries_.end()) entries_.erase(it);
}

bool PairRetryState::is_current_retry(std::string_view pair_id, std::uint64_t generation) const {
  auto it = entries_.find(pair_id);
  return it != entries_.end() && it->second.generation == generation;
}

std::pair<RepeatKind, std::uint32_t> RepeatedFailures::track_repeated_failure(
    const std::string& pair_id, std::string_view text) {
  auto it = entries_.find(pair_id);
  // Compares with the pair's latest text only, so two texts that alternate are new each time.
  if (it != entries_.end() && it->second.first == text) {
    saturating_inc(it->second.second);
    const std::uint32_t n = it->second.second;
    // The count is at least 2 here; 12, 24, 36 and so on are milestones.
    return {n % 12 == 0 ? RepeatKind::kMilestone : RepeatKind::kRepeated, n};
  }
  entries_.insert_or_assign(pair_id, std::pair<std::string, std::uint32_t>(std::string(text), 1));
  return {RepeatKind::kNew, 1};
}

void RepeatedFailures::forget_repeated_failure(std::string_view pair_id) {
  if (auto it = entries_.find(pair_id); it != entries_.end()) entries_.erase(it);
}

void log_run_failure(std::string_view message, RepeatKind kind, std::uint32_t count) {
  switch (kind) {
    case RepeatKind::kNew:
      EP_LOG_ERROR(kLog, "{}", message);
      break;
    case RepeatKind::kMilestone:
      EP_LOG_WARN(kLog, "{} (unchanged for {} consecutive runs)", message, count);
      break;
    case RepeatKind::kRepeated:
      EP_LOG_DEBUG(kLog, "{} (unchanged repeat)", message);
      break;
  }
}

std::string summarize_run_failures(const SyncRunOutcome& outcome) {
  std::string out = std::to_string(outcome.errors_total) + " item(s) failed";
  if (!outcome.errors.empty()) {
    out += ": ";
    for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
      if (i > 0) out += "; ";
      out += outcome.errors[i];
    }
    // Seven failures with five kept texts get the mark; with no kept text at all the bare count
    // stands alone.
    if (outcome.errors.size() < outcome.errors_total) out += "; …";
  }
  return out;
}

}  // namespace tarnbeck::sync
