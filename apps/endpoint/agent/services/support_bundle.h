// OVERVIEW: the support-log bundle: a gzip-compressed tar archive holding "meta.json" and the
// tail of every log file found ("supervisor.log" and "tarnbeck.log" beside the log anchor, then
// the fixed system paths), each with secrets masked and private-key lines removed.
//
// Synchronous and blocking (file reading, regular expressions, compression): run it on the
// blocking pool. Reads files only; keeps no state between calls except the compiled redaction
// rules, built once per process and shared read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::agent::services {

inline constexpr char kSupportLogsTarget[] = "tarnbeck_agent::support_logs";
inline constexpr std::string_view kTruncatedMarker = "[... earlier log truncated ...]\n";
// Stands in for a log line too long for the redaction rules to check.
inline constexpr std::string_view kWithheldLine = "[... line withheld: too long to redact ...]";

// Budget of log text over all files of one bundle (20 MiB).
inline constexpr std::uint64_t kMaxLogTextBytes = 20971520;
// Largest compressed bundle accepted (25 MiB).
inline constexpr std::uint64_t kMaxBundleBytes = 26214400;

// The caps are settable so tests can reach them with small inputs.
struct SupportBundleOptions {
  std::uint64_t max_log_text_bytes = kMaxLogTextBytes;
  std::uint64_t max_bundle_bytes = kMaxBundleBytes;
  // The candidates after the two files beside the anchor.
  std::vector<std::filesystem::path> fixed_logs = {"/var/log/tarnbeck.log",
                                                   "/var/packages/TarnBeck/home/tarnbeck.log"};
};

// Applies the redaction rules in order (each replaces all of its matches), then removes every
// line holding "PRIVATE KEY" when there is one (lines are then joined with "\n", carriage
// returns before line feeds dropped, no final line feed). Text without a match stays byte for
// byte. A line the rules cannot check (the matcher gives up on a very long value) is replaced by
// kWithheldLine.
std::string redact_log_text(std::string_view text);

// The "meta.json" text: compact, members in byte order of their names.
std::string support_bundle_meta(std::string_view endpoint_id, std::uint64_t collected_at_unix);

// One archive entry.
struct BundleEntry {
  std::string name;
  std::string contents;
};

// The entries of a bundle (meta.json first), before archiving. Unreadable log files are skipped
// (a warning unless they vanished).
std::vector<BundleEntry> collect_bundle_entries(std::string_view endpoint_id,
                                                const std::filesystem::path& log_anchor,
                                                const SupportBundleOptions& options = {});

// A GNU tar archive of |entries| (mode 0644, mtime 0), gzip-compressed at level 6.
// Errors: kInternal with the archive library's text.
Result<std::string> write_tar_gz(const std::vector<BundleEntry>& entries);

// The whole bundle. Errors: the archive's, and "bundle {} exceeds cap {}".
Result<std::string> collect_support_bundle(std::string_view endpoint_id,
                                           const std::filesystem::path& log_anchor,
                                           const SupportBundleOptions& options = {});

}  // namespace tarnbeck::agent::services
