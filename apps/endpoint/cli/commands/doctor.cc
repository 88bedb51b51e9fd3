/*
 * Builds a plain-text diagnosis of the installation by writing lines to a sink as each fact is
 * found. The report first covers the configuration and the installed components, then asks the
 * running agent over its pipe, and last compares the installed builds with the manifests the cloud
 * publishes. The builds read in the components part are kept for that comparison, so the order of
 * the parts matters. Helpers turn a missing file, a refused answer or a failed request into a line
 * or an empty value, so one problem does not stop the rest. The optional repair runs after the
 * report and works on the slot and state folders.
 */
#include "apps/endpoint/cli/commands/doctor.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/cli_locations.h"
#include "apps/endpoint/cli/config/startup_config.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/version.h"
#include "core/cloud/api_response.h"
#include "core/codec/codec.h"
#include "core/config/endpoint_config.h"
#include "core/config/machine_facts.h"
#include "core/config/web_port_file.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

using updater::Slot;

constexpr auto kStatusLimit = std::chrono::seconds(3);
constexpr auto kCloudLimit = std::chrono::seconds(5);

// Whether |text| begins, after JSON white space, with an object.
bool object_text(std::string_view text) {
  // Blank text yields npos, which has to be ruled out before the character is read.
  const std::size_t at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

// Pads on the right to 14 columns and does not cut: "b1" gains 12 spaces, while a longer build
// name is printed whole and pushes the rest of its line to the right.
std::string padded(std::string_view value) { return fmt::format("{:<14}", value); }

// An empty HOSTNAME counts as unset, so the system's own name is tried next, and "unknown" is the
// last resort.
std::string host_name(const config::EnvLookup& env) {
  if (auto v = config::env_text(env, "HOSTNAME"); v && !v->empty()) return *v;
  if (auto h = config::physical_hostname(); h && !h->empty()) return *h;
  return "unknown";
}

// The architecture is the one this binary was built for, chosen by the preprocessor, not one asked
// of the machine at run time.
std::string platform_text() {
#if defined(__x86_64__)
  return "linux x86_64";
#elif defined(__aarch64__)
  return "linux aarch64";
#else
  return "linux unknown";
#endif
}

std::string http_status(std::uint16_t status) { return cloud::status_with_standard_reason(status); }

// If no client can be made with the environment's CA file and the limit, one with default options
// is tried; the result is null when that fails too. The limit still holds for a default client
// because get_text sets it on each request.
std::shared_ptr<cloud::HttpClient> make_client(std::chrono::seconds limit) {
  cloud::HttpClientOptions options;
  options.request_timeout = limit;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  auto client = cloud::HttpClient::create(options);
  if (!client) client = cloud::HttpClient::create(cloud::HttpClientOptions{});
  return client ? std::move(*client) : nullptr;
}

// Blocks until the answer or the limit. A null client, a transport failure and a status outside
// 200 to 299 each become an error whose message cloud_line prints, so a 304 or 404 body is not
// parsed as a manifest.
Result<std::string> get_text(const std::shared_ptr<cloud::HttpClient>& client, std::string url,
                             std::chrono::seconds limit) {
  if (!client) return Error(Errc::kInternal, "no HTTP client");
  cloud::HttpRequest request;
  request.url = std::move(url);
  request.timeout = limit;
  cloud::HttpOutcome answer = send_blocking(client, std::move(request));
  if (!answer) return Error(Errc::kUnavailable, answer.error().to_string());
  if (answer->status < 200 || answer->status > 299) {
    return Error(Errc::kProtocol, "HTTP " + http_status(answer->status));
  }
  return std::move(answer->body);
}

// The "build" of a published manifest ("" when absent).
Result<std::string> cloud_build(const std::shared_ptr<cloud::HttpClient>& client, std::string url) {
  Result<std::string> body = get_text(client, std::move(url), kCloudLimit);
  if (!body) return std::move(body).error();
  return manifest_build(*body);
}

// Builds are compared for equality, with no notion of newer or older: an installed build that
// differs from the published one in any way reads as an available update. With no agent installed,
// |installed| is empty, so a named build gets the same mark.
void cloud_line(std::string_view label, const Result<std::string>& build,
                std::string_view installed, const TextSink& out) {
  if (!build) {
    out(fmt::format("{}(fetch failed: {})\n", label, build.error().message));
    return;
  }
  out(fmt::format("{}{}  {}\n", label, padded(*build),
                  *build == installed ? "\u2713 up to date" : "\u2191 update available"));
}

// One slot with a binary is enough to count as installed. The active slot comes from the slot
// root's own record, the standby is the other one, and a build that cannot be read is shown as
// "unknown" without dropping the line.
void slot_lines(const fs::path& root, const TextSink& out) {
  if (!updater::slot_has_binary(root, Slot::kA) && !updater::slot_has_binary(root, Slot::kB)) {
    out("agent active  (not installed)  run `tarnbeck agent install`\n");
    return;
  }
  const Slot active = updater::read_active_slot(root);
  const Slot standby = updater::other_slot(active);
  out(fmt::format("agent active  {}  {} ({})\n",
                  padded(updater::read_slot_build(root, active).value_or("unknown")),
                  updater::slot_text(active), updater::slot_binary_path(root, active).string()));
  if (updater::slot_has_binary(root, standby)) {
    out(fmt::format("agent standby {}  {} (available for rollback)\n",
                    padded(updater::read_slot_build(root, standby).value_or("unknown")),
                    updater::slot_text(standby)));
  } else {
    out(fmt::format("agent standby (none)         {} (no rollback available)\n",
                    updater::slot_text(standby)));
  }
}

std::string utc_text(WallTime t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction and the time of day from going negative for
  // times before 1970.
  const auto secs = floor<seconds>(t);
  const auto frac = duration_cast<nanoseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{secs - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (frac != 0) {
    // Nine digits keep the leading zeros of the fraction: 5 ms is 5000000 ns, printed as
    // "005000000" and shortened to "005", giving "00:00:01.005" for 1.005 s after midnight. The
    // loop ends because |frac| is not 0, so some digit is not '0'.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.ends_with('0')) digits.pop_back();
    text += "." + digits;
  }
  return text + " UTC";
}

void daemon_lines(const config::LocationContext& ctx, const TextSink& out) {
  // The ping separates an agent that is not running from one that runs but gives no usable status;
  // the two get different lines.
  if (!DaemonClient().ping_daemon()) {
    out("daemon        not running\n");
    return;
  }
  out("daemon        running\n");
  // The agent's own status comes over its pipe: the web port may be held by another program,
  // whose answer would say nothing of the agent.
  std::optional<std::string> lines;
  auto answer = DaemonClient().send_daemon_request(agent::pipe::GetStatusReq{}, kStatusLimit);
  if (answer) {
    if (const auto* status = std::get_if<agent::pipe::StatusResp>(&*answer)) {
      // The pipe delivers the bare snapshot, so it is wrapped in the "success"/"data" envelope
      // that status_lines expects, and the same strict reading applies to it.
      lines = status_lines(nlohmann::json{{"success", true}, {"data", status->snapshot}}.dump());
    }
  }
  // Reached for a failed or late request, for a reply of another kind, and for a snapshot that
  // status_lines refuses.
  if (!lines) {
    out("  (daemon socket ok but its status did not respond \u2014 maybe still booting?)\n");
    return;
  }
  out(*lines);
}

}  // namespace

// Shows the largest unit that fits and the smaller ones next to it, dropping the rest without
// rounding. For 90061 s: 90061 / 86400 = 1 day, the remaining 3661 s hold 1 hour, and 90061 % 3600
// = 61 s hold 1 minute, so "1d 1h 1m". From one hour up the seconds are not shown.
std::string format_uptime(std::uint64_t s) {
  if (s >= 86400) return fmt::format("{}d {}h {}m", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::optional<std::string> read_trimmed_file(const fs::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text) return std::nullopt;
  std::string_view t = config::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  // The trimmed view points into |text|, which ends with this function, so the result must be a
  // copy.
  return std::string(t);
}

bool file_content_unchanged(const fs::path& path, std::string_view text) {
  Result<std::string> now = platform::read_file(path);
  return now && config::trim_white_space(*now) == config::trim_white_space(text);
}

Result<std::string> manifest_build(std::string_view text) {
  // This check comes before the record reader because that reader also accepts the array form:
  // ["b7"] would otherwise pass as a manifest with build "b7". Empty or blank text is refused here
  // as well.
  if (!object_text(text)) return Error(Errc::kCorrupt, "expected a JSON object");
  Result<BuildManifest> manifest = codec::read<BuildManifest>(text);
  if (!manifest) return std::move(manifest).error();
  return std::move(manifest->build);
}

std::optional<std::string> status_lines(std::string_view body) {
  if (!object_text(body)) return std::nullopt;
  // The record reader also takes a list of values in member order; the agent's status is an
  // object and nothing else.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  // Text that does not parse gives a discarded value, which is not an object, so malformed JSON, a
  // missing "data", a null one and an array all end in the same empty result.
  const auto data_member = doc.is_object() ? doc.find("data") : doc.end();
  if (data_member == doc.end() || !data_member->is_object()) return std::nullopt;
  // The text is read a second time with the record reader, which refuses repeated members and
  // wrong types that the generic parse above lets through.
  Result<StatusResponse> answer = codec::read<StatusResponse>(body);
  if (!answer || !answer->data) return std::nullopt;
  const StatusData& d = *answer->data;
  std::string out = fmt::format("  build       {}\n", d.build);
  // Texts that may be absent arrive as empty strings and their lines are left out, while build,
  // uptime, platform and the counts are printed even when empty or 0. The cut to 12 characters
  // leaves a shorter commit whole.
  if (!d.commit.empty()) out += fmt::format("  commit      {}\n", d.commit.substr(0, 12));
  if (!d.commit_date.empty()) out += fmt::format("  built       {}\n", d.commit_date);
  out += fmt::format("  uptime      {}\n", format_uptime(d.uptime_secs));
  out += fmt::format("  platform    {}\n", d.platform);
  if (!d.endpoint_id.empty()) out += fmt::format("  endpoint id {}\n", d.endpoint_id);
  if (!d.peer_id.empty()) out += fmt::format("  peer id     {}...\n", d.peer_id.substr(0, 16));
  out += fmt::format("  signaling   {}\n", d.signaling_connected ? "connected" : "disconnected");
  out += fmt::format("  webrtc      {} open connection(s)\n", d.webrtc_connections);
  out += fmt::format("  transfers   {} active\n", d.active_transfers);
  out += fmt::format("  sync runs   {} active\n", d.active_sync_runs);
  out += d.ui_build ? fmt::format("  ui bundle   {}\n", *d.ui_build) : "  ui bundle   (fallback)\n";
  if (d.web_ui_error) out += fmt::format("  web ui      NOT SERVED: {}\n", *d.web_ui_error);
  // The notice depends on the pending flag alone; the fingerprint line is added when the agent
  // sent one.
  if (d.epk_pending) {
    out += "\n  \u26a0 TarnSignet: a NEW key is pending acceptance\n";
    if (d.epk_pending_fingerprint)
      out += fmt::format("      new key   {}\n", *d.epk_pending_fingerprint);
    out +=
        "      Your org reset TarnSignet. This endpoint keeps\n"
        "      working on the old key until you act:\n"
        "      Accept:  tarnbeck epk accept   (trust the new key)\n"
        "      Reset:   tarnbeck epk reset    (clear the pin, re-pin on connect)\n"
        "      Decline: tarnbeck epk decline  (leave the org / unpair)\n";
  }
  return out;
}

namespace {
void closing_lines(const TextSink& out) {
  out("\n  Restart the agent so the supervisor recovers from a clean state\n");
  out("  (restart the TarnBeck service, or reboot), then re-run `tarnbeck doctor`.\n");
}
}  // namespace

// The two repairs are independent: a failure to clear the markers is reported and the lock is
// still examined. Each way out prints the closing lines, so a new early return must do so too.
void doctor_fix(const fs::path& slots_root, const fs::path& state_dir, const TextSink& out) {
  if (Result<void> r = updater::clear_rejected_builds(slots_root); !r) {
    out(fmt::format("  \u2717 could not clear rejected markers: {}\n", r.error().message));
  } else {
    out(fmt::format("  \u2713 cleared rejected-build markers ({})\n",
                    updater::rejected_list_path(slots_root).string()));
  }
  const fs::path lock = supervisor_lock_path(state_dir);
  // The text read here is both the source of the pid and the content handed to the removal below,
  // so the file that is removed is the one that was judged.
  Result<std::string> text = platform::read_file(lock);
  if (!text) {
    out("  \u2022 no supervisor lock present\n");
    return closing_lines(out);
  }
  // Text that is no valid pid gives none and skips the liveness test, so such a lock goes on to
  // the removal like one whose process is gone.
  const std::optional<std::uint32_t> pid = parse_lock_pid(*text);
  if (pid && is_process_running(*pid)) {
    out(fmt::format("  \u2022 supervisor lock held by live pid {} \u2014 left in place\n", *pid));
    return closing_lines(out);
  }
  // Three results are told apart: an error, false when the lock was not removed because it is no
  // longer as it was read or is held, and true when it is gone.
  Result<bool> removed = remove_left_supervisor_lock(lock, *text);
  if (!removed) {
    out(fmt::format("  \u2717 could not remove {}lock {}: {}\n", pid ? "stale " : "", lock.string(),
                    removed.error().message));
  } else if (!*removed) {
    out("  \u2022 supervisor lock changed under us \u2014 left in place\n");
  } else if (pid) {
    out(fmt::format("  \u2713 removed stale supervisor lock (dead pid {})\n", *pid));
  } else {
    out(fmt::format("  \u2713 removed unparseable supervisor lock {}\n", lock.string()));
  }
  closing_lines(out);
}

void run_doctor(const config::LocationContext& ctx, std::string_view run_api_url, bool fix,
                const TextSink& out) {
  // A configuration that cannot be loaded is replaced by an empty one, so the components, daemon
  // and cloud parts are still reported.
  const Result<CliConfig> loaded = load_cli_config(ctx);
  const CliConfig config = loaded ? *loaded : CliConfig{};
  // The rule the commands of this run follow, so the report names the URL they use.
  const std::string configured = config_api_base_url(StartupConfig{config.api_url});

  out("\u2550\u2550\u2550 TarnBeck Endpoint Diagnostic \u2550\u2550\u2550\n\n");
  out(fmt::format("Host:         {} ({})\n", host_name(ctx.env), platform_text()));
  out(fmt::format("Config:       {}\n", config::config_path(ctx).string()));
  out(fmt::format("API URL:      {}\n", configured));
  if (run_api_url != configured) out(fmt::format("    (overridden this run: {})\n", run_api_url));
  // The name decides whether the endpoint counts as registered; an id without a name is not shown.
  if (!config.endpoint_name) {
    out("Endpoint:     (not registered)\n");
  } else if (config.endpoint_id) {
    out(fmt::format("Endpoint:     {} ({})\n", *config.endpoint_name, *config.endpoint_id));
  } else {
    out(fmt::format("Endpoint:     {}\n", *config.endpoint_name));
  }

  out("\n\u2500\u2500 Components \u2500\u2500\n");
  out(fmt::format("supervisor    {}  (this `tarnbeck` binary)\n", padded(build_id())));
  out(fmt::format("              commit {}\n", source_commit().substr(0, 12)));
  out(fmt::format("              built  {}\n", source_commit_date()));
  Result<fs::path> slots_root = updater::update_slots_dir(ctx);
  // Stays empty unless a slot holds a binary, and is used again in the cloud part, where an empty
  // value cannot equal a named published build.
  std::string installed_agent;
  if (slots_root) {
    slot_lines(*slots_root, out);
    if (updater::slot_has_binary(*slots_root, Slot::kA) ||
        updater::slot_has_binary(*slots_root, Slot::kB)) {
      installed_agent =
          updater::read_slot_build(*slots_root, updater::read_active_slot(*slots_root))
              .value_or("");
    }
    for (const updater::RejectedEntry& e : updater::load_rejected_builds(*slots_root)) {
      out(fmt::format("              \u26a0 build {} blacklisted ({}, {}) until {}\n",
                      e.labeled_sha, updater::reject_reason_log_name(e.reason),
                      e.sha256 ? "sha256" : "label-only", utc_text(e.expires_at)));
    }
  } else {
    out(fmt::format("agent active  (unknown: {})\n", slots_root.error().message));
  }
  // The bundle the supervisor installs and the agent serves.
  Result<fs::path> state = state_dir(ctx);
  Result<fs::path> bundle_dir = ui_dir(ctx);
  const fs::path bundle = bundle_dir ? *bundle_dir : fs::path("ui");
  // A missing, unreadable or blank ".build" reads as not cached, even if other files of the bundle
  // are in the folder.
  const std::optional<std::string> ui_build = read_trimmed_file(bundle / ".build");
  if (ui_build) {
    out(fmt::format("ui bundle     {}  {}\n", padded(*ui_build), bundle.string()));
  } else {
    out(fmt::format("ui bundle     (not cached)   {}\n", bundle.string()));
  }

  out("\n\u2500\u2500 Running Daemon \u2500\u2500\n");
  daemon_lines(ctx, out);

  out("\n\u2500\u2500 Cloud \u2500\u2500\n");
  // The address is derived from the URL of this run, not from the configured one, so an override
  // also decides which cloud the builds are compared with.
  const std::string app = web_app_base_url(run_api_url);
  const auto client = make_client(kCloudLimit);
  cloud_line("latest agent   ", cloud_build(client, app + "/_agent/binaries.json"), installed_agent,
             out);
  cloud_line("latest ui      ", cloud_build(client, app + "/_agent/manifest.json"),
             ui_build.value_or(""), out);
  out("\n");

  // Repairs come last, so the lines above describe the machine as it was before them, including
  // rejected builds that are cleared here.
  if (fix) {
    out("\u2500\u2500 Repair (--fix) \u2500\u2500\n");
    // Both folders must be known before anything is changed; if neither is, the slot error is the
    // one shown.
    if (slots_root && state) {
      doctor_fix(*slots_root, *state, out);
    } else {
      out(fmt::format("  \u2717 {}\n",
                      slots_root ? state.error().message : slots_root.error().message));
    }
    out("\n");
  }
}

}  // namespace tarnbeck::cli
