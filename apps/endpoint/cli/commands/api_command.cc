#include "apps/endpoint/cli/commands/api_command.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/executor/epk_sign.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_positional(const MethodDef& method, const std::string& name) {
  return std::ranges::find(method.positional, name) != method.positional.end();
}

Result<AutomationToken> automation_token(const config::LocationContext& ctx) {
  auto text = load_automation_token(ctx);
  if (!text) return local_signing_required_error();
  return parse_automation_token(*text);
}

// The body of the signed resend, or none when the refusal asks for no signing this command
// can give.
Result<std::optional<nlohmann::json>> signed_resend(const ApiAnswer& refused,
                                                    const std::optional<nlohmann::json>& body,
                                                    const std::string& path,
                                                    const ParamValues& values,
                                                    const config::LocationContext& ctx) {
  auto id = values.find("id");
  const nlohmann::json* protocol = body ? member(*body, "protocol") : nullptr;
  const nlohmann::json* request = body ? member(*body, "request") : nullptr;
  if (code_is(refused.body, "ENDPOINT_LOCK_REQUIRED") && id != values.end() &&
      protocol != nullptr && protocol->is_string() && request != nullptr) {
    EP_ASSIGN_OR_RETURN(AutomationToken token, automation_token(ctx));
    nlohmann::json resend = *body;
    resend["epkAuth"] =
        sign_epk_request(token, id->second, protocol->get_ref<const std::string&>(), *request);
    return std::optional<nlohmann::json>(std::move(resend));
  }
  const nlohmann::json* challenge = member(refused.body, "epkTask");
  if (code_is(refused.body, "EPK_TASK_AUTH_REQUIRED") && challenge != nullptr) {
    EP_ASSIGN_OR_RETURN(AutomationToken token, automation_token(ctx));
    std::vector<std::string> texts;
    std::vector<PlacedId> placed;
    if (body) {
      collect_texts(*body, texts);
      collect_placed_ids(*body, placed);
    }
    for (const auto& [name, value] : values) {
      texts.push_back(value);
      if (std::ranges::find(kSideRoles, name) != std::end(kSideRoles)) {
        placed.push_back(PlacedId{name, value});
      }
    }
    EP_TRY(check_task_challenge(*challenge, path, texts, token.grant, placed));
    EP_ASSIGN_OR_RETURN(nlohmann::json auth, sign_epk_task(token, *challenge));
    nlohmann::json resend = body ? *body : nlohmann::json::object();
    resend["epkTaskAuth"] = std::move(auth);
    return std::optional<nlohmann::json>(std::move(resend));
  }
  return std::optional<nlohmann::json>();
}

}  // namespace

ParamValues collect_api_params(const std::map<std::string, ParamDef>& params,
                               const CommandMatch& matches) {
  ParamValues values;
  for (const auto& [name, param] : params) {
    if (param.type == "boolean") {
      if (matches.flag(name)) values[name] = "true";
    } else if (auto value = matches.value(name)) {
      values[name] = *value;
    }
  }
  return values;
}

std::string fill_path(std::string path, const MethodDef& method, const ParamValues& values) {
  for (const auto& name : method.positional) {
    auto it = values.find(name);
    if (it != values.end()) replace_all(path, "{" + name + "}", percent_encode(it->second));
  }
  for (const auto& [name, value] : values) {
    replace_all(path, "{" + name + "}", percent_encode(value));
  }
  return path;
}

Result<void> run_api_command(const MethodDef& method, const ParamValues& values, const ApiRun& run,
                             const config::LocationContext& ctx, const ApiCommandIo& io) {
  if (run.dry_run) {
    // A secret parameter never reaches the preview.
    ParamValues shown = values;
    for (auto& [name, value] : shown) {
      auto param = method.params.find(name);
      if (param != method.params.end() && param->second.sensitive) value = "(hidden)";
    }
    std::string path = fill_path(method.path, method, shown);
    replace_all(path, percent_encode("(hidden)"), "(hidden)");
    io.err(fmt::format("DRY RUN: {} {}{}\n", method.http_method, run.api_url, path));
    return ok();
  }
  if (method.confirm) {
    io.err("Are you sure? (y/N) ");
    EP_ASSIGN_OR_RETURN(std::optional<std::string> line, io.read_line());
    const std::string_view answer = line ? config::trim_white_space(*line) : std::string_view();
    if (answer != "y" && answer != "Y") {
      io.out("Cancelled.\n");
      return ok();
    }
  }
  std::optional<std::string> token;
  if (auto loaded = load_cli_config(ctx)) token = loaded->user_token;
  if (method.auth == "bearer" && !token) {
    return Error(Errc::kPermission, kNotLoggedIn);
  }
  CliApiClient client = new_cli_client(run.api_url, token);

  std::string path = fill_path(method.path, method, values);
  std::vector<std::pair<std::string, std::string>> query;
  nlohmann::json body_object = nlohmann::json::object();
  for (const auto& [name, param] : method.params) {
    if (is_positional(method, name)) continue;
    auto value = values.find(name);
    if (value == values.end()) continue;
    const std::string location =
        param.location ? *param.location : (method.http_method == "GET" ? "query" : "body");
    if (location == "query") {
      query.emplace_back(name, value->second);
    } else {
      body_object[name] = parse_typed_value(value->second, param.type);
    }
  }
  if (!query.empty()) {
    std::string joined;
    for (const auto& pair : encode_query_pairs(query)) {
      joined += (joined.empty() ? "" : "&") + pair;
    }
    path += "?" + joined;
  }
  std::optional<nlohmann::json> body;
  if (!body_object.empty()) body = std::move(body_object);

  EP_ASSIGN_OR_RETURN(ApiAnswer answer, send_cli_request(client, method.http_method, path, body));
  if (answer.status < 200 || answer.status > 299) {
    EP_ASSIGN_OR_RETURN(std::optional<nlohmann::json> resend,
                        signed_resend(answer, body, path, values, ctx));
    if (!resend) {
      EP_TRY(check_api_response(answer.status, answer.body));
    } else {
      EP_ASSIGN_OR_RETURN(answer, send_cli_request(client, method.http_method, path, resend));
      EP_TRY(check_api_response(answer.status, answer.body));
    }
  }
  io.render(answer.body, method.table_columns);
  return ok();
}

Result<void> run_schema_command(const DiscoverySchema& schema, const ParsedLine& line,
                                const ApiRun& run, const config::LocationContext& ctx,
                                const ApiCommandIo& io) {
  const std::string& resource_name = line.path.front().name;
  auto resource = schema.resources.find(resource_name);
  if (resource == schema.resources.end()) {
    return Error(Errc::kInvalidInput, fmt::format("Unknown resource: {}", resource_name));
  }
  if (line.path.size() < 2) {
    return Error(Errc::kInvalidInput,
                 fmt::format("No method specified. Use `tarnbeck {} --help`", resource_name));
  }
  const CommandMatch& second = line.path[1];
  auto sub = resource->second.subresources.find(second.name);
  if (sub != resource->second.subresources.end()) {
    std::optional<std::string> parent = second.value(sub->second.parent_param);
    if (line.path.size() < 3) {
      return Error(Errc::kInvalidInput,
                   fmt::format("No method specified. Use `tarnbeck {} {} --help`", resource_name,
                               second.name));
    }
    const CommandMatch& leaf = line.path[2];
    auto method = sub->second.methods.find(leaf.name);
    if (method == sub->second.methods.end()) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Unknown method: {} {} {}", resource_name, second.name, leaf.name));
    }
    ParamValues values = collect_api_params(method->second.params, leaf);
    for (const auto& pos : method->second.positional) {
      if (auto v = leaf.value(pos)) values[pos] = *v;
    }
    if (parent) values[sub->second.parent_param] = *parent;
    return run_api_command(method->second, values, run, ctx, io);
  }
  auto method = resource->second.methods.find(second.name);
  if (method == resource->second.methods.end()) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Unknown method: {} {}", resource_name, second.name));
  }
  ParamValues values = collect_api_params(method->second.params, second);
  for (const auto& pos : method->second.positional) {
    if (auto v = second.value(pos)) values[pos] = *v;
  }
  return run_api_command(method->second, values, run, ctx, io);
}

}  // namespace tarnbeck::cli
