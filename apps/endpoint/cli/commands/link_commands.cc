/*
 * Runs the link subcommands against the cloud API and renders their JSON answers. run_link_command
 * checks the login, picks the branch by name, and prints link addresses after the table.
 * Publishing and status both end in fetch_share_link_status, so they yield the same record shape.
 * The arithmetic and the checks on part lists are separate functions that make no requests, which
 * lets them be tested on literal JSON. Each API answer passes check_not_refused before its data is
 * read, and a failure returns at once as a Result error, before anything is rendered.
 */
#include "apps/endpoint/cli/commands/link_commands.h"

#include <fmt/format.h>

#include <set>

#include "apps/endpoint/cli/commands/command_values.h"
#include "apps/endpoint/cli/commands/progress_line.h"
#include "apps/endpoint/cli/config/remote_paths.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "apps/endpoint/cli/executor/endpoint_rpc.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1048576;
// The smallest part size used; share_link_part_plan goes above it only when a file would otherwise
// need more than kMaxShareLinkParts parts.
constexpr std::uint64_t kDefaultPartSize = 8 * kMiB;
constexpr std::uint64_t kDispatchChunkSize = 32 * kMiB;
constexpr std::uint64_t kDefaultWaitMs = 15000;
constexpr std::uint64_t kMaxWaitMs = 120000;
// The deadline is checked only between polls, so a wait can overrun by about this much: with 15000
// ms and instant answers, the listings fall at 0, 2, ... 14 and 16 seconds, and the last one ends
// the wait.
constexpr auto kPartPollInterval = std::chrono::seconds(2);
// Multipart create, list-parts and finalize must all name the same key, or they would not refer to
// the same upload.
constexpr char kFileKey[] = "_file";
constexpr char kBrowseProtocol[] = "/tarnbeck/browse/1.0.0";
constexpr char kSourceMustBeFile[] = "Source must point to a file: <endpoint>:<share>/<path>";

// The id may come straight from the command line, so it is percent-encoded. The tail goes in
// unchanged because its slashes separate path segments.
std::string staging_path(std::string_view id, std::string_view tail = {}) {
  return fmt::format("/api/cloud-staging/{}{}", percent_encode(id), tail);
}

// The result points into |answer| and is valid only while that lives. Null covers a missing
// "data", a missing key and a value that is not an array.
const json* list_member(const json& answer, const char* key) {
  const json* data = member(answer, "data");
  if (data == nullptr) return nullptr;
  const json* list = member(*data, key);
  return list != nullptr && list->is_array() ? list : nullptr;
}

// Keeps the value's JSON type, and turns a missing key into null so that the record has the same
// keys for every row.
json copy_or_null(const json& row, const char* key) {
  const json* value = member(row, key);
  return value == nullptr ? json(nullptr) : *value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself would wrap: for a = UINT64_MAX and b = 2, a is
  // above UINT64_MAX - 2, so the result stays at the maximum instead of becoming 1.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The endpoint name a share row names: its endpoint object's name, else "endpointName".
std::string share_endpoint_name(const json& share) {
  if (const json* endpoint = member(share, "endpoint"); endpoint != nullptr) {
    if (auto name = text_of(*endpoint, "name")) return *name;
  }
  return text_of(share, "endpointName").value_or("");
}

// "--password -" reads the password from standard input without echo.
Result<std::optional<std::string>> link_password(const CommandMatch& m, const LinkIo& io) {
  // No option gives an empty optional, and any text but "-" is returned as typed. Only "-" touches
  // standard input.
  auto given = m.value("password");
  if (!given || *given != "-") return given;
  EP_ASSIGN_OR_RETURN(std::optional<std::string> line, io.read_line(true));
  if (!line) return Error(Errc::kInvalidInput, "No password on standard input");
  // Input with CRLF line ends leaves a carriage return, which would otherwise become part of the
  // password.
  if (line->ends_with('\r')) line->pop_back();
  if (line->empty())
    return Error(Errc::kInvalidInput, "The password read from standard input is empty");
  return line;
}

Result<json> staging_body(const CommandMatch& m, const LinkIo& io, const std::string& file_name,
                          std::uint64_t size, const std::string& endpoint_id,
                          const std::string& share_id, const std::string& path) {
  json body = {{"fileName", file_name},
               {"fileSize", size},
               {"chunkSize", 0},
               {"name", m.value("name").value_or(file_name)},
               {"isFolder", false},
               {"sourceEndpointId", endpoint_id},
               {"sourceShareId", share_id},
               {"sourcePath", path}};
  // Optional settings are added only when given, so the request leaves them out rather than
  // sending null.
  if (auto description = m.value("description")) body["description"] = *description;
  // The password is read while the body is being built, before the request that creates the row. A
  // failed read therefore leaves nothing behind in the cloud.
  EP_ASSIGN_OR_RETURN(std::optional<std::string> password, link_password(m, io));
  if (password) body["password"] = *password;
  EP_ASSIGN_OR_RETURN(std::optional<std::uint64_t> max, read_u64_option(m, "max-downloads"));
  if (max) body["maxDownloads"] = *max;
  if (auto expires = m.value("expires-at")) body["expiresAt"] = *expires;
  return body;
}

// The return value tells whether an answer could be read, not what it was. On true, |out| holds
// yes or no; on false, it holds the read error, which the caller must pass on.
bool confirmed(std::string_view prompt, const LinkIo& io, Result<bool>& out) {
  io.err(prompt);
  auto line = io.read_line(false);
  if (!line) {
    out = std::move(line).error();
    return false;
  }
  // End of input counts as an empty answer and so as no; only a single y or Y, with white space
  // around it ignored, means yes.
  const std::string_view answer = *line ? config::trim_white_space(**line) : std::string_view();
  out = answer == "y" || answer == "Y";
  return true;
}

}  // namespace

Result<PartPlan> share_link_part_plan(std::uint64_t file_size) {
  // An empty file has no parts. Returning here also keeps the subtraction below from wrapping to
  // UINT64_MAX.
  if (file_size == 0) return PartPlan{kDefaultPartSize, 0};
  // This is one less than the bytes each part must hold, rounded up. Subtracting first avoids the
  // overflow that adding kMaxShareLinkParts - 1 would cause near UINT64_MAX.
  const std::uint64_t per_part = (file_size - 1) / kMaxShareLinkParts;
  // Above the default, the size is rounded up to a whole MiB. For 80000 MiB plus one byte,
  // per_part is exactly 8 MiB, so parts become 9 MiB and the count is 8888 + 1 = 8889. At exactly
  // 80000 MiB, per_part is one byte short of 8 MiB and the default still fits, with 10000 parts.
  const std::uint64_t part_size =
      per_part < kDefaultPartSize ? kDefaultPartSize : (per_part / kMiB + 1) * kMiB;
  const std::uint64_t count = (file_size - 1) / part_size + 1;
  if (count > kMaxShareLinkParts) {
    return Error(Errc::kInvalidInput,
                 fmt::format("File is too large for share-link upload ({} parts, max {}).", count,
                             kMaxShareLinkParts));
  }
  return PartPlan{part_size, count};
}

std::uint64_t listed_bytes(const json& parts) {
  std::uint64_t total = 0;
  if (!parts.is_array()) return 0;
  for (const json& part : parts) {
    // A part without an unsigned size adds nothing here, while upload_complete rejects the whole
    // list for it.
    if (auto size = count_of(part, "size")) total = saturating_add(total, *size);
  }
  return total;
}

// Makes no requests: the caller fetches the row and, for a running multipart upload, the part
// list. Missing or wrongly typed fields fall back to defaults, so the only error is that of the
// part plan.
Result<json> share_link_status_record(std::string_view id, const json& row, const json* listed) {
  const std::string status = text_of(row, "status").value_or("unknown");
  const std::uint64_t file_size = count_of(row, "fileSize").value_or(0);
  std::uint64_t uploaded = count_of(row, "uploadedBytes").value_or(0);
  const json* folder = member(row, "isFolder");
  // Only a JSON true marks a folder; the text "true" does not.
  const bool is_folder = folder != nullptr && folder->is_boolean() && folder->get<bool>();
  json parts_done = nullptr;
  json parts_total = nullptr;
  // The upload id marks a multipart row. The total is worked out again from the file size with the
  // function publishing uses, so both arrive at the same count.
  if (text_of(row, "r2UploadId")) {
    EP_ASSIGN_OR_RETURN(PartPlan plan, share_link_part_plan(file_size));
    parts_total = plan.part_count;
    // Parts done stays null, meaning not known, unless a list was fetched. With a list, its sizes
    // replace the row's own counter: a row saying 3 bytes with one listed 8 MiB part reports 8
    // MiB.
    if (status == "uploading" && listed != nullptr) {
      parts_done = listed->is_array() ? listed->size() : 0;
      uploaded = listed_bytes(*listed);
    }
  }
  std::uint64_t bytes_done = uploaded;
  // A ready link reports its full size even if the row's counter lags behind. Otherwise the count
  // is capped at the file size, except when that is 0, which also stands for a size the row does
  // not give.
  if (status == "ready" || (file_size != 0 && file_size < uploaded)) bytes_done = file_size;
  const auto slug = text_of(row, "slug");
  // The id asked for stands in when the row has none. File counts are filled for folders only, and
  // the done count only once the folder is ready. "raw" carries the whole row for fields not
  // mapped here.
  json record = {
      {"id", text_of(row, "id").value_or(std::string(id))},
      {"kind", "share_link"},
      {"status", status},
      {"phase", status},
      {"slug", slug ? json(*slug) : json(nullptr)},
      {"downloadPath", slug ? json("/s/" + *slug) : json(nullptr)},
      {"fileName", copy_or_null(row, "fileName")},
      {"bytesDone", bytes_done},
      {"bytesTotal", file_size},
      {"filesDone",
       status == "ready" && is_folder ? copy_or_null(row, "totalFiles") : json(nullptr)},
      {"filesTotal", is_folder ? copy_or_null(row, "totalFiles") : json(nullptr)},
      {"partsDone", parts_done},
      {"partsTotal", parts_total},
      {"speedBytesPerSec", nullptr},
      {"startedAt", copy_or_null(row, "createdAt")},
      {"updatedAt", member(row, "lastActivityAt") != nullptr ? copy_or_null(row, "lastActivityAt")
                                                             : copy_or_null(row, "updatedAt")},
      {"completedAt", copy_or_null(row, "completedAt")},
      {"error", nullptr},
      {"raw", row}};
  return record;
}

json collect_uploaded_parts(const json& parts) {
  json out = json::array();
  if (!parts.is_array()) return out;
  for (const json& part : parts) {
    auto number = count_of(part, "partNumber");
    // A part cannot be finalized without its number, so it is dropped; a missing etag keeps the
    // part and gives an empty string.
    if (!number) continue;
    std::string etag = text_of(part, "etag").value_or("");
    const auto first = etag.find_first_not_of('"');
    // An etag made only of quotes has no other character to find; calling substr with npos would
    // throw, so it becomes empty here.
    etag = first == std::string::npos ? std::string() : etag.substr(first);
    while (!etag.empty() && etag.back() == '"') etag.pop_back();
    out.push_back({{"partNumber", *number}, {"etag", etag}});
  }
  return out;
}

bool upload_complete(const json& parts, const PartPlan& plan, std::uint64_t file_size) {
  // The count check carries the proof: N entries, each numbered within 1..N and none repeated,
  // must be exactly the parts 1 to N. The order of the list does not matter.
  if (!parts.is_array() || parts.size() != plan.part_count) return false;
  std::set<std::uint64_t> seen;
  std::uint64_t bytes = 0;
  for (const json& part : parts) {
    auto number = count_of(part, "partNumber");
    auto size = count_of(part, "size");
    if (!number || !size || *number == 0 || *number > plan.part_count) return false;
    if (!seen.insert(*number).second) return false;
    // Saturation keeps huge sizes from wrapping round to a sum that happens to equal the file
    // size.
    bytes = saturating_add(bytes, *size);
  }
  return bytes == file_size;
}

Result<std::uint64_t> link_wait_timeout(const CommandMatch& matches) {
  EP_ASSIGN_OR_RETURN(std::optional<std::uint64_t> given, read_u64_option(matches, "timeout-ms"));
  if (!given) return kDefaultWaitMs;
  // Larger values are lowered without an error, so 500000 gives 120000. Zero passes through and
  // makes publishing return without waiting.
  return std::min(*given, kMaxWaitMs);
}

// Makes one request for most rows and a second, for the part list, only while a multipart upload
// is running.
Result<json> fetch_share_link_status(const config::LocationContext& ctx, std::string_view id) {
  EP_ASSIGN_OR_RETURN(json answer, call_api_checked(ctx, "GET", staging_path(id), std::nullopt));
  EP_TRY(check_not_refused(answer, "Share link response has no data"));
  const json* row = member(answer, "data");
  if (row == nullptr) return Error(Errc::kProtocol, "Share link response has no data");
  std::optional<json> listed;
  const auto upload_id = text_of(*row, "r2UploadId");
  if (upload_id && text_of(*row, "status") == "uploading") {
    const json* folder = member(*row, "isFolder");
    const bool is_folder = folder != nullptr && folder->is_boolean() && folder->get<bool>();
    // The key must be the one the upload was created under, which for a folder is the archive's
    // name rather than kFileKey.
    EP_ASSIGN_OR_RETURN(json parts_answer,
                        call_api_checked(ctx, "POST", staging_path(id, "/multipart/list-parts"),
                                         json{{"key", is_folder ? "archive.zip" : kFileKey},
                                              {"uploadId", *upload_id}}));
    EP_TRY(check_not_refused(parts_answer, "Unknown error"));
    const json* parts = list_member(parts_answer, "parts");
    // An answer without a part list becomes an empty list, so the record says 0 parts done rather
    // than not known.
    listed = parts != nullptr ? *parts : json::array();
  }
  EP_ASSIGN_OR_RETURN(json record, share_link_status_record(id, *row, listed ? &*listed : nullptr));
  return json{{"success", true}, {"data", std::move(record)}};
}

// The source lookups and the option parsing all come before the staging request, so a wrong path,
// an offline endpoint or a bad option value fails before a row is created. Keep new checks above
// that point.
Result<json> publish_share_link(const config::LocationContext& ctx, const CommandMatch& m,
                                const LinkIo& io) {
  auto source = m.value("source");
  if (!source) return Error(Errc::kInvalidInput, "Missing source");
  EP_ASSIGN_OR_RETURN(RemotePath remote, parse_remote_path(*source));
  if (remote.path.empty()) return Error(Errc::kInvalidInput, kSourceMustBeFile);

  EP_ASSIGN_OR_RETURN(json shares, call_api_checked(ctx, "GET", "/api/shares", std::nullopt));
  EP_TRY(check_not_refused(shares, "Cloud did not return a share list"));
  const json* list = member(shares, "data");
  if (list == nullptr || !list->is_array()) {
    return Error(Errc::kProtocol, "Cloud did not return a share list");
  }
  const json* share = nullptr;
  // Both names must match, since two endpoints can each have a share of the same name. |share|
  // points into |shares|, which has to stay alive and unchanged while it is used.
  for (const json& s : *list) {
    if (text_of(s, "name").value_or("") == remote.share &&
        share_endpoint_name(s) == remote.endpoint) {
      share = &s;
      break;
    }
  }
  if (share == nullptr) {
    return Error(Errc::kNotFound,
                 fmt::format("Share '{}:{}' not found", remote.endpoint, remote.share));
  }
  auto share_id = text_of(*share, "id");
  if (!share_id) return Error(Errc::kProtocol, "Share has no id");
  auto endpoint_id = text_of(*share, "endpointId");
  if (!endpoint_id) {
    // The id may come as a field of the share row or inside its endpoint object; the row's own
    // field wins.
    if (const json* endpoint = member(*share, "endpoint")) endpoint_id = text_of(*endpoint, "id");
  }
  if (!endpoint_id) return Error(Errc::kProtocol, "Share has no endpoint id");

  EP_ASSIGN_OR_RETURN(
      json status_answer,
      call_api_checked(ctx, "GET", "/api/endpoints/status/" + percent_encode(*endpoint_id),
                       std::nullopt));
  EP_TRY(check_not_refused(status_answer, "Endpoint status not found"));
  const json* status_data = member(status_answer, "data");
  const json* endpoint = status_data == nullptr ? nullptr : member(*status_data, "endpoint");
  if (endpoint == nullptr) return Error(Errc::kProtocol, "Endpoint status not found");
  const std::string online = text_of(*endpoint, "status").value_or("unknown");
  // The endpoint has to answer the stat below and then upload the file itself. A missing status
  // reads as "unknown" and is refused as well.
  if (online != "online") {
    return Error(Errc::kUnavailable,
                 fmt::format("Source endpoint '{}' is {}", remote.endpoint, online));
  }

  EP_ASSIGN_OR_RETURN(
      json stat_answer,
      call_endpoint_rpc(ctx, *endpoint_id, kBrowseProtocol,
                        json{{"action", "stat"}, {"shareId", *share_id}, {"path", remote.path}}));
  EP_TRY(check_not_refused(stat_answer, "Endpoint stat returned no data"));
  const json* stat = member(stat_answer, "data");
  if (stat == nullptr || stat->is_null()) {
    return Error(Errc::kProtocol, "Endpoint stat returned no data");
  }
  // The stat result inside "data" has a success flag of its own, so the file lookup can fail even
  // though the call passed check_not_refused.
  if (const json* success = member(*stat, "success");
      success != nullptr && success->is_boolean() && !success->get<bool>()) {
    return Error(Errc::kNotFound, text_of(*stat, "error").value_or("Endpoint stat failed"));
  }
  const json* file = member(*stat, "file");
  if (file == nullptr || file->is_null()) {
    return Error(Errc::kNotFound, fmt::format("File not found in share '{}'", remote.share));
  }
  // An entry without a type also ends here, because an empty optional compares unequal to "file".
  if (text_of(*file, "type") != "file") {
    return Error(Errc::kInvalidInput, "Folder publish is not supported yet");
  }
  auto file_size = count_of(*file, "size");
  if (!file_size) return Error(Errc::kProtocol, "Failed to determine file size");
  std::string file_name = text_of(*file, "name").value_or("");
  if (file_name.empty()) {
    // Falls back to the last path segment: "docs/a.txt" gives "a.txt", and a path without a slash
    // is used whole.
    const auto slash = remote.path.rfind('/');
    file_name = slash == std::string::npos ? remote.path : remote.path.substr(slash + 1);
  }
  // Parsed here although it is first used after the dispatch, so that an invalid number stops the
  // command before the staging row exists.
  EP_ASSIGN_OR_RETURN(std::uint64_t wait_ms, link_wait_timeout(m));

  EP_ASSIGN_OR_RETURN(
      json body, staging_body(m, io, file_name, *file_size, *endpoint_id, *share_id, remote.path));
  EP_ASSIGN_OR_RETURN(json staging, call_api_checked(ctx, "POST", "/api/cloud-staging", body));
  EP_TRY(check_not_refused(staging, "Failed to create share link staging"));
  const json* staging_data = member(staging, "data");
  if (staging_data == nullptr) {
    return Error(Errc::kProtocol, "Failed to create share link staging");
  }
  auto staging_id = text_of(*staging_data, "id");
  if (!staging_id) return Error(Errc::kProtocol, "Share link staging response has no id");

  // With no parts to upload there is nothing to dispatch or wait for, so an empty file is
  // completed directly.
  if (*file_size == 0) {
    EP_ASSIGN_OR_RETURN(
        json completed,
        call_api_checked(ctx, "POST", staging_path(*staging_id, "/complete"), std::nullopt));
    EP_TRY(check_not_refused(completed, "Unknown error"));
    return fetch_share_link_status(ctx, *staging_id);
  }
  EP_ASSIGN_OR_RETURN(PartPlan plan, share_link_part_plan(*file_size));
  EP_ASSIGN_OR_RETURN(json created,
                      call_api_checked(ctx, "POST", staging_path(*staging_id, "/multipart/create"),
                                       json{{"key", kFileKey}}));
  EP_TRY(check_not_refused(created, "Failed to create multipart upload"));
  const json* created_data = member(created, "data");
  auto upload_id = created_data == nullptr ? std::nullopt : text_of(*created_data, "uploadId");
  if (!upload_id) return Error(Errc::kProtocol, "Failed to create multipart upload");

  // The part size sent must be the plan's, because upload_complete later expects exactly
  // plan.part_count parts. kDispatchChunkSize goes in a field of its own and does not affect that
  // count.
  const json dispatch = {
      {"path", remote.path},
      {"isFolder", false},
      {"chunkSize", kDispatchChunkSize},
      {"fileSize", *file_size},
      {"multipart", {{"partUrls", json::array()}, {"partSize", plan.part_size}}}};
  EP_ASSIGN_OR_RETURN(
      json dispatched,
      call_api_task_signed(ctx, "POST", staging_path(*staging_id, "/dispatch-upload"), dispatch));
  EP_TRY(check_not_refused(dispatched, "Unknown error"));
  // The upload has been dispatched by now, so leaving early returns its current status and does
  // not stop it.
  if (m.flag("no-wait") || wait_ms == 0) return fetch_share_link_status(ctx, *staging_id);

  const bool show_progress = io.output != "json";
  ProgressLine line(io.err, io.err_terminal);
  const auto show_parts = [&](std::uint64_t done, std::uint64_t bytes) {
    line.show(fmt::format("  {}/{} parts  {}/{}   ", done, plan.part_count,
                          format_bytes(std::min(*file_size, bytes)), format_bytes(*file_size)));
  };
  const json list_body = {{"key", kFileKey}, {"uploadId", *upload_id}};
  const auto start = std::chrono::steady_clock::now();
  // Each pass lists the parts first and looks at the clock afterwards, so an upload that completes
  // during the last sleep is still finalized.
  for (;;) {
    EP_ASSIGN_OR_RETURN(
        json listing,
        call_api_checked(ctx, "POST", staging_path(*staging_id, "/multipart/list-parts"),
                         list_body));
    EP_TRY(check_not_refused(listing, "Unknown error"));
    const json* parts_ptr = list_member(listing, "parts");
    // A missing list counts as no parts yet and polling goes on; only a failed or refused request
    // ends the loop with an error.
    const json parts = parts_ptr != nullptr ? *parts_ptr : json::array();
    const std::uint64_t done = parts.size();
    const std::uint64_t bytes = listed_bytes(parts);
    if (upload_complete(parts, plan, *file_size)) {
      EP_ASSIGN_OR_RETURN(json finalized,
                          call_api_checked(ctx, "POST", staging_path(*staging_id, "/finalize"),
                                           json{{"key", kFileKey},
                                                {"uploadId", *upload_id},
                                                {"parts", collect_uploaded_parts(parts)}}));
      EP_TRY(check_not_refused(finalized, "Unknown error"));
      if (show_progress) {
        // The finished counts, on a line of their own before the notice.
        show_parts(done, bytes);
        line.end();
        io.err("Share link ready.\n");
      }
      return fetch_share_link_status(ctx, *staging_id);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::milliseconds(wait_ms)) {
      if (show_progress) show_parts(done, bytes);
      io.sleep(kPartPollInterval);
      continue;
    }
    // The deadline has passed, which is a successful result marked "timedOut". The counts from the
    // last listing overwrite those of the fresh record, so they match what the wait saw, and the
    // upload id is added. No request here cancels the upload.
    EP_ASSIGN_OR_RETURN(json result, fetch_share_link_status(ctx, *staging_id));
    if (json* data = &result["data"]; data->is_object()) {
      (*data)["timedOut"] = true;
      (*data)["uploadId"] = *upload_id;
      (*data)["partsDone"] = done;
      (*data)["partsTotal"] = plan.part_count;
      (*data)["bytesDone"] = std::min(*file_size, bytes);
      (*data)["bytesTotal"] = *file_size;
    }
    return result;
  }
}

std::vector<std::string> share_link_urls(const json& answer, std::string_view app_base) {
  const json* data = member(answer, "data");
  std::vector<std::string> urls;
  if (data == nullptr) return urls;
  auto add = [&](const json& row) {
    if (auto slug = text_of(row, "slug"); slug && !slug->empty()) {
      urls.push_back(fmt::format("{}/s/{}", app_base, *slug));
    }
  };
  // `link list` answers with an array, while publish and status give one record; both go through
  // the same slug check.
  if (data->is_array()) {
    for (const json& row : *data) add(row);
  } else {
    add(*data);
  }
  return urls;
}

namespace {

// After a table: the address of each link, so it can be copied as it stands.
void print_share_link_urls(const config::LocationContext& ctx, const json& answer,
                           const LinkIo& io) {
  // With JSON output, extra lines would make the text on standard output unparsable.
  if (io.output == "json") return;
  const std::string base = web_app_base_url(build_api_client(ctx).base_url);
  for (const std::string& url : share_link_urls(answer, base)) io.out("Link: " + url + "\n");
}

}  // namespace

Result<void> run_link_command(const config::LocationContext& ctx, const CommandMatch* sub,
                              const LinkIo& io) {
  if (sub == nullptr) {
    return Error(Errc::kInvalidInput,
                 "Missing link subcommand. Use `tarnbeck link list` or `tarnbeck link publish "
                 "--help`.");
  }
  // This comes before the name is looked at, so even an unknown subcommand reports the missing
  // login first.
  if (!has_user_token(ctx)) return Error(Errc::kInvalidInput, kNotLoggedIn);
  const std::string& name = sub->name;
  if (name == "list") {
    EP_ASSIGN_OR_RETURN(json answer,
                        call_api_checked(ctx, "GET", "/api/cloud-staging", std::nullopt));
    EP_TRY(check_not_refused(answer, "Unknown error"));
    io.render(answer,
              {"id", "slug", "fileName", "fileSize", "status", "downloadCount", "expiresAt"});
    print_share_link_urls(ctx, answer, io);
    return ok();
  }
  if (name == "publish" || name == "create") {
    EP_ASSIGN_OR_RETURN(json result, publish_share_link(ctx, *sub, io));
    io.render(result, share_link_columns());
    print_share_link_urls(ctx, result, io);
    return ok();
  }
  if (name == "status" || name == "delete" || name == "rm") {
    auto id = sub->value("id");
    if (!id) return Error(Errc::kInvalidInput, "Missing share link ID");
    if (name == "status") {
      EP_ASSIGN_OR_RETURN(json result, fetch_share_link_status(ctx, *id));
      io.render(result, share_link_columns());
      print_share_link_urls(ctx, result, io);
      return ok();
    }
    // With --yes nothing is read from standard input, so the command can run unattended.
    if (!sub->flag("yes")) {
      // The initial value only gives |go| something to hold; confirmed overwrites it with the
      // answer or the read error.
      Result<bool> go = false;
      if (!confirmed(fmt::format("Delete share link {}? (y/N) ", *id), io, go)) {
        return std::move(go).error();
      }
      // Declining is a normal outcome: it returns ok without having sent the delete request.
      if (!*go) {
        io.out("Cancelled.\n");
        return ok();
      }
    }
    EP_ASSIGN_OR_RETURN(json answer,
                        call_api_checked(ctx, "DELETE", staging_path(*id), std::nullopt));
    EP_TRY(check_not_refused(answer, "Unknown error"));
    io.render(answer, {});
    return ok();
  }
  return Error(Errc::kInvalidInput, fmt::format("Unknown link subcommand: {}", name));
}

}  // namespace tarnbeck::cli
