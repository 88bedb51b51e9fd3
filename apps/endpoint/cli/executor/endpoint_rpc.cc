#include "apps/endpoint/cli/executor/endpoint_rpc.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/executor/epk_sign.h"
#include "apps/endpoint/cli/executor/executor.h"

namespace tarnbeck::cli {

Result<nlohmann::json> call_endpoint_rpc(const config::LocationContext& ctx,
                                         std::string_view endpoint_id, std::string_view protocol,
                                         const nlohmann::json& request) {
  const std::optional<std::string> token_text = load_automation_token(ctx);
  const CliApiClient client = build_api_client(ctx);
  const std::string path = fmt::format("/api/endpoints/{}/request", percent_encode(endpoint_id));
  nlohmann::json body = {{"protocol", std::string(protocol)}, {"request", request}};
  EP_ASSIGN_OR_RETURN(ApiAnswer answer, send_cli_request(client, "POST", path, body));
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  const bool locked = answer.body.is_object() && answer.body.contains("code") &&
                      answer.body["code"] == "ENDPOINT_LOCK_REQUIRED";
  if (!locked) {
    EP_TRY(check_api_response(answer.status, answer.body));
    return std::move(answer.body);
  }
  if (!token_text) return local_signing_required_error();
  EP_ASSIGN_OR_RETURN(AutomationToken token, parse_automation_token(*token_text));
  body["epkAuth"] = sign_epk_request(token, endpoint_id, protocol, request);
  EP_ASSIGN_OR_RETURN(ApiAnswer second, send_cli_request(client, "POST", path, body));
  EP_TRY(check_api_response(second.status, second.body));
  return std::move(second.body);
}

std::optional<RemoteFileEntry> browse_file_entry(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  RemoteFileEntry entry;
  entry.name = name->get<std::string>();
  auto type = element.find("type");
  entry.folder = type != element.end() && type->is_string() && *type == "folder";
  auto size = element.find("size");
  if (size != element.end() && size->is_number_unsigned()) {
    entry.size = size->get<std::uint64_t>();
  } else if (size != element.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    entry.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
  }
  return entry;
}

Result<std::vector<RemoteFileEntry>> entries_of_browse_answer(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("data")) {
    return Error(Errc::kProtocol, "Browse returned no data");
  }
  const nlohmann::json& data = answer["data"];
  if (data.is_object()) {
    auto success = data.find("success");
    if (success != data.end() && success->is_boolean() && !success->get<bool>()) {
      auto error = data.find("error");
      return Error(Errc::kProtocol, error != data.end() && error->is_string()
                                        ? error->get<std::string>()
                                        : std::string("Unknown browse error"));
    }
    auto files = data.find("files");
    if (files != data.end() && files->is_array()) {
      std::vector<RemoteFileEntry> entries;
      for (const auto& element : *files) {
        if (auto entry = browse_file_entry(element)) entries.push_back(std::move(*entry));
      }
      return entries;
    }
  }
  return Error(Errc::kProtocol, "Browse returned no file list");
}

Result<std::vector<RemoteFileEntry>> browse_remote_share(const config::LocationContext& ctx,
                                                         std::string_view endpoint_id,
                                                         std::string_view share_id,
                                                         std::string_view path) {
  const nlohmann::json request = {
      {"action", "list"}, {"shareId", std::string(share_id)}, {"path", std::string(path)}};
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      call_endpoint_rpc(ctx, endpoint_id, "/tarnbeck/browse/1.0.0", request));
  return entries_of_browse_answer(answer);
}

}  // namespace tarnbeck::cli
