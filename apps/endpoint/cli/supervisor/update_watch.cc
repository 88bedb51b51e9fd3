#include "apps/endpoint/cli/supervisor/update_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/supervisor_ui.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/updater/agent_archive.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using updater::Slot;

namespace {

constexpr char kAgentLog[] = "tarnbeck::agent";
constexpr auto kStatusPeriod = Seconds(30);
constexpr auto kCheckPeriod = Seconds(1800);
constexpr auto kNeverHealthyGrace = Seconds(180);
constexpr std::uint32_t kStallProbes = 3;
constexpr auto kMaxIdleWait = Seconds(86400);
constexpr auto kWaitLogSpacing = Seconds(300);
constexpr auto kDrainLimit = milliseconds(5000);
constexpr auto kDrainPause = milliseconds(500);
constexpr auto kUpdateWatchPoll = milliseconds(200);
constexpr auto kPipeStatusLimit = Seconds(10);

boost::asio::awaitable<void> exchange(std::shared_ptr<cloud::HttpClient> client,
                                      cloud::HttpRequest request,
                                      std::optional<cloud::HttpOutcome>* out) {
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  *out = std::move(outcome);
}

cloud::HttpOutcome send_blocking(cloud::HttpClient& client, cloud::HttpRequest request) {
  std::optional<cloud::HttpOutcome> outcome;
  boost::asio::io_context io;
  spawn_detached(io.get_executor(),
                 exchange(client.shared_from_this(), std::move(request), &outcome),
                 "supervisor request");
  io.run();
  if (!outcome) {
    cloud::HttpError error;
    error.message = "the request did not complete";
    return std::unexpected(std::move(error));
  }
  return std::move(*outcome);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void write_stderr_update_watch(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

UpdateCheckTask::UpdateCheckTask(Job job) : state_(std::make_shared<State>()) {
  std::thread([state = state_, job = std::move(job)] {
    // A fault inside the check ends only the check: it is handed back like any result, so that
    // the supervisor logs it and goes on watching the agent.
    Done done{Error(Errc::kInternal, "the update check did not finish"), true};
    try {
      done = Done{job(&state->gate), false};
    } catch (const std::exception& e) {
      done.result = Error(Errc::kInternal, e.what());
    } catch (...) {
      done.result = Error(Errc::kInternal, "unknown exception");
    }
    std::lock_guard lock(state->mu);
    state->done = std::move(done);
  }).detach();
}

UpdateCheckTask::~UpdateCheckTask() { state_->gate.close(); }

std::optional<UpdateCheckTask::Done> UpdateCheckTask::take() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->done, std::nullopt);
}

Result<UpdateCheckResult> check_for_agent_update(const AgentSlots& slots, WriteGate* gate) {
  const auto abandoned = [] { return Error(Errc::kCancelled, "agent update check abandoned"); };
  auto manifest = fetch_agent_manifest(slots);
  if (!manifest) return std::move(manifest).error();
  if (gate != nullptr && gate->closed()) return abandoned();
  const std::string& build = manifest->build;
  if (updater::is_legacy_rejected(slots.root, build)) {
    EP_LOG_DEBUG(kSupervisorLog,
                 "[supervisor] Skipping legacy-rejected label {} (run `tarnbeck agent "
                 "clear-rejected` to retry)",
                 build);
    return UpdateCheckResult(Skipped{});
  }
  const std::string current =
      updater::read_slot_build(slots.root, updater::read_active_slot(slots.root)).value_or("");
  if (build == current) return UpdateCheckResult(UpToDate{build});
  const auto keys = updater::agent_platform_keys();
  auto entry = updater::select_agent_build(*manifest, keys);
  if (!entry) {
    std::string tried;
    for (const auto& k : keys) tried += (tried.empty() ? "" : ", ") + k;
    return Error(Errc::kNotFound, fmt::format("No build for {}", tried));
  }
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Downloading agent {} (current: {})...", build, current);
  const Slot target = updater::other_slot(updater::read_active_slot(slots.root));
  auto address = updater::resolve_binary_url(slots.download_base, entry->url);
  if (!address) return std::move(address).error();
  write_stderr_update_watch(
      fmt::format("Downloading agent {} ({} bytes) from {}...\n", build, entry->size, *address));
  auto file = download_agent_binary(slots, *address, *entry, build, target, gate);
  if (!file) return std::move(file).error();
  write_stderr_update_watch("SHA-256 verified.\n");
  bool skipped = false;
  bool was_abandoned = false;
  Result<void> unpacked = ok();
  auto program = updater::extract_agent_from_archive(*file);
  if (program) {
    if (updater::is_build_rejected(slots.root, *program)) {
      EP_LOG_WARN(kAgentLog,
                  "[agent] Skipping install of {}: binary content (sha256={}) matches a rejected "
                  "entry",
                  build, updater::sha256_hex(*program));
      skipped = true;
    } else {
      // The whole unpacking under one pass: once begun it runs to its end.
      std::unique_lock<std::mutex> pass;
      if (gate != nullptr && !(pass = gate->pass())) {
        was_abandoned = true;
      } else {
        unpacked = updater::unpack_agent_bundle(slots.root, target, *program, *file, build);
      }
    }
  }
  remove_quietly(*file);
  if (was_abandoned) return abandoned();
  if (!program) return std::move(program).error();
  if (!unpacked) return std::move(unpacked).error();
  if (skipped) {
    EP_LOG_DEBUG(kSupervisorLog,
                 "[supervisor] Build {} downloaded but skipped (rejected by content hash)", build);
    return UpdateCheckResult(Skipped{});
  }
  write_stderr_update_watch(fmt::format("Agent {} installed to {} (not yet activated).\n", build,
                                        updater::slot_binary_path(slots.root, target).string()));
  return UpdateCheckResult(Staged{build, target});
}

namespace {

// The answer of GET |status_url|, and whether a listener took the connection (anything but a
// refused connect: a held listener answers 503 or lets the request time out).
struct HttpProbe {
  std::optional<AgentStatusData> data;
  bool listener_reached = false;
};

HttpProbe http_status_probe(cloud::HttpClient& client, const std::string& status_url) {
  cloud::HttpRequest request;
  request.url = status_url;
  cloud::HttpOutcome answer = send_blocking(client, std::move(request));
  HttpProbe out;
  if (!answer) {
    out.listener_reached = answer.error().os_error != ECONNREFUSED;
    return out;
  }
  out.listener_reached = true;
  if (answer->status < 200 || answer->status > 299) return out;
  auto record = read_agent_status_answer(answer->body);
  if (record && record->data) out.data = std::move(record->data);
  return out;
}

}  // namespace

AgentProbe fetch_agent_status(const DaemonClient& pipe, cloud::HttpClient& client,
                              const std::string& status_url) {
  AgentProbe out;
  Result<DaemonResponse> answer =
      pipe.send_daemon_request(agent::pipe::GetStatusReq{}, kPipeStatusLimit);
  if (answer) {
    if (const auto* status = std::get_if<agent::pipe::StatusResp>(&*answer)) {
      auto data = read_agent_status_data(status->snapshot);
      if (data) out.data = std::move(*data);
    }
    return out;
  }
  // Nothing listens on the pipe: an agent that serves none (its pipe could not start) or is not
  // up.
  const std::error_code cause = answer.error().cause;
  const bool no_pipe =
      answer.error().code == Errc::kUnavailable &&
      (cause == std::errc::no_such_file_or_directory || cause == std::errc::connection_refused);
  if (!no_pipe) return out;
  HttpProbe http = http_status_probe(client, status_url);
  out.data = std::move(http.data);
  out.http_only = !out.data && http.listener_reached;
  return out;
}

Result<std::uint64_t> request_agent_drain(const DaemonClient& pipe) {
  Result<DaemonResponse> answer =
      pipe.send_daemon_request(agent::pipe::PrepareShutdownReq{},
                               std::chrono::duration_cast<std::chrono::seconds>(kDrainLimit));
  if (!answer) {
    return Error(Errc::kUnavailable,
                 fmt::format("prepare-shutdown: send failed: {}", answer.error().message));
  }
  if (const auto* draining = std::get_if<agent::pipe::DrainingResp>(&*answer)) {
    return draining->active_transfers;
  }
  return Error(Errc::kProtocol, fmt::format("prepare-shutdown: unexpected answer {}",
                                            agent::pipe::debug_daemon_response(*answer)));
}

bool take_tick(SupervisorClock::time_point& next, SupervisorClock::duration period,
               SupervisorClock::time_point now) {
  if (now < next) return false;
  next += period;
  return true;
}

WatchOutcome run_update_task(WatchContext& w) {
  const SupervisorClock& clock = *w.clock;
  using TimePoint = SupervisorClock::time_point;
  const auto now = [&clock] { return clock.now(); };
  TimePoint next_status = now() + kStatusPeriod;
  TimePoint next_check = now() + kCheckPeriod;
  const TimePoint watch_start = now();
  bool was_healthy = false;
  std::uint32_t failed_probes = 0;
  bool http_only_failures = true;  // every counted failure since the last answer was HTTP-only
  std::uint64_t busy = 0;
  std::optional<std::string> last_hint;
  std::optional<std::string> last_stale_hint;
  bool check_due = false;
  std::optional<UpdateCheckTask> check_task;
  struct StagedUpdate {
    std::string build;
    Slot slot;
    TimePoint staged_at;
  };
  std::optional<StagedUpdate> staged;
  std::optional<TimePoint> last_wait_log;
  bool forced = false;
  const fs::path pending = pending_update_path(w.state_dir);
  const fs::path apply_marker = apply_marker_path(w.state_dir);

  auto stop_agent_now = [&] {
    check_task.reset();
    stop_daemon_gracefully(*w.child, *w.stops, clock, *w.pipe);
  };

  for (;;) {
    // The agent ended.
    auto state = w.child->try_wait();
    if (!state || *state) {
      check_task.reset();
      remove_quietly(pending);
      WatchOutcome out;
      out.kind = WatchOutcome::Kind::kExited;
      out.exit_code = state ? **state : -1;
      return out;
    }
    // A stop request (this wait is also the watch's pause between looks).
    const auto next_tick = std::min(next_status, next_check);
    auto until_tick = std::chrono::duration_cast<milliseconds>(next_tick - now());
    auto real_wait =
        std::chrono::duration_cast<milliseconds>(clock.real(std::max(until_tick, milliseconds(0))));
    real_wait = std::clamp(real_wait, milliseconds(1), kUpdateWatchPoll);
    if (auto r = w.stops->wait(real_wait)) {
      check_task.reset();
      remove_quietly(pending);
      WatchOutcome out;
      out.kind = WatchOutcome::Kind::kStopRequested;
      out.request = *r;
      return out;
    }
    // The check finished.
    if (check_task) {
      if (auto done = check_task->take()) {
        check_task.reset();
        if (done->faulted) {
          EP_LOG_WARN(kSupervisorLog, "[supervisor] Agent update check task failed: {}",
                      done->result.error().message);
        } else if (!done->result) {
          EP_LOG_WARN(kSupervisorLog,
                      "[supervisor] Agent update check failed (manifest unreachable or "
                      "invalid): {}",
                      outer_message(done->result.error()));
        } else if (auto* up = std::get_if<UpToDate>(&*done->result)) {
          if (last_hint && *last_hint != up->build && last_stale_hint != last_hint) {
            EP_LOG_WARN(kSupervisorLog,
                        "[supervisor] Cloud hints update {} but the manifest serves {} \u2014 "
                        "already running it. The cloud hint (LATEST_AGENT_BUILD) is stale, "
                        "typically a manifest flip without a cloud deploy; sync it with "
                        "scripts/sync-latest-agent-build. This endpoint is up to date.",
                        *last_hint, up->build);
            last_stale_hint = last_hint;
          }
        } else if (auto* st = std::get_if<Staged>(&*done->result)) {
          EP_LOG_INFO(kSupervisorLog, "[supervisor] Agent {} downloaded to {}. Waiting for idle...",
                      st->build, updater::slot_text(st->slot));
          const TimePoint staged_at = now();
          PendingAgentUpdate record{st->build, utc_timestamp_now(),
                                    utc_timestamp_after(kMaxIdleWait.count())};
          Result<void> written = ok();
          {
            // Written under the slot root's lock, like the slot files it describes.
            auto lock = updater::lock_slot_root(w.slots.root);
            written = write_pending_update(pending, record);
          }
          if (!written) {
            EP_LOG_WARN(kSupervisorLog, "[supervisor] Failed to write pending-update.json: {}",
                        written.error().to_string());
          }
          staged = StagedUpdate{st->build, st->slot, staged_at};
          last_wait_log.reset();
        }
        // A development tree's interface may have been rebuilt since the last look.
        if (!staged) {
          if (!w.ui_dir.empty()) refresh_dev_ui_bundle(w.ui_dir);
        }
      }
    }
    // Check timer.
    if (take_tick(next_check, kCheckPeriod, now())) check_due = true;
    // Status timer.
    if (take_tick(next_status, kStatusPeriod, now())) {
      AgentProbe probe = fetch_agent_status(*w.pipe, *w.status_client, w.status_url);
      auto& data = probe.data;
      if (!data) {
        const bool in_grace = !was_healthy && now() - watch_start < kNeverHealthyGrace;
        if (!in_grace && busy == 0) {
          ++failed_probes;
          http_only_failures = http_only_failures && probe.http_only;
          if (failed_probes >= kStallProbes) {
            EP_LOG_WARN(kSupervisorLog,
                        "[supervisor] Daemon unresponsive on /api/status for {} consecutive "
                        "polls (~{}s); treating as a stall.",
                        failed_probes, failed_probes * kStatusPeriod.count());
            stop_agent_now();
            remove_quietly(pending);
            WatchOutcome out;
            out.kind = WatchOutcome::Kind::kStalled;
            out.was_healthy = was_healthy;
            out.http_only = http_only_failures;
            return out;
          }
        }
      } else {
        was_healthy = true;
        failed_probes = 0;
        http_only_failures = true;
        busy = busy_count(*data);
        if (data->update_hint && data->update_hint != last_hint) {
          EP_LOG_INFO(kSupervisorLog, "[supervisor] Update hint: {}", *data->update_hint);
          last_hint = data->update_hint;
          check_due = true;
        }
        if (staged) {
          const auto elapsed =
              std::chrono::duration_cast<Seconds>(now() - staged->staged_at).count();
          bool go = false;
          std::error_code ec;
          if (fs::exists(fs::symlink_status(apply_marker, ec))) {
            forced = true;
            remove_quietly(apply_marker);
            EP_LOG_INFO(kSupervisorLog,
                        "[supervisor] User requested apply-now; restarting onto staged build {} "
                        "(draining {} active transfer(s)).",
                        staged->build, busy);
            go = true;
          } else {
            forced = elapsed >= kMaxIdleWait.count();
            if (!forced && busy != 0) {
              if (!last_wait_log || now() - *last_wait_log > kWaitLogSpacing) {
                EP_LOG_INFO(kSupervisorLog,
                            "[supervisor] Update {} ready, waiting for {} active transfer(s) to "
                            "finish ({}s until force)",
                            staged->build, busy, kMaxIdleWait.count() - elapsed);
                last_wait_log = now();
              }
            } else {
              if (forced) {
                EP_LOG_WARN(kSupervisorLog,
                            "[supervisor] Idle wait exceeded {}s ({} active); forcing update. "
                            "In-flight transfers will be aborted by the daemon's drain path.",
                            kMaxIdleWait.count(), busy);
              }
              go = true;
            }
          }
          if (go) {
            bool stop = true;
            auto drained = request_agent_drain(*w.pipe);
            if (!drained) {
              EP_LOG_WARN(kSupervisorLog,
                          "[supervisor] prepare-shutdown failed ({}); proceeding with SIGTERM "
                          "anyway",
                          drained.error().message);
            } else {
              std::this_thread::sleep_for(clock.real(kDrainPause));
              auto again = fetch_agent_status(*w.pipe, *w.status_client, w.status_url).data;
              const std::uint64_t m = again ? busy_count(*again) : *drained;
              if (m != 0 && !forced) {
                EP_LOG_INFO(kSupervisorLog,
                            "[supervisor] Drain race: {} transfer(s) started; staying in drain "
                            "until idle",
                            m);
                stop = false;
              }
            }
            if (stop) {
              EP_LOG_INFO(kSupervisorLog, "[supervisor] Stopping daemon for update {}...",
                          staged->build);
              stop_agent_now();
              WatchOutcome out;
              out.kind = WatchOutcome::Kind::kUpdateReady;
              out.build = staged->build;
              out.slot = staged->slot;
              return out;
            }
            continue;
          }
        }
      }
    }
    // Start a check when one is due.
    if (check_due && !staged && !check_task) {
      check_due = false;
      check_task.emplace(
          [slots = w.slots](WriteGate* gate) { return check_for_agent_update(slots, gate); });
    }
  }
}

}  // namespace tarnbeck::cli
