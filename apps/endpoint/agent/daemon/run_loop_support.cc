#include "apps/endpoint/agent/daemon/run_loop_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/base/rfc3339.h"
#include "core/config/config_store.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent {

bool auth_failure_exit_due(std::uint32_t streak,
                           std::optional<std::chrono::steady_clock::time_point> first_failure,
                           std::chrono::steady_clock::time_point now, bool health_ok) {
  if (streak < kAuthFailureStreakThreshold || !first_failure || !health_ok) return false;
  if (now < *first_failure) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *first_failure);
  return age >= kAuthFailureMinAge;
}

ApiClients new_api_clients(const std::string& api_url, const std::string& token) {
  return ApiClients{cloud::with_token(cloud::new_api_client(api_url), token),
                    cloud::with_token(cloud::new_heartbeat_api_client(api_url), token)};
}

namespace {

std::optional<SyncTriggerReason> reason_of(const cloud::HeartbeatSyncPair& pair) {
  if (pair.sync_requested_at) {
    if (auto at = parse_rfc3339(*pair.sync_requested_at)) {
      if (pair.sync_request_generation && *pair.sync_request_generation != 0) {
        return SyncTriggerReason{SyncTriggerReason::Kind::kGeneration,
                                 *pair.sync_request_generation};
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
      if (ms >= 0) {
        return SyncTriggerReason{SyncTriggerReason::Kind::kRequestedAt,
                                 static_cast<std::uint64_t>(ms)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> pairs_needing_sync(const std::vector<cloud::HeartbeatSyncPair>& pairs,
                                            SyncTriggerMemory& memory) {
  std::set<std::string> listed;
  std::set<std::string> unscheduled;
  for (const auto& p : pairs) {
    listed.insert(p.id);
    if (!p.schedule_secs) unscheduled.insert(p.id);
  }
  std::erase_if(memory.reasons, [&](const auto& kv) { return !listed.contains(kv.first); });
  std::erase_if(memory.triggered_unscheduled,
                [&](const std::string& id) { return !unscheduled.contains(id); });

  std::vector<std::string> result;
  for (const auto& p : pairs) {
    auto reason = reason_of(p);
    if (!reason) {
      if (p.last_synced_at) {
        memory.reasons.erase(p.id);
        continue;
      }
      reason = SyncTriggerReason{SyncTriggerReason::Kind::kNeverSynced, 0};
    }
    bool trigger = false;
    auto it = memory.reasons.find(p.id);
    if (it == memory.reasons.end() || it->second.kind != reason->kind) {
      trigger = true;
    } else if (reason->kind != SyncTriggerReason::Kind::kNeverSynced) {
      trigger = it->second.value < reason->value;
    }
    if (trigger) {
      memory.reasons[p.id] = *reason;
      result.push_back(p.id);
    }
  }
  for (const auto& p : pairs) {
    if (p.schedule_secs) continue;
    if (memory.triggered_unscheduled.insert(p.id).second &&
        std::find(result.begin(), result.end(), p.id) == result.end()) {
      result.push_back(p.id);
    }
  }
  return result;
}

SplitAddresses split_multiaddresses(std::vector<std::string> texts) {
  SplitAddresses out;
  for (auto& text : texts) {
    if (auto addr = p2p::Multiaddr::parse(text)) {
      out.parsed.push_back(std::move(*addr));
    } else {
      out.rejected.push_back(std::move(text));
    }
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

Result<void> lock_config_dir_acl(const std::filesystem::path& dir, unsigned mode) {
  return platform::set_mode(dir, static_cast<mode_t>(mode));
}

namespace {

// A |type| entry that is not a link and belongs to this process's user.
bool owned_entry(const std::filesystem::path& path, std::filesystem::file_type type) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() != type) return false;
  auto owner = platform::owner_of(path);
  return owner && *owner == platform::effective_uid();
}

// Names the agent itself keeps in its configuration directory.
bool agent_file_name(const std::string& name) {
  static constexpr std::string_view kNames[] = {"config.toml",
                                                "config.toml.lock",
                                                "config.toml.tmp",
                                                "shares.toml",
                                                "shares.toml.lock",
                                                "shares.toml.tmp",
                                                "tarnbeck.pid",
                                                "sessions.json",
                                                "update-notice.json",
                                                "pending-update.json",
                                                "ui",
                                                "sync",
                                                "pending-p2p-transfers",
                                                "pending-r2-sealing-keys",
                                                "web-port",
                                                "setup-token",
                                                "setup-page.html"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool config_dir_is_agents(const std::filesystem::path& dir, const std::filesystem::path& file,
                          const std::filesystem::path& agent_dir) {
  namespace fs = std::filesystem;
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  if (!owned_entry(where, fs::file_type::directory)) return false;
  std::error_code ec;
  const fs::perms perms = fs::symlink_status(where, ec).permissions();
  if (ec || (perms & fs::perms::sticky_bit) != fs::perms::none) return false;
  if (same_directory(where, agent_dir)) return true;
  // Otherwise only a folder that holds nothing but the agent's files.
  const std::string own = file.filename().string();
  const std::string lock = config::config_lock_path(file).filename().string();
  const std::string temp = config::config_temp_path(file).filename().string();
  for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == own || name == lock || name == temp || agent_file_name(name)) continue;
    return false;
  }
  return !ec;
}

bool config_file_is_agents(const std::filesystem::path& file) {
  return owned_entry(file, std::filesystem::file_type::regular);
}

Result<void> lock_config_file_acl(const std::filesystem::path& file) {
  return platform::set_mode(file, 0600);
}

bool change_flush_due(std::chrono::steady_clock::time_point first,
                      std::chrono::steady_clock::time_point latest,
                      std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  if (now - latest >= milliseconds(500)) return true;
  return now - first >= std::chrono::seconds(30);
}

Error node_start_failure(const Error& error) {
  return Error(Errc::kUnavailable, fmt::format("Failed to start P2P node: {}", error.to_string()));
}

config::TransferTuning machine_transfer_tuning() { return config::detect_transfer_tuning(); }

std::string share_link_progress_text(std::uint64_t files_done, std::uint64_t files_total,
                                     std::uint64_t bytes_done, std::uint64_t bytes_total) {
  return fmt::format("\r  {}/{} files, {}/{} bytes", files_done, files_total, bytes_done,
                     bytes_total);
}

void print_share_link_progress(std::uint64_t files_done, std::uint64_t files_total,
                               std::uint64_t bytes_done, std::uint64_t bytes_total) {
  const std::string line =
      share_link_progress_text(files_done, files_total, bytes_done, bytes_total);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnbeck::agent
