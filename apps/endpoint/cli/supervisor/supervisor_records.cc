#include "apps/endpoint/cli/supervisor/supervisor_records.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/files.h"

namespace tarnbeck::cli {

std::uint64_t busy_count(const AgentStatusData& data) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (data.active_transfers > max - data.active_sync_runs) return max;
  return data.active_transfers + data.active_sync_runs;
}

Result<AgentStatusAnswer> read_agent_status_answer(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(Errc::kCorrupt, "status answer: not a JSON object");
  }
  if (const auto data = doc.find("data");
      data != doc.end() && !data->is_object() && !data->is_null()) {
    return Error(Errc::kCorrupt, "status data: not a JSON object");
  }
  return codec::read<AgentStatusAnswer>(text);
}

Result<AgentStatusData> read_agent_status_data(const nlohmann::json& value) {
  if (!value.is_object()) return Error(Errc::kCorrupt, "status data: not a JSON object");
  return codec::read_json_value<AgentStatusData>(value);
}

std::string utc_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  // Civil date from a day count (March-based years, eras of 146097 days).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, (secs / 60) % 60,
                     secs % 60);
}

namespace {
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string utc_timestamp_now() { return utc_timestamp(now_seconds()); }

std::string utc_timestamp_after(std::uint64_t seconds) {
  return utc_timestamp(seconds_after(now_seconds(), seconds));
}

std::int64_t seconds_after(std::int64_t unix_seconds, std::uint64_t seconds) {
  const std::int64_t from = std::max<std::int64_t>(unix_seconds, 0);
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // Stops at the last representable second instead of wrapping into the past.
  if (seconds > static_cast<std::uint64_t>(kLast - from)) return kLast;
  return from + static_cast<std::int64_t>(seconds);
}

std::filesystem::path pending_update_path(const std::filesystem::path& state_dir) {
  return state_dir / "pending-update.json";
}

std::filesystem::path apply_marker_path(const std::filesystem::path& state_dir) {
  return state_dir / "apply-requested";
}

void clear_update_markers(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::remove(pending_update_path(state_dir), ec);
  std::filesystem::remove(apply_marker_path(state_dir), ec);
}

Result<void> write_pending_update(const std::filesystem::path& path,
                                  const PendingAgentUpdate& record) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return io_error("create " + path.parent_path().string(), ec);
  }
  return platform::write_file_atomically(path, codec::write(record));
}

}  // namespace tarnbeck::cli
