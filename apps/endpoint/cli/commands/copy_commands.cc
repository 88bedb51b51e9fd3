#include "apps/endpoint/cli/commands/copy_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "apps/endpoint/cli/commands/bwlimit.h"
#include "apps/endpoint/cli/commands/command_values.h"
#include "apps/endpoint/cli/commands/file_commands.h"
#include "apps/endpoint/cli/commands/progress_line.h"
#include "apps/endpoint/cli/commands/prompts.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/config_views.h"
#include "apps/endpoint/cli/config/remote_paths.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/config/locations.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kArrow[] = "\xE2\x86\x92";

struct ViaChoice {
  const char* mode;
  const char* dry_label;
  const char* label;
};

ViaChoice via_choice(std::string_view via) {
  if (via == "tunnel") return {"tunnel", "Tunnel", "TarnBeck Tunnel (P2P)"};
  if (via == "shuttle") return {"shuttle", "Shuttle", "TarnBeck Shuttle"};
  return {"auto", "Automatic (Tunnel, falling back to Shuttle)",
          "TarnBeck Automatic (Tunnel, falling back to Shuttle)"};
}

double number_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProgressSignature {
  std::optional<std::string> status;
  std::uint64_t completed = 0, total = 0, bytes = 0;
  bool operator==(const ProgressSignature&) const = default;
};

// True when |slot| changed (or held nothing).
bool note_progress(std::optional<ProgressSignature>& slot, std::string_view status, std::uint64_t c,
                   std::uint64_t t, std::uint64_t b) {
  ProgressSignature next{status.empty() ? std::nullopt : std::optional<std::string>(status), c, t,
                         b};
  const bool changed = !slot || !(*slot == next);
  slot = next;
  return changed;
}

struct ProgressMarks {
  std::uint64_t completed = 0, total = 0, bytes = 0;
  void raise_progress_marks(std::uint64_t c, std::uint64_t t, std::uint64_t b) {
    completed = std::max(completed, c);
    total = std::max(total, t);
    bytes = std::max(bytes, b);
  }
};

std::string transfer_path(std::string_view id) { return "/api/transfers/" + percent_encode(id); }

std::optional<nlohmann::json> fetch_record(const CommandContext& ctx, const std::string& id) {
  auto answer = call_api(ctx.cloud, "GET", transfer_path(id), std::nullopt);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  return data_of(answer->body);
}

void wait_for_final_metadata(const CommandContext& ctx, ProgressLine& line, const std::string& id,
                             std::uint64_t bytes, double elapsed) {
  std::optional<nlohmann::json> latest;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto record = fetch_record(ctx, id);
    if (!record) continue;
    latest = record;
    const auto size = count_of(*record, "fileSize");
    const bool folder = record->is_object() && record->value("isFolder", nlohmann::json()) == true;
    if (count_of(*record, "transferDurationMs")) break;
    if (!folder && size && *size >= 1 && *size <= 4 * 1024 * 1024) break;
    // A record that names no size and no chunks (absent counts as 0) will not name them later.
    if (size.value_or(0) == 0 && count_of(*record, "totalChunks").value_or(0) == 0 &&
        attempt >= 3) {
      break;
    }
  }
  line.finish(transfer_summary(latest, bytes, elapsed));
}

}  // namespace

namespace {

std::string remote_text(const RemotePath& side) {
  if (side.path.empty()) return fmt::format("{}:{}", side.endpoint, side.share);
  return fmt::format("{}:{}/{}", side.endpoint, side.share, side.path);
}

}  // namespace

std::string offline_endpoint_note(const std::vector<RemotePath>& others) {
  std::string names;
  std::string checks;
  for (const RemotePath& side : others) {
    if (!names.empty()) {
      names += " or ";
      checks += " and ";
    }
    names += side.endpoint;
    checks += fmt::format("`tarnbeck ls {}:{}`", side.endpoint, side.share);
  }
  if (others.empty()) {
    names = "The other endpoint";
    checks = "`tarnbeck ls <endpoint>:<share>`";
  }
  const bool several = others.size() > 1;
  return fmt::format(
      "{} did not answer and may be offline: {} {} (\"Endpoint is offline\"), as does `tarnbeck "
      "status` on {}.\n",
      names, checks, several ? "tell" : "tells", several ? "their machines" : "its machine");
}

std::optional<std::string> unanswered_endpoint_note(std::string_view reason,
                                                    const std::vector<RemotePath>& others) {
  const bool unanswered =
      reason.ends_with("candidate_exchange_timeout)") || reason.ends_with("(connection_timeout)");
  if (!unanswered) return std::nullopt;
  return offline_endpoint_note(others);
}

std::optional<std::string> copy_failure_note(std::string_view reason, const CopySides& sides) {
  if (auto note = unanswered_endpoint_note(reason, sides.others)) return note;
  if (!sides.destination) return std::nullopt;
  const RemotePath& to = *sides.destination;
  if (reason.find("[disk_full] insufficient disk space for") != std::string_view::npos) {
    return fmt::format(
        "{} keeps 256 MiB of its disk free beyond what it receives, and counts them in what it "
        "needs: make room on the disk of {} and copy again.\n",
        to.endpoint, remote_text(to));
  }
  if (reason.find("[disk_full]") != std::string_view::npos) {
    return fmt::format(
        "The disk of {} filled up during the copy: make room there and copy again.\n",
        remote_text(to));
  }
  if (reason.find("Failed to create directory: Not a directory") != std::string_view::npos) {
    return fmt::format(
        "The destination {} passes through a file. The destination of a copy is a folder that "
        "what is copied lands in, under its own name: name the folder that holds the file.\n",
        remote_text(to));
  }
  return std::nullopt;
}

std::vector<RemotePath> other_endpoints(const std::vector<RemotePath>& sides,
                                        const std::optional<std::string>& own_name,
                                        const std::optional<std::string>& own_id) {
  std::vector<RemotePath> out;
  for (const RemotePath& side : sides) {
    if (side.endpoint == own_name || side.endpoint == own_id) continue;
    const bool named = std::any_of(
        out.begin(), out.end(), [&](const RemotePath& o) { return o.endpoint == side.endpoint; });
    if (!named) out.push_back(side);
  }
  return out;
}

namespace {

// As long as the source's own wait for its peer: a transfer that has not started by then waits
// for an endpoint that is not there.
constexpr std::chrono::seconds kStartWaitBeforeNote{60};

// Ends the progress line before the failure |reason| and gives the command's error: "Transfer
// failed: {}", followed by the line of copy_failure_note when it has one (the offline note only
// when it was not written while the transfer waited to start).
Error failed(ProgressLine& line, const std::string& reason, const CopySides& sides, bool noted) {
  line.finish("\r");
  std::string message = "Transfer failed: " + reason;
  std::optional<std::string> note = copy_failure_note(reason, sides);
  if (note && noted && unanswered_endpoint_note(reason, sides.others)) note.reset();
  if (note) {
    note->pop_back();  // the router ends the message's last line
    message += "\n" + *note;
  }
  return Error(Errc::kIo, std::move(message));
}

// The line shown while the transfer waits to try again after the failed attempt |error|.
std::string retry_line(std::string_view error, double elapsed) {
  return fmt::format("  Last attempt failed, trying again: {} ({:.0f}s)   ", error, elapsed);
}

}  // namespace

Result<void> follow_transfer(const CommandContext& ctx, const std::string& id,
                             Clock::time_point start, const config::EnvLookup& env,
                             const CopySides& sides) {
  const auto stall_limit = read_cp_stall_timeout(env);
  auto last_progress = Clock::now();
  std::optional<ProgressSignature> agent_slot, cloud_slot;
  ProgressMarks marks;
  bool skip_cloud = false;
  bool noted = false;  // the note that the other endpoint may be offline was written
  ProgressLine line(ctx.err, ctx.stderr_terminal);
  for (;;) {
    auto agent_answer = ctx.agent.send_daemon_request(agent::pipe::GetTransferProgressReq{id},
                                                      std::chrono::seconds(15));
    const auto* report =
        agent_answer ? std::get_if<agent::pipe::TransferProgressResp>(&*agent_answer) : nullptr;
    if (report != nullptr) {  // any text names where the report comes from
      const nlohmann::json& body = data_of(report->body);
      const std::string status = text_of(body, "status").value_or("");
      const std::uint64_t c = count_of(body, "completedChunks").value_or(0);
      const std::uint64_t t = count_of(body, "totalChunks").value_or(0);
      const std::uint64_t b = count_of(body, "bytesTransferred").value_or(0);
      if (note_progress(agent_slot, status, c, t, b)) last_progress = Clock::now();
      marks.raise_progress_marks(c, t, b);
      const double elapsed = seconds_since(start);
      if (status == "interrupted") {
        line.show(
            fmt::format("  Paused (peer offline) \xE2\x80\x94 auto-resumes on "
                        "reconnect\xE2\x80\xA6 ({:.0f}s)   ",
                        elapsed));
      } else if (status == "completed") {
        if (t != 0 || b != 0) {
          wait_for_final_metadata(ctx, line, id, b, elapsed);
          return ok();
        }
      } else if (status == "failed") {
        const std::string reason = text_of(body, "errorMessage").value_or("Unknown error");
        return failed(line, reason, sides, noted);
      } else if (status == "cancelled") {
        // Ends at once: nothing will move any more.
        line.finish("\r");
        return Error(Errc::kCancelled, "Transfer cancelled.");
      } else if (auto retried = text_of(body, "errorMessage");
                 status == "connecting" && retried && !retried->empty()) {
        line.show(retry_line(*retried, elapsed));
      } else if (body.is_object() && body.value("waitingForReceiver", nlohmann::json()) == true) {
        line.show(
            fmt::format("  Waiting for receiver to come online\xE2\x80\xA6 ({:.0f}s)   ", elapsed));
      } else if (t != 0) {
        line.show(fmt::format("  {}/{} chunks  {}  {}/s   ", marks.completed, marks.total,
                              format_bytes(marks.bytes),
                              format_bytes(whole_bytes(number_of(body, "speed")))));
        skip_cloud = marks.completed < marks.total;
      }
    }
    if (!skip_cloud) {
      auto answer = call_api(ctx.cloud, "GET", transfer_path(id), std::nullopt);
      const double elapsed = seconds_since(start);
      if (!answer || answer->status < 200 || answer->status > 299) {
        line.show(fmt::format("  Waiting... ({:.0f}s)", elapsed));
      } else {
        const nlohmann::json& record = data_of(answer->body);
        const std::string status = text_of(record, "status").value_or("pending");
        if (status == "failed" || status == "cancelled") {
          const std::optional<std::string> reason = text_of(record, "errorMessage");
          if (status == "failed" && reason && !reason->empty()) {
            return failed(line, *reason, sides, noted);
          }
          line.finish("\r");
          return Error(Errc::kIo, fmt::format("Transfer {}.", status));
        }
        if (status == "completed") {
          line.finish("\r");
          const std::uint64_t size = count_of(record, "fileSize").value_or(0);
          const bool has_total = record.is_object() && record.contains("totalChunks");
          const bool ready =
              has_total ? count_of(record, "totalChunks").value_or(0) != 0 : size != 0;
          if (!ready) {
            line.show(fmt::format("  Waiting for final metadata... ({:.0f}s)", elapsed));
          } else if (size == 0) {
            line.finish(fmt::format("Transfer complete ({:.1f}s)\n", elapsed));
            return ok();
          } else if (count_of(record, "transferDurationMs")) {
            line.finish(transfer_summary(record, size, elapsed));
            return ok();
          } else {
            wait_for_final_metadata(ctx, line, id, size, elapsed);
            return ok();
          }
        } else if (status == "connecting" || status == "transferring") {
          const std::uint64_t c = count_of(record, "completedChunks").value_or(0);
          const std::uint64_t t = count_of(record, "totalChunks").value_or(0);
          if (note_progress(cloud_slot, status, c, t, marks.bytes)) last_progress = Clock::now();
          marks.raise_progress_marks(c, t, marks.bytes);
          const std::optional<std::string> retried = text_of(record, "errorMessage");
          if (status == "connecting" && retried && !retried->empty()) {
            line.show(retry_line(*retried, elapsed));
          } else {
            line.show(
                t != 0 ? fmt::format("  {}/{} chunks ({})   ", marks.completed, marks.total, status)
                       : fmt::format("  {}... ({:.0f}s)", status, elapsed));
          }
        } else {
          if (note_progress(cloud_slot, status, 0, 0, marks.bytes)) last_progress = Clock::now();
          if (!noted && seconds_since(start) >= kStartWaitBeforeNote.count()) {
            line.end();
            line.finish(offline_endpoint_note(sides.others));
            noted = true;
          }
          line.show(fmt::format("  Waiting for transfer to start... ({:.0f}s)", elapsed));
        }
      }
    }
    const auto now = Clock::now();
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_progress);
    const auto elapsed_secs = std::chrono::duration_cast<std::chrono::seconds>(now - start);
    const auto floor =
        std::chrono::seconds(std::clamp<std::int64_t>(elapsed_secs.count() / 10, 1800, 21600));
    if (idle >= std::max(stall_limit, floor)) {
      line.finish("\r");
      return Error(Errc::kTimeout, describe_stall(id, static_cast<std::uint64_t>(idle.count())));
    }
    std::this_thread::sleep_for(elapsed_secs < std::chrono::seconds(30)
                                    ? std::chrono::milliseconds(500)
                                    : std::chrono::milliseconds(2000));
  }
}

namespace {

config::EnvLookup process_env() { return config::LocationContext::from_process().env; }

}  // namespace

std::chrono::seconds read_cp_stall_timeout(const config::EnvLookup& env) {
  constexpr std::chrono::seconds kDefault(1800);
  auto text = config::env_text(env, "TARNBECK_CP_STALL_TIMEOUT_SECS");
  if (!text) return kDefault;
  auto value = parse_plain_unsigned(*text);
  if (!value || *value == 0) return kDefault;
  // Beyond what a duration holds the limit is as good as none: the longest duration.
  if (*value > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) {
    return std::chrono::seconds::max();
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*value));
}

std::string describe_stall(std::string_view id, std::uint64_t idle_secs) {
  const std::string idle =
      idle_secs < 60 ? fmt::format("{}s", idle_secs) : fmt::format("{}m", idle_secs / 60);
  return fmt::format(
      "Transfer {} made no progress for {}. It may still be running on the source endpoint; use "
      "--detach to stop waiting earlier or check `tarnbeck transfers`.",
      id, idle);
}

std::string transfer_summary(const std::optional<nlohmann::json>& record, std::uint64_t bytes,
                             double elapsed) {
  std::uint64_t size = bytes;
  std::optional<double> duration;
  std::optional<std::uint64_t> speed;
  if (record) {
    if (auto s = count_of(*record, "fileSize"); s && *s != 0) size = *s;
    if (double ms = number_of(*record, "transferDurationMs"); ms > 0) {
      duration = ms / 1000;
    } else if (double secs = number_of(*record, "transferDurationSeconds"); secs > 0) {
      duration = secs;
    }
    speed = count_of(*record, "avgSpeedBytesPerSec");
  }
  if (record && duration && speed) {
    return fmt::format("\rTransfer complete: {} in {:.1f}s ({}/s)\n", format_bytes(size), *duration,
                       format_bytes(*speed));
  }
  const std::uint64_t rate = elapsed > 0 ? whole_bytes(static_cast<double>(size) / elapsed) : 0;
  return fmt::format("\rTransfer complete: {} in {:.1f}s ({}/s)\n", format_bytes(size), elapsed,
                     format_bytes(rate));
}

namespace {

// |path| inside a share as components: no empty ones, so "a//b/" and "a/b" compare equal.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A transfer runs between two endpoints; one whose two sides are the same endpoint would wait
// for a connection to itself that never comes. Refused before anything is dispatched: a
// destination inside the source, then any other copy within one endpoint. Sides that did not
// resolve are left for the cloud to refuse as before.
Result<void> refuse_copy_within_one_endpoint(const std::string& source, const std::string& dest,
                                             const std::optional<CloudShare>& from,
                                             const std::optional<CloudShare>& to) {
  if (!from || !to || from->endpoint_id != to->endpoint_id) return ok();
  if (from->share_id == to->share_id) {
    const auto outer = path_components(from->path);
    const auto inner = path_components(to->path);
    if (inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin())) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Destination '{}' lies inside the source '{}': a folder cannot be "
                               "copied into itself.",
                               dest, source));
    }
  }
  return Error(Errc::kInvalidInput,
               fmt::format("Source '{}' and destination '{}' are on the same endpoint: copies run "
                           "between two endpoints. Copy the files on that machine instead.",
                           source, dest));
}

// The sides of a copy as its notes name them. This machine's own side is the one the user runs
// the command on, by its name or its id: only the others are named as possibly offline.
CopySides copy_sides(const CommandContext& ctx, const std::string& source,
                     const std::string& dest) {
  CopySides sides;
  std::vector<RemotePath> named;
  for (const std::string& spec : {source, dest}) {
    if (!is_remote_spec(spec)) continue;
    if (auto side = parse_remote_path(spec)) named.push_back(std::move(*side));
  }
  if (is_remote_spec(dest)) {
    if (auto side = parse_remote_path(dest)) sides.destination = std::move(*side);
  }
  std::optional<std::string> own_name, own_id;
  if (auto config = load_cli_config(ctx.cloud)) {
    own_name = config->endpoint_name;
    own_id = config->endpoint_id;
  }
  sides.others = other_endpoints(named, own_name, own_id);
  return sides;
}

}  // namespace

Result<void> copy_or_move(const CommandContext& ctx, const std::string& source,
                          const std::string& destination, const CommandMatch& m, bool move) {
  if (!has_user_token(ctx.cloud)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  std::string dest = destination;
  if (!is_remote_spec(dest)) {
    EP_ASSIGN_OR_RETURN(dest, resolve_local_destination(dest, ctx.config_file));
  }
  const ViaChoice via = via_choice(m.value("via").value_or("auto"));
  const bool folder = m.flag("recursive");
  if (ctx.dry_run) {
    ctx.err(fmt::format(
        "DRY RUN: POST /api/transfers\n  mode:        {}\n  source:      {}\n  destination: {}\n"
        "  via:         {}\n  isFolder:    {}\n",
        via.mode, source, dest, via.dry_label, folder));
    return ok();
  }
  nlohmann::json body = {{"mode", via.mode},
                         {"source", {{"uri", source}}},
                         {"dest", {{"uri", dest}}},
                         {"isFolder", folder}};
  EP_ASSIGN_OR_RETURN(std::optional<std::uint32_t> chunk_bytes, read_chunk_size(m));
  if (chunk_bytes) body["requestedChunkSize"] = *chunk_bytes;
  if (auto limit = m.value("bwlimit")) {
    EP_ASSIGN_OR_RETURN(std::uint64_t rate, parse_bwlimit(*limit));
    body["bwlimitBytesPerSec"] = rate;
  }
  // Both sides by the cloud's ids, once: for the check below and for a signing challenge, which
  // names the endpoints and shares by id while the body names them by name.
  // The endpoint list is fetched once for the two.
  std::vector<std::optional<CloudShare>> sides;
  std::optional<Result<nlohmann::json>> endpoint_list;
  // What this machine found missing on a side, for a refused dispatch to name.
  std::string unresolved;
  for (const std::string& spec : {source, dest}) {
    std::optional<CloudShare> side;
    if (is_remote_spec(spec)) {
      if (!endpoint_list) endpoint_list = fetch_endpoint_list(ctx);
      if (*endpoint_list) {
        if (auto share = resolve_cloud_share_in(ctx, spec, **endpoint_list)) {
          side = std::move(*share);
        } else if (share.error().code == Errc::kNotFound) {
          unresolved += fmt::format("\n{}: {}", spec, share.error().message);
        }
      }
    }
    sides.push_back(std::move(side));
  }
  EP_TRY(refuse_copy_within_one_endpoint(source, dest, sides[0], sides[1]));
  const auto start = Clock::now();
  ctx.err(fmt::format("Dispatching: {} {} {}\n", source, kArrow, dest));
  // An organisation that pins its keys asks for the task to be signed here; each id in the
  // role its side gives it.
  const auto ids_of_both_sides = [&sides] {
    std::vector<PlacedId> ids;
    const struct {
      const char* endpoint_role;
      const char* share_role;
    } roles[] = {{"sourceEndpointId", "sourceShareId"}, {"targetEndpointId", "targetShareId"}};
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (!sides[i]) continue;
      ids.push_back(PlacedId{roles[i].endpoint_role, sides[i]->endpoint_id});
      ids.push_back(PlacedId{roles[i].share_role, sides[i]->share_id});
    }
    return ids;
  };
  Result<nlohmann::json> dispatched =
      call_api_task_signed(ctx.cloud, "POST", "/api/transfers", body, ids_of_both_sides);
  if (!dispatched) {
    Error refused = std::move(dispatched).error();
    refused.message += unresolved;
    return refused;
  }
  const nlohmann::json& answer = *dispatched;
  if (!answer.is_object() || answer.value("success", nlohmann::json()) != true) {
    return Error(Errc::kUnavailable,
                 text_of(answer, "error").value_or("Dispatch failed") + unresolved);
  }
  const nlohmann::json* data = member(answer, "data");
  const std::optional<std::string> id = data ? text_of(*data, "id") : std::nullopt;
  const bool detach = !move && m.flag("detach");
  if (move && !id) {
    return Error(Errc::kProtocol,
                 "Move requires a trackable transfer before deleting the source, but the cloud "
                 "dispatch did not return a transfer ID");
  }
  if (!id) {
    ctx.err(fmt::format("Dispatched via {}.\n", via.label));
    return ok();
  }
  if (detach) {
    ctx.err(
        fmt::format("Dispatched via {}.\nTransfer ID: {}\nTrack with: tarnbeck transfer get {}\n",
                    via.label, *id, *id));
    return ok();
  }
  ctx.err(fmt::format("Transferring via {}...\n", via.label));
  return follow_transfer(ctx, *id, start, process_env(), copy_sides(ctx, source, dest));
}

Result<void> remove_moved_source(const CommandContext& ctx, const std::string& s) {
  if (!s.empty() && s.front() == ':') {
    const std::string rest = s.substr(1);
    const auto slash = rest.find('/');
    const std::string share = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (ctx.agent.remove_via_daemon(share, path) != std::optional<bool>(true)) {
      return Error(Errc::kIo,
                   fmt::format("Move copied, but failed to remove source '{}' via the agent", s));
    }
    return ok();
  }
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(s, ec);
  if (ec) {
    return Error(Errc::kIo,
                 fmt::format("Move copied, but failed to inspect source '{}': {}", s, ec.message()),
                 ec);
  }
  if (fs::is_directory(st)) {
    fs::remove_all(s, ec);
    if (ec) {
      return Error(Errc::kIo,
                   fmt::format("Move copied, but failed to remove source directory "
                               "'{}': {}",
                               s, ec.message()),
                   ec);
    }
    return ok();
  }
  fs::remove(s, ec);
  if (ec) {
    return Error(
        Errc::kIo,
        fmt::format("Move copied, but failed to remove source file '{}': {}", s, ec.message()), ec);
  }
  return ok();
}

namespace {

constexpr char kRetiredCp[] =
    "The endpoint:// prefix has been removed.\nUse the scp-style short syntax instead:\n"
    "  tarnbeck cp de:TarnBeck/file.bin us:TarnBeck/dest/";
constexpr char kRetiredMv[] =
    "The endpoint:// prefix has been removed.\nUse the scp-style short syntax instead:\n"
    "  tarnbeck mv de:TarnBeck/file.bin us:TarnBeck/dest/";
constexpr char kShuttleNeedsShare[] =
    "--via shuttle requires the source to live inside a share on this machine.\n"
    "Use --via tunnel for a raw local path, or move the file under a share.";

// The shares of this machine that a copy from it can start in, as its configuration lists them.
std::string own_shares_note(const fs::path& config_file) {
  std::string listed;
  if (auto text = platform::read_file(config_file)) {
    if (auto config = read_config_fragment(*text, true)) {
      for (const ShareFragment& share : config->authorized_shares) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("{} ({})", share.name, share.local_path);
      }
    }
  }
  if (listed.empty()) return "This machine shares no folder yet: a copy from it starts in one.\n";
  return fmt::format("A copy from this machine starts inside one of its shares: {}.\n", listed);
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The agent push of a local file or folder outside every share.
Result<void> push_through_agent(const CommandContext& ctx, const std::string& source,
                                const std::string& dest, const CommandMatch& m) {
  DaemonClient::TransferArgs args;
  args.source_path = fs::absolute(source).string();
  args.dest_uri = dest;
  args.folder = m.flag("recursive");
  EP_ASSIGN_OR_RETURN(std::optional<std::uint32_t> chunk_bytes, read_chunk_size(m));
  if (chunk_bytes) args.chunk_size = *chunk_bytes / (1024 * 1024);
  if (auto c = m.value("concurrency")) args.concurrency = parse_plain_unsigned(*c);
  if (auto limit = m.value("bwlimit")) {
    EP_ASSIGN_OR_RETURN(args.bwlimit, parse_bwlimit(*limit));
  }
  Result<void> sent = ctx.agent.transfer_via_daemon(args, ctx.err);
  constexpr std::string_view kFailed = "Transfer failed: ";
  if (sent || !sent.error().message.starts_with(kFailed)) return sent;
  const std::string reason = sent.error().message.substr(kFailed.size());
  std::optional<std::string> note = copy_failure_note(reason, copy_sides(ctx, "", dest));
  if (!note && reason.starts_with("Source must be inside an authorized share")) {
    note = own_shares_note(ctx.config_file);
  }
  if (!note) return sent;
  note->pop_back();  // the router ends the message's last line
  return Error(sent.error().code, sent.error().message + "\n" + *note);
}

// The copy wizard: both sides chosen from the cloud's online endpoints and their shares.
Result<std::pair<std::string, std::string>> run_wizard(const CommandContext& ctx) {
  if (!has_user_token(ctx.cloud)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  EP_ASSIGN_OR_RETURN(nlohmann::json listed,
                      call_api_checked(ctx.cloud, "GET", "/api/endpoints", std::nullopt));
  EP_TRY(check_not_refused(listed, "Failed to list endpoints"));
  const nlohmann::json* endpoints = member(listed, "data");
  if (endpoints == nullptr || !endpoints->is_array()) {
    return Error(Errc::kProtocol, "Failed to list endpoints");
  }
  const auto online = select_online(endpoints->get<std::vector<nlohmann::json>>());
  if (online.empty()) {
    return Error(Errc::kUnavailable, "No online endpoints. Start a daemon on at least one device.");
  }
  EP_ASSIGN_OR_RETURN(nlohmann::json share_answer,
                      call_api_checked(ctx.cloud, "GET", "/api/shares", std::nullopt));
  EP_TRY(check_not_refused(share_answer, "Unknown error"));
  const nlohmann::json* all = member(share_answer, "data");
  const auto shares = all != nullptr && all->is_array() ? all->get<std::vector<nlohmann::json>>()
                                                        : std::vector<nlohmann::json>{};
  std::vector<PromptOption> endpoint_options;
  for (const auto& e : online) {
    endpoint_options.push_back(
        {text_of(e, "name").value_or("?"), fmt::format("({})", text_of(e, "type").value_or("?"))});
  }
  const auto side = [&](const char* endpoint_title, const char* share_title, const char* path_label,
                        const char* fallback, bool required) -> Result<std::string> {
    EP_ASSIGN_OR_RETURN(std::size_t pick,
                        select_option(endpoint_title, endpoint_options, *ctx.in, ctx.err));
    const std::string name = text_of(online[pick], "name").value_or("?");
    const auto own = select_by_endpoint_id(shares, text_of(online[pick], "id").value_or(""));
    if (own.empty()) {
      return Error(Errc::kNotFound, fmt::format("No shares on '{}'. Create one first.", name));
    }
    std::size_t chosen = 0;
    if (own.size() > 1) {
      EP_ASSIGN_OR_RETURN(chosen, select_option(share_title, share_choices(own), *ctx.in, ctx.err));
    }
    EP_ASSIGN_OR_RETURN(std::string path, prompt_text(path_label, fallback, *ctx.in, ctx.err));
    if (required && path.empty()) return Error(Errc::kInvalidInput, "Source path is required");
    return fmt::format("{}:{}/{}", name, text_of(own[chosen], "name").value_or("?"), path);
  };
  EP_ASSIGN_OR_RETURN(
      std::string source,
      side("Source endpoint:", "Source share:", "Source path (relative to share)", "", true));
  EP_ASSIGN_OR_RETURN(std::string dest, side("Destination endpoint:", "Destination share:",
                                             "Destination path (relative to share)", "/", false));
  ctx.err(fmt::format("\n  {} {} {}\n", source, kArrow, dest));
  return std::pair{source, dest};
}

}  // namespace

std::vector<PromptOption> share_choices(const std::vector<nlohmann::json>& shares) {
  std::vector<PromptOption> out;
  for (const auto& share : shares) {
    out.push_back({text_of(share, "name").value_or("?"),
                   fmt::format("({})", text_of(share, "localPath").value_or(""))});
  }
  return out;
}

Result<void> run_cp(const CommandContext& ctx, const CommandMatch& m) {
  auto source = m.value("source");
  auto dest = m.value("destination");
  if (!source || !dest) {
    if (!ctx.stdin_terminal || ctx.in == nullptr) {
      return Error(Errc::kInvalidInput,
                   "Missing source and/or destination. See `tarnbeck cp --help`.");
    }
    EP_ASSIGN_OR_RETURN(auto pair, run_wizard(ctx));
    source = pair.first;
    dest = pair.second;
  }
  if (is_retired_uri(*source) || is_retired_uri(*dest)) {
    return Error(Errc::kInvalidInput, kRetiredCp);
  }
  EP_ASSIGN_OR_RETURN(std::string src, resolve_local_share_ref(*source, ctx.config_file));
  EP_ASSIGN_OR_RETURN(std::string dst, resolve_local_share_ref(*dest, ctx.config_file));
  if (is_remote_spec(src)) return copy_or_move(ctx, src, dst, m, false);
  if (!m.flag("recursive") && is_directory(src)) {
    return Error(
        Errc::kInvalidInput,
        fmt::format("Source '{}' is a directory. Use -r/--recursive to copy folders.", src));
  }
  if (auto share = share_ref_for_local_path(src, ctx.config_file)) {
    return copy_or_move(ctx, *share, dst, m, false);
  }
  if (m.value("via") == "shuttle") return Error(Errc::kInvalidInput, kShuttleNeedsShare);
  EP_TRY(ensure_agent_running(ctx.agent, ctx.slots_root));
  return push_through_agent(ctx, src, dst, m);
}

Result<void> run_mv(const CommandContext& ctx, const CommandMatch& m) {
  auto source = m.value("source");
  if (!source) return Error(Errc::kInvalidInput, "Missing source");
  auto dest = m.value("destination");
  if (!dest) return Error(Errc::kInvalidInput, "Missing destination");
  if (is_retired_uri(*source) || is_retired_uri(*dest)) {
    return Error(Errc::kInvalidInput, kRetiredMv);
  }
  EP_ASSIGN_OR_RETURN(std::string src, resolve_local_share_ref(*source, ctx.config_file));
  EP_ASSIGN_OR_RETURN(std::string dst, resolve_local_share_ref(*dest, ctx.config_file));
  if (is_remote_spec(src)) {
    EP_TRY(copy_or_move(ctx, src, dst, m, true));
    if (ctx.dry_run) return ok();
    EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                        run_remote_file_op(ctx, src, {{"operation", "delete"}}));
    if (!answer.is_object() || answer.value("success", nlohmann::json()) != true) {
      return Error(Errc::kIo, "Move copied, but failed to remove remote source: " +
                                  text_of(answer, "error").value_or("remote delete failed"));
    }
    ctx.err(fmt::format("Removed source: {}\n", src));
    return ok();
  }
  const bool recursive = m.flag("recursive");
  if (auto share = share_ref_for_local_path(src, ctx.config_file)) {
    if (!recursive && is_directory(src)) {
      return Error(
          Errc::kInvalidInput,
          fmt::format("Source '{}' is a directory. Use -r/--recursive to move folders.", src));
    }
    EP_TRY(copy_or_move(ctx, *share, dst, m, true));
    if (ctx.dry_run) return ok();
    EP_TRY(remove_moved_source(ctx, src));
    ctx.err(fmt::format("Removed source: {}\n", src));
    return ok();
  }
  if (m.value("via") == "shuttle") return Error(Errc::kInvalidInput, kShuttleNeedsShare);
  if (ctx.dry_run) {
    ctx.err(fmt::format("DRY RUN: move {} {} {}\n", src, kArrow, dst));
    return ok();
  }
  EP_TRY(ensure_agent_running(ctx.agent, ctx.slots_root));
  if (!recursive && is_directory(src)) {
    return Error(
        Errc::kInvalidInput,
        fmt::format("Source '{}' is a directory. Use -r/--recursive to move folders.", src));
  }
  EP_TRY(push_through_agent(ctx, src, dst, m));
  EP_TRY(remove_moved_source(ctx, src));
  ctx.err(fmt::format("Removed source: {}\n", src));
  return ok();
}

}  // namespace tarnbeck::cli
