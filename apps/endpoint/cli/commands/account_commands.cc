#include "apps/endpoint/cli/commands/account_commands.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "apps/endpoint/cli/supervisor/agent_commands.h"
#include "apps/endpoint/cli/supervisor/service_control.h"
#include "core/config/env.h"
#include "platform/machine_facts.h"

namespace tarnbeck::cli {

namespace {

constexpr char kUnreachablePrefix[] = "Failed to reach ";

// A client of the run's API base URL without any credential.
CliApiClient anonymous_client(const config::LocationContext& ctx) {
  CliApiClient client = build_api_client(ctx);
  client.token.reset();
  return client;
}

CliApiClient client_with(const config::LocationContext& ctx, std::string token) {
  CliApiClient client = build_api_client(ctx);
  client.token = std::move(token);
  return client;
}

Result<nlohmann::json> post(const CliApiClient& client, std::string_view path,
                            const std::optional<nlohmann::json>& body) {
  return request_json(client, "POST", path, body);
}

// A revocation counts as done only when the cloud did not refuse it, whatever the status.
Result<nlohmann::json> revoke(const CliApiClient& client, std::string_view path) {
  EP_ASSIGN_OR_RETURN(nlohmann::json answer, post(client, path, std::nullopt));
  EP_TRY(check_not_refused(answer, "Unknown error"));
  return answer;
}

CliConfig load_or_empty(const config::LocationContext& ctx) {
  auto loaded = load_cli_config(ctx);
  return loaded ? std::move(*loaded) : CliConfig{};
}

std::string shortcut_url(const DeviceCode& code) {
  return fmt::format("{}?code={}", code.verification_url, code.user_code);
}

}  // namespace

Result<DeviceCode> read_device_code_answer(const nlohmann::json& answer) {
  EP_TRY(check_not_refused(answer, "Invalid response from device-code endpoint"));
  const nlohmann::json* data = member(answer, "data");
  if (data == nullptr || !data->is_object()) {
    return Error(Errc::kProtocol, "Invalid response from device-code endpoint");
  }
  DeviceCode code;
  auto user = text_of(*data, "userCode");
  if (!user) return Error(Errc::kProtocol, "Missing userCode");
  auto device = text_of(*data, "deviceCode");
  if (!device) return Error(Errc::kProtocol, "Missing deviceCode");
  code.user_code = std::move(*user);
  code.device_code = std::move(*device);
  code.verification_url = text_of(*data, "verificationUrl").value_or(kDevicePageUrl);
  return code;
}

std::string poll_status(const nlohmann::json& answer) {
  return text_of(data_of(answer), "status").value_or("pending");
}

bool is_unreachable_error(const Error& error) {
  for (auto it = error.context.rbegin(); it != error.context.rend(); ++it) {
    if (it->starts_with(kUnreachablePrefix)) return true;
  }
  return error.message.starts_with(kUnreachablePrefix);
}

nlohmann::json build_whoami_record(const CliConfig& config, const nlohmann::json* live) {
  nlohmann::json record = nlohmann::json::object();
  record["user"] =
      !config.user_token ? std::string("not logged in") : config.user_email.value_or("signed in");
  static constexpr std::pair<const char*, const char*> kLive[] = {
      {"id", "endpoint_id"},     {"name", "endpoint_name"}, {"status", "endpoint_status"},
      {"type", "endpoint_type"}, {"lastSeen", "last_seen"}, {"orgId", "org_id"},
      {"userId", "user_id"}};
  if (live != nullptr && live->is_object()) {
    for (const auto& [from, to] : kLive) {
      auto it = live->find(from);
      if (it != live->end() && !it->is_null()) record[to] = *it;
    }
  }
  if (!config.endpoint_token) {
    record["endpoint"] = "not paired";
  } else {
    const std::pair<const char*, const std::optional<std::string>*> kLocal[] = {
        {"endpoint_id", &config.endpoint_id},
        {"endpoint_name", &config.endpoint_name},
        {"user_id", &config.user_id}};
    for (const auto& [key, value] : kLocal) {
      if (!record.contains(key) && value->has_value()) record[key] = **value;
    }
    // The name when there is one (a name that is no text shows "paired"), else the id.
    auto shown = record.find("endpoint_name");
    if (shown == record.end()) shown = record.find("endpoint_id");
    record["endpoint"] = shown != record.end() && shown->is_string() ? shown->get<std::string>()
                                                                     : std::string("paired");
  }
  record["org_context"] = config.default_org_id.value_or("-");
  return record;
}

std::vector<std::string> whoami_columns() {
  return {"user",          "endpoint",        "org_context",   "endpoint_id",
          "endpoint_name", "endpoint_status", "endpoint_type", "last_seen",
          "org_id",        "user_id"};
}

std::string already_paired_text(const CliConfig& config) {
  return fmt::format(
      "This machine is already paired as '{}'.\n\n"
      "Re-pairing will issue a new token and invalidate the current one,\n"
      "which interrupts any running daemon until it reloads config.\n\n"
      "To proceed anyway, re-run with --force.\n"
      "To start fresh, run `tarnbeck unpair` first.\n",
      config.endpoint_name.value_or("this machine"));
}

std::string endpoint_name_from_host(std::optional<std::string> host) {
  if (!host) return "tarnbeck-cli";
  const std::string_view trimmed = config::trim_white_space(*host);
  return trimmed.empty() ? "tarnbeck-cli" : std::string(trimmed);
}

std::string pairing_endpoint_name(const std::optional<std::string>& configured,
                                  std::optional<std::string> host) {
  if (configured && !config::trim_white_space(*configured).empty()) return *configured;
  return endpoint_name_from_host(std::move(host));
}

std::string ensure_cli_machine_id(CliConfig& config) {
  if (!config.machine_id) config.machine_id = platform::random_uuid_v4();
  return *config.machine_id;
}

Result<void> apply_registration(const nlohmann::json& answer, CliConfig& config) {
  const nlohmann::json& data = data_of(answer);
  auto token = text_of(data, "endpointToken");
  if (!token) return Error(Errc::kProtocol, "No endpointToken in response");
  auto user = text_of(data, "userId");
  config.endpoint_token = std::move(*token);
  if (const nlohmann::json* endpoint = member(data, "endpoint");
      endpoint != nullptr && endpoint->is_object()) {
    if (auto id = text_of(*endpoint, "id")) config.endpoint_id = std::move(*id);
    if (auto name = text_of(*endpoint, "name")) config.endpoint_name = std::move(*name);
  }
  if (user && !user->empty()) {
    config.user_id = std::move(*user);
  } else {
    config.user_id.reset();
  }
  return ok();
}

Result<void> learn_registered_owner(const config::LocationContext& ctx, CliConfig& config) {
  // The approving user becomes the device's owner, the one account the agent lets sign in: a
  // pairing that names nobody would leave the device open to every account.
  if (config.user_id) return ok();
  if (config.endpoint_token && config.endpoint_id) {
    const std::string path = "/api/endpoints/status/" + percent_encode(*config.endpoint_id);
    auto status = request_json(client_with(ctx, *config.endpoint_token), "GET", path, std::nullopt);
    if (status) {
      const nlohmann::json* data = member(*status, "data");
      if (const nlohmann::json* endpoint = data ? member(*data, "endpoint") : nullptr;
          endpoint != nullptr && endpoint->is_object()) {
        if (auto user = text_of(*endpoint, "userId"); user && !user->empty()) {
          config.user_id = std::move(*user);
          return ok();
        }
      }
    }
  }
  return Error(Errc::kProtocol, "No userId in response");
}

Result<void> run_login(const config::LocationContext& ctx, const AccountIo& io) {
  const CliApiClient client = anonymous_client(ctx);
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      post(client, "/api/auth/device-code", nlohmann::json{{"purpose", "login"}}));
  EP_ASSIGN_OR_RETURN(DeviceCode code, read_device_code_answer(answer));
  io.out(
      fmt::format("Open this page in your browser and approve the sign-in:\n  {}\n\nCode: {}\n"
                  "Waiting for approval...\n",
                  shortcut_url(code), code.user_code));
  const nlohmann::json poll_body = {{"deviceCode", code.device_code}};
  std::string token;
  for (;;) {
    io.sleep(kPollInterval);
    auto polled = post(client, "/api/auth/device-code/poll", poll_body);
    if (!polled) {
      if (is_unreachable_error(polled.error())) continue;
      return Error(polled.error().code,
                   fmt::format("Sign-in failed: {}", outer_message(polled.error())));
    }
    const std::string status = poll_status(*polled);
    if (status == "expired") {
      return Error(Errc::kTimeout, "Sign-in code expired. Please run `tarnbeck login` again.");
    }
    if (status == "approved") {
      auto given = text_of(data_of(*polled), "token");
      if (!given) return Error(Errc::kProtocol, "No token in response");
      token = std::move(*given);
      break;
    }
    // A refusal carries no status; polling on would wait for ever on a code the cloud turned down.
    if (auto refused = check_not_refused(*polled, "Unknown error"); !refused) {
      return Error(refused.error().code,
                   fmt::format("Sign-in failed: {}", refused.error().message));
    }
  }
  CliConfig config = load_or_empty(ctx);
  config.user_token = token;
  std::optional<std::string> email;
  if (auto session =
          request_json(client_with(ctx, token), "GET", "/api/auth/session", std::nullopt)) {
    const nlohmann::json* data = member(*session, "data");
    if (const nlohmann::json* user = data ? member(*data, "user") : nullptr) {
      email = text_of(*user, "email");
    }
  }
  config.user_email = email;
  EP_TRY(save_cli_config(ctx, config));
  if (!email) EP_TRY(remove_config_keys(ctx, {"user_email"}));
  io.out(fmt::format("Logged in{}.\n", email ? " as " + *email : std::string()));
  io.out("Multi-org account? Pick a default with `tarnbeck config set-context <org-id>`.\n");
  return ok();
}

Result<void> run_pair(const config::LocationContext& ctx, bool force, const AccountIo& io) {
  if (!force) {
    const CliConfig current = load_or_empty(ctx);
    if (current.endpoint_token) {
      io.err(already_paired_text(current));
      return ok();
    }
  }
  const CliApiClient client = anonymous_client(ctx);
  EP_ASSIGN_OR_RETURN(nlohmann::json answer, post(client, "/api/auth/device-code", std::nullopt));
  EP_ASSIGN_OR_RETURN(DeviceCode code, read_device_code_answer(answer));
  io.out(fmt::format(
      "Open this page in your browser:\n  {}\n\nThen confirm this code matches your terminal:\n"
      "  {}\n\nShortcut link:\n  {}\n\nWaiting for approval...\n",
      code.verification_url, code.user_code, shortcut_url(code)));
  CliConfig config = load_or_empty(ctx);
  auto host = platform::physical_hostname();
  const std::string name = pairing_endpoint_name(
      config.endpoint_name, host ? std::optional<std::string>(*host) : std::nullopt);
  const bool had_machine_id = config.machine_id.has_value();
  const std::string machine_id = ensure_cli_machine_id(config);
  if (!had_machine_id) {
    CliConfig only_machine;
    only_machine.machine_id = machine_id;
    EP_TRY(save_cli_config(ctx, only_machine));
  }
  const nlohmann::json body = {{"deviceCode", code.device_code},
                               {"endpointName", name},
                               {"endpointType", "desktop"},
                               {"machineId", machine_id}};
  nlohmann::json registered;
  for (;;) {
    io.sleep(kPollInterval);
    auto polled = post(client, "/api/endpoints/register-device-code", body);
    if (!polled) {
      if (is_unreachable_error(polled.error())) continue;
      return Error(polled.error().code,
                   fmt::format("Endpoint approval completed, but registration failed: {}",
                               outer_message(polled.error())));
    }
    const std::string status = poll_status(*polled);
    if (status == "expired") return Error(Errc::kTimeout, "Device code expired. Please try again.");
    if (status == "approved") {
      registered = std::move(*polled);
      break;
    }
    if (auto refused = check_not_refused(*polled, "Unknown error"); !refused) {
      return Error(refused.error().code,
                   fmt::format("Endpoint approval completed, but registration failed: {}",
                               refused.error().message));
    }
  }
  CliConfig update;
  EP_TRY(apply_registration(registered, update));
  EP_TRY(learn_registered_owner(ctx, update));
  EP_TRY(save_pairing(ctx, update, *update.user_id));
  io.out("Paired successfully!\n");
  io.out(service_hint(io.service_installed));
  if (io.apply_credentials) io.apply_credentials();
  return ok();
}

Result<void> run_unpair(const config::LocationContext& ctx, bool local_only,
                        const DaemonClient& agent, const AccountIo& io) {
  io.err(fmt::format("[UNPAIR-TRACE] CLI `tarnbeck unpair` invoked (local_only={})\n", local_only));
  const CliConfig config = load_or_empty(ctx);
  if (local_only) {
    io.err(
        "--local-only: skipping cloud revoke. The cloud-side token remains valid until\n"
        "the machine's new owner re-pairs (which will transfer the endpoint via\n"
        "machineId dedupe) or a dashboard admin deletes the endpoint.\n");
  } else if (config.endpoint_token) {
    auto revoked = revoke(client_with(ctx, *config.endpoint_token), "/api/endpoints/unpair");
    if (revoked) {
      io.out("Cloud: endpoint unpaired.\n");
    } else {
      io.err(fmt::format("warning: cloud unpair failed ({}). Continuing with local cleanup.\n",
                         outer_message(revoked.error())));
    }
  } else {
    io.out("No local credentials \u2014 skipping cloud revoke.\n");
  }
  // Only a failure to rewrite the configuration fails the command: the cloud may already have
  // revoked the token, so an agent that will not stop must not keep the keys; `stop_agent` says
  // what went wrong and always succeeds.
  if (agent.ping_daemon()) {
    const AgentCommandIo agent_io{io.out, io.err};
    (void)stop_agent(agent, ctx, agent_io);
  }
  io.err(
      "[UNPAIR-TRACE] CLI unpair: clearing local binding keys "
      "(endpoint_token,user_id,endpoint_id,endpoint_name)\n");
  // "token" is the old spelling of endpoint_token that the agent still honours: left behind, it
  // would keep the machine paired.
  EP_TRY(remove_config_keys(ctx, {"endpoint_token", "user_id", "owner_user_id", "endpoint_id",
                                  "endpoint_name", "token"}));
  io.out(local_only ? "Local pairing data cleared. Re-pair with `tarnbeck pair`.\n"
                    : "Device unpaired.\n");
  return ok();
}

Result<void> run_logout(const config::LocationContext& ctx, const AccountIo& io) {
  const CliConfig config = load_or_empty(ctx);
  if (!config.user_token) {
    io.out("Not logged in.\n");
    return ok();
  }
  auto revoked = revoke(client_with(ctx, *config.user_token), "/api/auth/logout");
  if (!revoked) {
    io.err(fmt::format(
        "warning: could not revoke the session with the cloud ({}); signing out locally. The "
        "session will expire on its own.\n",
        outer_message(revoked.error())));
  }
  EP_TRY(remove_config_keys(ctx, {"user_token", "user_email"}));
  io.out("Signed out.\n");
  return ok();
}

nlohmann::json whoami_record(const config::LocationContext& ctx, const AccountIo& io) {
  const CliConfig config = load_or_empty(ctx);
  if (!config.endpoint_token || !config.user_token || !config.endpoint_id) {
    return build_whoami_record(config, nullptr);
  }
  const std::string path =
      "/api/endpoints/me?" + encode_query_pairs({{"endpointId", *config.endpoint_id}}).front();
  auto live = request_json(client_with(ctx, *config.user_token), "GET", path, std::nullopt);
  // A refusal with a successful status is a failed fetch, whose reason the note gives.
  if (live) {
    if (auto refused = check_not_refused(*live, "Unknown error"); !refused) {
      live = std::move(refused).error();
    }
  }
  if (!live) {
    io.err(fmt::format("note: could not fetch live endpoint status ({}); showing local info.\n",
                       outer_message(live.error())));
    return build_whoami_record(config, nullptr);
  }
  return build_whoami_record(config, member(*live, "data"));
}

}  // namespace tarnbeck::cli
