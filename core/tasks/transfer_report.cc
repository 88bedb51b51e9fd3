/*
 * Reads a transfer's error text to name its category and judge whether a retry could help, and
 * sends the status updates that end a transfer. Both rules lower-case the text and then walk
 * constant tables. A failure report applies both rules to one error, packs the results into its
 * details and is sent once, while a completion report runs through a retry schedule, one coroutine
 * per attempt. Neither report hands an error to its caller; what goes wrong ends in the log.
 */
#include "core/tasks/transfer_report.h"

#include <algorithm>
#include <array>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/base/version.h"
#include "core/cloud/api_error.h"
#include "core/cloud/records/request_bodies.h"
#include "core/cloud/records/unwrap.h"
#include "core/cloud/transfer_ops.h"
#include "core/protocols/serving/lower_case.h"

namespace tarnbeck::tasks {

namespace {

constexpr char kLog[] = "tarnbeck_agent::tasks";

struct CategoryRule {
  std::initializer_list<std::string_view> needles;
  std::string_view category;
};

// Order matters, since the first rule with a needle in the text wins: "Connection timed out" holds
// both "timed out" and "connection", and becomes "timeout" because that rule stands before
// "network". Needles must be lower-case, as the text is lowered before the search.
const std::array<CategoryRule, 13>& category_rules() {
  static const std::array<CategoryRule, 13> rules{{
      {{"binding_invalid", "no longer recognised", "no longer recognized"}, "binding_invalid"},
      {{"tarnsignet", "endpoint lock", "epk_", "[code:endpoint_lock"}, "endpoint_lock"},
      {{"unauthorized", "invalid token", "401", "auth"}, "auth"},
      {{"permission", "forbidden", "403"}, "permission"},
      {{"quota"}, "quota"},
      {{"not found", "no such file", "source share", "dest share", "dest_name_conflict",
        "is a directory", "path"},
       "path"},
      {{"checksum", "hash mismatch", "size changed"}, "checksum"},
      {{"timeout", "timed out", "deadline"}, "timeout"},
      {{"offline", "unreachable", "did not respond"}, "endpoint_offline"},
      {{"r2", "s3", "presign", "bucket"}, "cloud_storage"},
      {{"peer rejected", "receiver rejected"}, "peer_rejected"},
      {{"too many files", "too large", "limit"}, "transfer_limit"},
      {{"network", "dns", "tls", "tcp", "connection", "reset by peer", "broken pipe"}, "network"},
  }};
  return rules;
}

// Searched for anywhere in the text. The array size must equal the number of entries: a larger
// size would leave empty views at the end, and an empty needle is found in every text, so every
// error reaching this table would be terminal.
constexpr std::array<std::string_view, 9> kTerminalMarkers = {
    "[disk_full]",
    "[read_only_fs]",
    "[code:staging_expired]",
    "staging_expired",
    "endpoint token no longer recognised",
    "endpoint token no longer recognized",
    "cloud resume key mismatch",
    "manifest too large",
    "non-utf-8",
};

// Matched through is_chain_element, because a plain search would find "file not found" inside
// "profile not found". Longer wordings need their own entry: "file size changed" does not cover
// "file size changed before upload", as the space after it is not followed by "(".
constexpr std::array<std::string_view, 41> kChainTokens = {
    "source not found",
    "source share not found",
    "destination share not found",
    "dest share not found",
    "target share not found",
    "share not found",
    "path not found",
    "file not found",
    "folder not found",
    "directory not found",
    "old file not found for delta apply",
    "no longer recognised",
    "no longer recognized",
    "permission denied",
    "operation not permitted",
    "quota exceeded",
    "storage quota",
    "quota limit",
    "encryption failed",
    "key mismatch",
    "peer rejected transfer",
    "size changed",
    "file size changed",
    "file size changed before upload",
    "file size changed during zip",
    "zip size changed",
    "source file changed",
    "manifest file size changed",
    "manifest file size changed for",
    "non-utf-8",
    "too many files",
    "too many files in one transfer",
    "manifest too large",
    "too large for the current chunk size",
    "transfer is too large for the current chunk size",
    "no space left on device",
    "disk full",
    "storage full",
    "decryption failed",
    "read-only file system",
    "nothing to transfer",
};

// Searched for anywhere, so more text may follow: "invalid chunk index 9" is terminal, though
// ends_element would turn down the " 9".
constexpr std::array<std::string_view, 5> kTerminalPhrases = {
    "is not valid on the destination filesystem",
    // The receiver's refusal of a destination outside its share or blocked on the way.
    "invalid destination path",
    "refusing to send unencrypted",
    "refusing to receive unencrypted",
    "invalid chunk index",
};

// A destination the receiver cannot make or write in, for a reason of the destination itself
// (a file in the way, a name the file system refuses, a link the receiver will not follow, an
// account that may not write there): it stays so until someone changes the destination.
constexpr std::array<std::string_view, 2> kDestinationSteps = {
    "failed to create directory: ",
    "failed to create file: ",
};
// Each must directly follow a step from kDestinationSteps. A reason not listed, such as "no such
// file or directory", does not make the error terminal by this rule.
constexpr std::array<std::string_view, 7> kDestinationRefusals = {
    "not a directory",
    "file exists",
    "file name too long",
    "invalid argument",
    "too many levels of symbolic links",
    "not writable by the operator's account",
    "not readable by the operator's account",
};

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The token ends an element: the end of the text, a delimiter, or a space before "(".
bool ends_element(std::string_view rest) {
  if (rest.empty()) return true;
  switch (rest.front()) {
    case ':':
    case ',':
    case '.':
    case '(':
    case ')':
    case ';':
      return true;
    // Accepts "disk full (os error 112)" and turns down "disk full soon".
    case ' ':
      return rest.size() > 1 && rest[1] == '(';
    default:
      return false;
  }
}

bool is_chain_element(std::string_view text, std::string_view token) {
  if (text.starts_with(token) && ends_element(text.substr(token.size()))) return true;
  for (std::string_view sep : {": ", "; ", " - "}) {
    std::string combined(sep);
    combined += token;
    // Looks at the first occurrence for each separator: in "a: disk fullness: disk full" that is
    // "disk fullness", which fails on the "n", so the result is false.
    const auto at = text.find(combined);
    if (at != std::string_view::npos && ends_element(text.substr(at + combined.size()))) {
      return true;
    }
  }
  return false;
}

using CompletionAttempt = config::AttemptResult<bool, std::string>;

// One completion report; |n| counts the attempts from 1 for the log lines.
boost::asio::awaitable<CompletionAttempt> r2_completion_attempt(const cloud::ApiClient& client,
                                                                const std::string& transfer_id,
                                                                std::uint32_t completed_chunks,
                                                                bool require_data,
                                                                std::uint32_t n) {
  using Failure = config::RetryError<std::string>;
  // The references stay valid across this wait because report_r2_completion keeps the objects in
  // its own coroutine frame until the retry loop is done.
  auto sent = co_await cloud::set_transfer_status(client, transfer_id, "completed",
                                                  completed_chunks, std::nullopt);
  if (!sent) {
    std::string error = redact_secrets(cloud::describe_api_error(sent.error()));
    EP_LOG_WARN(kLog, "[R2] Completed PATCH for {} failed (attempt {}): {}", transfer_id, n, error);
    co_return Failure::retryable(std::move(error));
  }
  // A request that went through can still carry a refusal in its body, which take_api_data turns
  // into an error. Without require_data the body is not looked at.
  if (require_data) {
    auto data = cloud::take_api_data(std::move(*sent));
    if (!data) {
      std::string error = redact_secrets(data.error().message);
      EP_LOG_WARN(kLog, "[R2] Completed PATCH for {} was rejected (attempt {}): {}", transfer_id, n,
                  error);
      co_return Failure::retryable(std::move(error));
    }
  }
  if (n > 1) {
    EP_LOG_INFO(kLog, "[R2] Completed PATCH for {} succeeded on attempt {}", transfer_id, n);
  }
  // Index 0 is the success alternative, the same index report_r2_completion tests on the outcome.
  co_return CompletionAttempt(std::in_place_index<0>, true);
}

}  // namespace

std::string_view classify_transfer_error(std::string_view error) {
  const std::string lowered = protocols::unicode_lower(error);
  for (const auto& rule : category_rules()) {
    for (std::string_view needle : rule.needles) {
      if (contains(lowered, needle)) return rule.category;
    }
  }
  return "unknown";
}

bool is_terminal_transfer_error(std::string_view error) {
  const std::string lowered = protocols::unicode_lower(error);
  // These exceptions must come before the tables: "Transfer not found; disk full" would otherwise
  // be terminal through the chain token "disk full".
  if (contains(lowered, "transfer not found") ||
      contains(lowered, "receiver rejected data-channel")) {
    return false;
  }
  for (std::string_view marker : kTerminalMarkers) {
    if (contains(lowered, marker)) return true;
  }
  for (std::string_view token : kChainTokens) {
    if (is_chain_element(lowered, token)) return true;
  }
  for (std::string_view phrase : kTerminalPhrases) {
    if (contains(lowered, phrase)) return true;
  }
  for (std::string_view step : kDestinationSteps) {
    // Tries each occurrence of the step, since an earlier one may be followed by a curable reason.
    for (std::size_t at = lowered.find(step); at != std::string::npos;
         at = lowered.find(step, at + 1)) {
      // The view is taken first because std::string::substr would return a temporary and leave
      // reason dangling. For "failed to create directory: not a directory", at is 0 and the step
      // is 28 characters long, so reason is "not a directory".
      const std::string_view reason = std::string_view(lowered).substr(at + step.size());
      for (std::string_view refusal : kDestinationRefusals) {
        if (reason.starts_with(refusal)) return true;
      }
    }
  }
  return false;
}

cloud::TransferFailureDetails transfer_failure_details(std::string_view error, std::string phase,
                                                       std::string side, std::string transport,
                                                       std::optional<std::uint32_t> attempts) {
  cloud::TransferFailureDetails details;
  details.failure_phase = std::move(phase);
  details.root_cause_category = std::string(classify_transfer_error(error));
  details.side = std::move(side);
  details.transport = std::move(transport);
  // Judged on the full error, not on the shortened last_error, so a marker beyond the cut still
  // counts.
  details.recoverable = !is_terminal_transfer_error(error);
  // A missing count stays unset instead of being reported as 0; a count of 5000 becomes 1000.
  if (attempts) details.attempts = std::min(*attempts, cloud::kMaxReportedAttempts);
  details.last_error = cloud::truncate_report_text(error, cloud::kLastErrorMaxBytes);
  details.agent_version = std::string(agent_version());
  details.platform = kReportPlatform;
  return details;
}

boost::asio::awaitable<void> report_transfer_status(cloud::ApiClient client,
                                                    std::string transfer_id,
                                                    std::optional<std::uint32_t> completed_chunks,
                                                    std::optional<std::uint32_t> attempts,
                                                    std::string error, std::string phase,
                                                    std::string side, std::string transport) {
  // error is not moved like the other strings, because the message below still views it. The
  // category and phase are set on every call, which lets the warning dereference both unchecked.
  const std::optional<cloud::TransferFailureDetails> details = transfer_failure_details(
      error, std::move(phase), std::move(side), std::move(transport), attempts);
  // Views the by-value parameter, which lives in the coroutine frame and so outlasts the wait
  // below.
  std::optional<std::string_view> message(error);
  auto sent = co_await cloud::update_transfer_status(client, transfer_id, "failed",
                                                     completed_chunks, message, details);
  if (!sent) {
    EP_LOG_WARN(kLog,
                "Failed to report transfer {} failure to cloud: {} (original root_cause={} "
                "phase={})",
                transfer_id, redact_secrets(cloud::describe_api_error(sent.error())),
                *details->root_cause_category, *details->failure_phase);
  }
}

boost::asio::awaitable<void> report_r2_completion(cloud::ApiClient client, std::string transfer_id,
                                                  std::uint32_t completed_chunks, bool require_data,
                                                  config::SleepFn sleep) {
  // The first attempt goes at once; the loop waits the rest after each failure.
  std::vector<config::Nanos> waits(kR2CompletionDelays.begin() + 1, kR2CompletionDelays.end());
  auto schedule = config::RetrySchedule::from_delays(std::move(waits));
  std::uint32_t n = 0;
  // The captured references point into this coroutine's frame, so they survive moving the callable
  // into the retry loop, and n keeps counting from one attempt to the next.
  auto make_attempt = [&client, &transfer_id, completed_chunks, require_data, &n] {
    ++n;
    return r2_completion_attempt(client, transfer_id, completed_chunks, require_data, n);
  };
  config::JitterFn unjittered = [&client](config::Nanos d) { return client.scaled(d); };
  auto outcome = co_await config::retry_with_schedule<bool, std::string>(
      std::move(schedule), std::move(make_attempt), std::move(unjittered), std::move(sleep));
  if (outcome.index() != 0) {
    EP_LOG_ERROR(kLog,
                 "[R2] Could not report completion for {} — cloud row stays 'ready' and "
                 "pending-r2 may re-dispatch a re-download",
                 transfer_id);
  }
}

}  // namespace tarnbeck::tasks
