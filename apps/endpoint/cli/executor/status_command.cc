#include "apps/endpoint/cli/executor/status_command.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/updater/slots.h"

namespace tarnbeck::cli {

namespace {

constexpr char kDash[] = "\xE2\x80\x94";  // em dash

std::string text_or(const nlohmann::json& object, const char* name, std::string_view fallback) {
  const auto* v = member(object, name);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

bool flag_of(const nlohmann::json& object, const char* name) {
  const auto* v = member(object, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A JSON integer without fraction or exponent, 0 up to 2^64-1.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string status_report(const nlohmann::json& s) {
  std::string out;
  out +=
      fmt::format("API: {}\n", replace_all(text_or(s, "cloudAppUrl", kDash), "://app", "://api"));
  out += fmt::format("Daemon build: {}\n", text_or(s, "build", kDash));
  out += fmt::format("Endpoint id:  {}\n", text_or(s, "endpoint_id", kDash));
  out += fmt::format("Peer id:      {}\n", text_or(s, "peer_id", kDash));
  out += fmt::format("Logged in:    {} | Authenticated session: {}\n", flag_of(s, "logged_in"),
                     flag_of(s, "authenticated"));
  out += fmt::format("Signaling:    {}\n",
                     flag_of(s, "signaling_connected") ? "connected" : "disconnected");
  out += fmt::format("Active transfers: {}\n", count_of(s, "active_transfers").value_or(0));
  out += fmt::format("Active sync runs: {}\n", count_of(s, "active_sync_runs").value_or(0));
  if (const auto* web = member(s, "web_ui_error"); web != nullptr && web->is_string()) {
    out += fmt::format("Web UI:       not served: {}\n", web->get<std::string>());
  }
  const auto* c = member(s, "connectivity");
  if (c != nullptr && c->is_object()) {
    const auto ago = count_of(*c, "last_success_secs_ago");
    out +=
        fmt::format("Cloud heartbeat: {} (next attempt in {}s, last success {})\n",
                    text_or(*c, "state", "unknown"), count_of(*c, "next_retry_in_secs").value_or(0),
                    ago ? fmt::format("{}s ago", *ago) : std::string("never"));
  }
  return out;
}

Result<void> show_daemon_status(const DaemonClient& client, std::string_view format,
                                std::string_view version, const TextSink& out,
                                const TextSink& err) {
  err(fmt::format("tarnbeck v{}\n", version));
  if (!client.ping_daemon()) {
    err("Agent daemon: not running\nRun `tarnbeck run` to start the supervisor.\n");
    return ok();
  }
  auto answer = client.send_daemon_request(agent::pipe::GetStatusReq{}, std::chrono::seconds(10));
  std::string failure;
  const nlohmann::json* snapshot = nullptr;
  if (!answer) {
    failure = answer.error().message;
  } else if (auto* status = std::get_if<agent::pipe::StatusResp>(&*answer)) {
    snapshot = &status->snapshot;
  } else if (auto* e = std::get_if<agent::pipe::ErrorResp>(&*answer)) {
    failure = "daemon: " + e->message;
  } else {
    failure =
        "Unexpected daemon response to GetStatus: " + agent::pipe::debug_daemon_response(*answer);
  }
  if (snapshot == nullptr) {
    err(fmt::format("Agent daemon: running but status query failed ({})\n", failure));
    return ok();
  }
  if (format == "json") {
    std::string text;
    try {
      text = snapshot->dump(2);
    } catch (const nlohmann::json::exception& e) {
      return Error(Errc::kCorrupt, e.what());
    }
    out(text + "\n");
    return ok();
  }
  err(status_report(*snapshot));
  return ok();
}

Result<void> ensure_agent_running(const DaemonClient& client,
                                  const std::filesystem::path& slots_root) {
  if (client.ping_daemon()) return ok();
  if (updater::slot_has_binary(slots_root, updater::Slot::kA) ||
      updater::slot_has_binary(slots_root, updater::Slot::kB)) {
    return Error(Errc::kUnavailable, kAgentNotRunning);
  }
  return Error(Errc::kUnavailable, kAgentNotInstalled);
}

}  // namespace tarnbeck::cli
