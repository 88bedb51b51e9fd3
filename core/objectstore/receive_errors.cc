/*
 * Reads the wait limits of a receive from the environment and sorts its error texts by searching
 * them for fixed phrases. The terminal test looks first for phrases that rule a terminal result
 * out, and only then for those that prove one. The clean-up functions delete partial data only
 * after that test says terminal, and return its answer rather than the outcome of the deletion.
 * The coroutine forms make the same decision on the caller's side and hand the deletion to a
 * blocking pool.
 */
#include "core/objectstore/receive_errors.h"

#include <array>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/objectstore/decimal.h"
#include "core/objectstore/log_target.h"

namespace tarnbeck::objectstore {

namespace {

std::chrono::seconds env_seconds(const config::EnvLookup& env, std::string_view name,
                                 std::chrono::seconds fallback) {
  std::optional<std::string> value = config::env_text(env, name);
  if (!value) return fallback;
  // Zero is refused along with unreadable numbers, so a setting of 0 means the default wait, not
  // an endless or an empty one. The upper bound is 9223372036 s, the most whole seconds that fit
  // in a signed 64-bit count of nanoseconds; 9223372037 falls back to the default.
  auto n = parse_plus_decimal_u64(*value);
  // Seconds beyond what a duration holds are as invalid as an overflowing number.
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000)) {
    EP_LOG_WARN(kLogTarget, "[R2Receiver] Ignoring invalid {}={}", name, *value);
    return fallback;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*n));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Matched with letter case as written, so a change in the wording of the code that produces these
// texts must be made here too.
constexpr std::array<std::string_view, 4> kResumablePhrases = {
    "became interrupted before R2 metadata was available",
    "became interrupted before R2 chunk was available",
    "became interrupted before the integrity checksum was published",
    kChecksumWaitTimeoutMarker,
};

// Shorter than the resumable phrases, so they cover more endings: "became interrupted before R2
// chunk 3" is not terminal, yet not resumable by the list above either.
constexpr std::array<std::string_view, 4> kNotTerminalPhrases = {
    kChecksumWaitTimeoutMarker,
    "became interrupted before R2 chunk",
    "became interrupted before the integrity checksum",
    "became interrupted before R2 metadata",
};

// Compared with a lower-cased text, so each entry must be in lower case itself; one with a capital
// letter would never match.
constexpr std::array<std::string_view, 21> kTerminalPhrases = {
    "cancelled",
    "canceled",
    "[file_request_terminal]",
    "checksum",
    "integrity check failed",
    "hash mismatch",
    "[code:staging_expired]",
    "staging_expired",
    "[disk_full]",
    "[read_only_fs]",
    "no space left on device",
    "disk full",
    "read-only file system",
    "metadata inconsistent",
    "metadata is incomplete",
    "invalid chunk",
    "manifest declares",
    "failed to parse bundle manifest",
    "decryption failed",
    "decrypt frame",
    "decrypt final frame",
};

}  // namespace

std::chrono::seconds chunk_wait_limit(const config::EnvLookup& env) {
  return env_seconds(env, "TARNBECK_R2_CHUNK_WAIT_SECS", kDefaultChunkWait);
}

std::chrono::seconds interrupted_window(const config::EnvLookup& env) {
  return env_seconds(env, "TARNBECK_R2_INTERRUPTED_RESUME_SECS", kDefaultInterruptedWindow);
}

// An absent or unlisted status sets neither field, which leaves the wait free to go on. A failure
// text and sender_finished are never set together.
ManifestWaitStatus manifest_wait_status(const std::optional<std::string>& status) {
  ManifestWaitStatus out;
  if (!status) return out;
  if (*status == "failed") {
    out.failure = "sender reported failure while waiting for E2E manifest";
  } else if (*status == "cancelled") {
    out.failure = "transfer was cancelled while waiting for E2E manifest";
  } else if (*status == "ready" || *status == "completed") {
    out.sender_finished = true;
  }
  return out;
}

bool is_resumable_wait_error(std::string_view text) {
  for (auto p : kResumablePhrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

bool is_terminal_receive_error(std::string_view text) {
  // This pass must come first. "[checksum_wait_timeout]" contains "checksum", a terminal phrase,
  // so without it a mere wait timeout would count as terminal and the partial data would be
  // deleted.
  for (auto p : kNotTerminalPhrases) {
    if (contains(text, p)) return false;
  }
  // Lowered only for the terminal list, so "Disk full" and "disk full" are classed alike; the pass
  // above sees the text unchanged.
  const std::string lower = ascii_lower(text);
  for (auto p : kTerminalPhrases) {
    if (contains(lower, p)) return true;
  }
  return false;
}

bool is_checksum_wait_timeout(std::string_view text) {
  return contains(text, kChecksumWaitTimeoutMarker);
}

bool cleanup_failed_file_receive(const platform::ConfinedDir& dir, std::string_view temp,
                                 std::string_view sidecar, std::string_view error) {
  if (!is_terminal_receive_error(error)) return false;
  (void)dir.remove_file(temp);
  (void)dir.remove_file(sidecar);
  return true;
}

bool cleanup_failed_folder_receive(const std::filesystem::path& staging, std::string_view error) {
  if (!is_terminal_receive_error(error)) return false;
  std::error_code ec;
  // The overload with an error code reports a failed removal in ec instead of throwing, and ec is
  // then dropped.
  std::filesystem::remove_all(staging, ec);
  return true;
}

// The texts and the directory handle are taken by value because the coroutine may be suspended
// after the caller's own objects are gone. The pool is held by reference and must outlive the
// call.
boost::asio::awaitable<bool> cleanup_failed_file_receive_on(
    BlockingPool& pool, std::shared_ptr<const platform::ConfinedDir> dir, std::string temp,
    std::string sidecar, std::string error) {
  // Decided before a job is queued, so a resumable error costs no pool work and leaves the files
  // alone.
  if (!is_terminal_receive_error(error)) co_return false;
  // The job owns its captures, and its share of dir keeps the directory handle alive while it
  // runs.
  auto remove = [dir = std::move(dir), temp = std::move(temp), sidecar = std::move(sidecar),
                 error = std::move(error)] {
    return cleanup_failed_file_receive(*dir, temp, sidecar, error);
  };
  (void)co_await run_blocking_job(pool, std::move(remove), "", "failed file receive clean-up");
  // True says that the error was terminal; it doesn't promise that the files could be deleted,
  // since the job's result is discarded.
  co_return true;
}

boost::asio::awaitable<bool> cleanup_failed_folder_receive_on(BlockingPool& pool,
                                                              std::filesystem::path staging,
                                                              std::string error) {
  // The text is classified here and again inside the job; both use the same function on the same
  // text, so they agree.
  if (!is_terminal_receive_error(error)) co_return false;
  auto remove = [staging = std::move(staging), error = std::move(error)] {
    return cleanup_failed_folder_receive(staging, error);
  };
  (void)co_await run_blocking_job(pool, std::move(remove), "", "failed folder receive clean-up");
  co_return true;
}

}  // namespace tarnbeck::objectstore
