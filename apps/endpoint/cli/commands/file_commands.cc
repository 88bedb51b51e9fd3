#include "apps/endpoint/cli/commands/file_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/remote_paths.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/config/toml_support.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

struct SpecParts {
  std::string endpoint;
  std::string share;
  std::string path;
};

// At the first ":", then the rest at its first "/"; nothing trimmed.
SpecParts split_spec(std::string_view spec) {
  const auto colon = spec.find(':');
  SpecParts p{std::string(spec.substr(0, colon)), "", ""};
  const std::string_view rest = spec.substr(colon + 1);
  const auto slash = rest.find('/');
  p.share = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) p.path = std::string(rest.substr(slash + 1));
  return p;
}

std::optional<std::string> this_endpoint_name(const fs::path& config_file) {
  auto text = platform::read_file(config_file);
  if (!text) return std::nullopt;
  auto table = config::tomlx::parse(*text);
  if (!table) return std::nullopt;
  const toml::node* name = table->get("endpoint_name");
  return name == nullptr ? std::nullopt : name->value<std::string>();
}

// The common start of rm and checksum: the remote path, checked.
Result<std::string> file_spec(const CommandMatch& m, std::string_view command) {
  auto spec = m.value("path");
  if (!spec) return Error(Errc::kInvalidInput, "Missing path");
  if (is_retired_uri(*spec)) {
    return Error(Errc::kInvalidInput,
                 fmt::format("The endpoint:// prefix has been removed.\nUse: tarnbeck {} "
                             "de:TarnBeck/file.bin",
                             command));
  }
  if (spec->find(':') == std::string::npos) {
    return Error(Errc::kInvalidInput, "Expected name:share/path");
  }
  return *spec;
}

}  // namespace

bool is_active_transfer_status(const nlohmann::json& transfer) {
  auto status = text_of(transfer, "status");
  return status && (*status == "pending" || *status == "connecting" || *status == "transferring" ||
                    *status == "uploading");
}

Result<const nlohmann::json*> find_endpoint(const nlohmann::json& list, std::string_view ref) {
  std::vector<const nlohmann::json*> named;
  const nlohmann::json* by_id = nullptr;
  if (list.is_array()) {
    for (const nlohmann::json& item : list) {
      if (text_of(item, "name") == ref) named.push_back(&item);
      if (by_id == nullptr && text_of(item, "id") == ref) by_id = &item;
    }
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    if (by_id != nullptr) return by_id;
    return Error(Errc::kNotFound, fmt::format("Endpoint '{}' not found", ref));
  }
  std::string text =
      fmt::format("Endpoint name '{}' is ambiguous; it names {} endpoints:\n", ref, named.size());
  for (const nlohmann::json* item : named) {
    text +=
        fmt::format("  {}  ({}, {})\n", text_of(*item, "id").value_or("?"),
                    text_of(*item, "type").value_or("?"), text_of(*item, "status").value_or("?"));
  }
  text +=
      "Use the endpoint id in its place (`tarnbeck endpoint list` shows them), or rename one "
      "with `tarnbeck config set endpoint_name <name>` on its machine.";
  return Error(Errc::kInvalidInput, std::move(text));
}

Result<nlohmann::json> fetch_endpoint_list(const CommandContext& ctx) {
  if (!has_user_token(ctx.cloud)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  EP_ASSIGN_OR_RETURN(nlohmann::json endpoints,
                      call_api_checked(ctx.cloud, "GET", "/api/endpoints", std::nullopt));
  EP_TRY(check_not_refused(endpoints, "Failed to list endpoints"));
  return endpoints.is_object() ? endpoints.value("data", nlohmann::json()) : nlohmann::json();
}

Result<CloudShare> resolve_cloud_share(const CommandContext& ctx, std::string_view spec) {
  if (spec.find(':') == std::string_view::npos) {
    return Error(Errc::kInvalidInput, "Expected name:share/path format");
  }
  EP_ASSIGN_OR_RETURN(const nlohmann::json endpoint_list, fetch_endpoint_list(ctx));
  return resolve_cloud_share_in(ctx, spec, endpoint_list);
}

Result<CloudShare> resolve_cloud_share_in(const CommandContext& ctx, std::string_view spec,
                                          const nlohmann::json& endpoint_list) {
  if (spec.find(':') == std::string_view::npos) {
    return Error(Errc::kInvalidInput, "Expected name:share/path format");
  }
  const SpecParts p = split_spec(spec);
  // Named: the element found points into the list.
  EP_ASSIGN_OR_RETURN(const nlohmann::json* endpoint, find_endpoint(endpoint_list, p.endpoint));
  auto endpoint_id = text_of(*endpoint, "id");
  if (!endpoint_id) return Error(Errc::kProtocol, "No endpoint ID");
  EP_ASSIGN_OR_RETURN(
      nlohmann::json shares,
      call_api_checked(ctx.cloud, "GET", "/api/shares/endpoint/" + percent_encode(*endpoint_id),
                       std::nullopt));
  EP_TRY(check_not_refused(shares, "Unknown error"));
  const nlohmann::json share_list =
      shares.is_object() ? shares.value("data", nlohmann::json()) : nlohmann::json();
  const nlohmann::json* share = find_by_text(share_list, "name", p.share);
  if (share == nullptr) {
    return Error(Errc::kNotFound, fmt::format("Share '{}' not found on '{}'", p.share, p.endpoint));
  }
  auto share_id = text_of(*share, "id");
  if (!share_id) return Error(Errc::kProtocol, "No share ID");
  return CloudShare{*endpoint_id, *share_id, p.path};
}

Result<nlohmann::json> run_remote_file_op(const CommandContext& ctx, std::string_view spec,
                                          nlohmann::json request) {
  EP_ASSIGN_OR_RETURN(CloudShare share, resolve_cloud_share(ctx, spec));
  if (request.is_object()) {
    request["shareId"] = share.share_id;
    request["path"] = share.path;
  }
  EP_ASSIGN_OR_RETURN(nlohmann::json answer, call_endpoint_rpc(ctx.cloud, share.endpoint_id,
                                                               "/tarnbeck/fileops/1.0.0", request));
  return data_of(answer);
}

Result<void> run_checksum(const CommandContext& ctx, const CommandMatch& m) {
  EP_ASSIGN_OR_RETURN(std::string spec, file_spec(m, "checksum"));
  const SpecParts p = split_spec(spec);
  // The local agent serves only this machine's shares: it is asked only when the remote path names
  // this machine's endpoint (or none), so a share of the same name here never answers for
  // another endpoint.
  if (p.endpoint.empty() || p.endpoint == this_endpoint_name(ctx.config_file)) {
    if (auto sum = ctx.agent.checksum_via_daemon(p.share, p.path)) {
      ctx.out(*sum + "\n");
      return ok();
    }
  }
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      run_remote_file_op(ctx, spec, {{"operation", "checksum"}}));
  if (auto sum = text_of(answer, "checksum")) {
    ctx.out(*sum + "\n");
    return ok();
  }
  if (auto error = text_of(answer, "error")) return Error(Errc::kUnavailable, *error);
  return Error(Errc::kProtocol, "Unexpected response: " + answer.dump());
}

Result<void> run_rm(const CommandContext& ctx, const CommandMatch& m) {
  EP_ASSIGN_OR_RETURN(std::string spec, file_spec(m, "rm"));
  const SpecParts p = split_spec(spec);
  if (p.endpoint.empty() || p.endpoint == this_endpoint_name(ctx.config_file)) {
    if (ctx.agent.remove_via_daemon(p.share, p.path) == std::optional<bool>(true)) {
      ctx.err("Deleted.\n");
      return ok();
    }
  }
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      run_remote_file_op(ctx, spec, {{"operation", "delete"}}));
  if (answer.is_object() && answer.value("success", nlohmann::json()) == true) {
    ctx.err("Deleted.\n");
    return ok();
  }
  if (auto error = text_of(answer, "error")) return Error(Errc::kUnavailable, *error);
  return Error(Errc::kProtocol, "Delete failed: " + answer.dump());
}

namespace {

Result<void> list_local(const CommandContext& ctx, const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec)
    return Error(Errc::kIo, fmt::format("Cannot read directory '{}': {}", path, ec.message()), ec);
  std::string text;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e2;
    const bool dir = entry.is_directory(e2) && !entry.is_symlink(e2);
    // The entry's own size in bytes, as the file system records it: a directory's too, and a
    // link's own (the length of the path it holds), never its target's.
    std::uint64_t size = 0;
    std::error_code e3;
    if (auto st = fs::symlink_status(entry.path(), e3); e3) {
      size = 0;
    } else if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(entry.path(), e3);
      if (!e3) size = target.native().size();
    } else if (auto own = platform::stat_file(entry.path())) {
      size = own->size;
    }
    text += fmt::format("{} {:>10}  {}\n", dir ? "d" : "-", size, entry.path().filename().string());
  }
  if (ec)
    return Error(Errc::kIo, fmt::format("Cannot read directory '{}': {}", path, ec.message()), ec);
  ctx.out(text);
  return ok();
}

// A local listing of |path| failed because nothing is there: when |path| reads as a form the
// remote listing takes (a share of this machine as ":<share>", an endpoint's bare name), the
// form that lists it. Asks the cloud only for a bare name.
std::optional<std::string> listing_form_hint(const CommandContext& ctx, const std::string& path) {
  if (path.size() > 1 && path.front() == ':') {
    std::optional<std::string> own;
    if (auto config = load_cli_config(ctx.cloud)) own = config->endpoint_name;
    const std::string rest = path.substr(1);
    return fmt::format("`tarnbeck ls {}{}` lists the share {} of this machine.",
                       own.value_or("<endpoint>"), path, rest.substr(0, rest.find('/')));
  }
  if (path.empty() || path.find_first_of("/:") != std::string::npos) return std::nullopt;
  if (!has_user_token(ctx.cloud)) return std::nullopt;
  auto listed = fetch_endpoint_list(ctx);
  if (!listed || !listed->is_array()) return std::nullopt;
  for (const auto& e : *listed) {
    if (text_of(e, "name") == path || text_of(e, "id") == path) {
      return fmt::format("{} is an endpoint: `tarnbeck ls {}:` lists its shares.", path, path);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> run_ls(const CommandContext& ctx, const CommandMatch& m) {
  const std::string path = m.value("path").value_or(".");
  if (is_retired_uri(path)) {
    return Error(Errc::kInvalidInput,
                 "The endpoint:// prefix has been removed.\nUse: tarnbeck ls de:TarnBeck/subdir/");
  }
  if (!is_remote_spec(path)) {
    Result<void> listed = list_local(ctx, path);
    if (!listed && listed.error().cause == std::errc::no_such_file_or_directory) {
      if (auto hint = listing_form_hint(ctx, path)) {
        return Error(listed.error().code, listed.error().message + "\n" + *hint);
      }
    }
    return listed;
  }
  const SpecParts p = split_spec(path);
  if (p.endpoint.empty()) return Error(Errc::kInvalidInput, "Missing endpoint name in URI");
  if (!has_user_token(ctx.cloud)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  EP_ASSIGN_OR_RETURN(nlohmann::json endpoints,
                      call_api_checked(ctx.cloud, "GET", "/api/endpoints", std::nullopt));
  EP_TRY(check_not_refused(endpoints, "Failed to list endpoints"));
  const nlohmann::json listed =
      endpoints.is_object() ? endpoints.value("data", nlohmann::json()) : nlohmann::json();
  if (!listed.is_array()) return Error(Errc::kProtocol, "Failed to list endpoints");
  EP_ASSIGN_OR_RETURN(const nlohmann::json* endpoint, find_endpoint(listed, p.endpoint));
  auto endpoint_id = text_of(*endpoint, "id");
  if (!endpoint_id) return Error(Errc::kProtocol, "Endpoint has no id");
  EP_ASSIGN_OR_RETURN(
      nlohmann::json share_answer,
      call_api_checked(ctx.cloud, "GET", "/api/shares/endpoint/" + percent_encode(*endpoint_id),
                       std::nullopt));
  EP_TRY(check_not_refused(share_answer, fmt::format("Failed to list shares on '{}'", p.endpoint)));
  const nlohmann::json shares =
      share_answer.is_object() ? share_answer.value("data", nlohmann::json()) : nlohmann::json();
  if (!shares.is_array()) {
    return Error(Errc::kProtocol, fmt::format("Failed to list shares on '{}'", p.endpoint));
  }
  if (p.share.empty()) {
    if (shares.empty()) {
      ctx.err(fmt::format("(no shares on '{}')\n", p.endpoint));
      return ok();
    }
    std::string text;
    for (const auto& s : shares) {
      text += fmt::format("d {:>8}  {}\n", "--", text_of(s, "name").value_or("?"));
    }
    ctx.out(text);
    return ok();
  }
  const nlohmann::json* share = find_by_text(shares, "name", p.share);
  if (share == nullptr) {
    std::string names;
    for (const auto& s : shares) {
      if (auto n = text_of(s, "name")) names += (names.empty() ? "" : ", ") + *n;
    }
    return Error(Errc::kNotFound,
                 fmt::format("Share '{}' not found on '{}'. Available: {}", p.share, p.endpoint,
                             names.empty() ? "(none)" : names));
  }
  auto share_id = text_of(*share, "id");
  if (!share_id) return Error(Errc::kProtocol, "Share has no id");
  const nlohmann::json request = {{"action", "list"}, {"shareId", *share_id}, {"path", p.path}};
  EP_ASSIGN_OR_RETURN(nlohmann::json answer, call_endpoint_rpc(ctx.cloud, *endpoint_id,
                                                               "/tarnbeck/browse/1.0.0", request));
  Result<std::vector<RemoteFileEntry>> read = entries_of_browse_answer(answer);
  if (!read) {
    // The endpoint's own text, and what it was asked about.
    if (read.error().message == "Path not found") {
      return Error(read.error().code, fmt::format("Path not found\nNothing is at {}.", path));
    }
    return std::move(read).error();
  }
  const std::vector<RemoteFileEntry>& entries = *read;
  if (ctx.output == "json") {
    // The agent's own records, every member kept.
    ctx.out(answer["data"]["files"].dump(2) + "\n");
    return ok();
  }
  if (entries.empty()) {
    ctx.err("(empty directory)\n");
    return ok();
  }
  std::string text;
  for (const auto& e : entries) {
    const std::string size = e.folder ? "--" : (e.size ? format_bytes(*e.size) : std::string("?"));
    text += fmt::format("{} {:>8}  {}\n", e.folder ? "d" : "-", size, e.name);
  }
  ctx.out(text);
  return ok();
}

namespace {

// The number of UTF-8 characters in |text|.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first |n| characters of the UTF-8 text |text| (all of it when it is shorter).
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == n) return text.substr(0, i);
  }
  return text;
}

// How many characters of each id the table shows: 8, or more while two shown ids would look the
// same (then as many as the longest id, at most, tells them apart).
std::size_t shown_id_length(const nlohmann::json& transfers) {
  std::vector<std::string> ids;
  std::size_t longest = 0;
  for (const auto& t : transfers) {
    ids.push_back(text_of(t, "id").value_or("?"));
    longest = std::max(longest, character_count(ids.back()));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::size_t length = 8;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::string& a = ids[i - 1];
    const std::string& b = ids[i];
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    // Back to the start of the character the two differ in.
    while (common > 0 && (static_cast<unsigned char>(a[common]) & 0xC0) == 0x80) --common;
    const std::size_t shared = character_count(std::string_view(a).substr(0, common));
    length = std::max(length, std::min(shared + 1, longest));
  }
  return length;
}

}  // namespace

std::string watch_table(const nlohmann::json& transfers, const nlohmann::json& progress) {
  const std::size_t shown = shown_id_length(transfers);
  const std::size_t width = std::max<std::size_t>(shown, 8) + 2;
  std::string text = fmt::format("{:<{}}  {:<14}  {:<20}  {:<10}  {}\n", "ID", width, "STATUS",
                                 "PROGRESS", "SPEED", "FILE");
  text += fmt::format("{:<{}}  {:<14}  {:<20}  {:<10}  {}\n", std::string(shown, '-'), width,
                      "-----------", "------------------", "--------", "----");
  for (const auto& t : transfers) {
    const std::string id = text_of(t, "id").value_or("?");
    std::string short_id = first_characters(id, shown);
    std::string progress_text = "--";
    std::string speed_text = "--";
    if (progress.is_object() && text_of(t, "id")) {
      if (auto it = progress.find(id); it != progress.end() && it->is_object()) {
        const std::uint64_t done = count_of(*it, "completedChunks").value_or(0);
        const std::uint64_t total = count_of(*it, "totalChunks").value_or(0);
        progress_text = fmt::format("{}/{} ({}%)", done, total, total ? done * 100 / total : 0);
        double speed = 0;
        if (auto s = it->find("speed"); s != it->end() && s->is_number()) speed = s->get<double>();
        speed_text = format_bytes(whole_bytes(speed)) + "/s";
      }
    }
    text += fmt::format("{:<{}}  {:<14}  {:<20}  {:<10}  {}\n", short_id, width,
                        text_of(t, "status").value_or("?"), progress_text, speed_text,
                        text_of(t, "fileName").value_or("?"));
  }
  return text;
}

std::string watch_screen(const nlohmann::json& active, const nlohmann::json& progress) {
  std::string screen =
      active.empty() ? std::string("No active transfers.\n") : watch_table(active, progress);
  screen += "\n(refreshing every 2s)\n";
  return screen;
}

Result<void> run_watch(const CommandContext& ctx) {
  if (!has_user_token(ctx.cloud)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  ctx.err("Watching active transfers (Ctrl+C to exit)...\n\n");
  for (;;) {
    EP_ASSIGN_OR_RETURN(nlohmann::json list,
                        call_api_checked(ctx.cloud, "GET", "/api/transfers", std::nullopt));
    EP_TRY(check_not_refused(list, "Unknown error"));
    nlohmann::json active = nlohmann::json::array();
    const nlohmann::json data =
        list.is_object() ? list.value("data", nlohmann::json()) : nlohmann::json();
    if (data.is_array()) {
      for (const auto& t : data) {
        if (is_active_transfer_status(t)) active.push_back(t);
      }
    }
    ctx.err(kWatchClearScreen);
    nlohmann::json progress;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& t : active) {
      if (auto id = text_of(t, "id")) ids.push_back(*id);
    }
    if (!ids.empty()) {
      auto answer =
          call_api(ctx.cloud, "POST", "/api/progress/batch", nlohmann::json{{"transferIds", ids}});
      if (answer && answer->status >= 200 && answer->status <= 299 && answer->body.is_object()) {
        progress = answer->body.value("data", nlohmann::json());
      }
    }
    ctx.err(watch_screen(active, progress));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace tarnbeck::cli
