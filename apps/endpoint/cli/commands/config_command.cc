/*
 * Carries out the config subcommands and returns the text to print, or an error, to the caller.
 * Each call reads the config file afresh where it needs it, and a change is saved before its
 * message is built. Setting the endpoint name goes one step further and sends the name to the
 * cloud after the local save. Secret values are kept out of the returned text by masking or fixed
 * placeholders.
 */
#include "apps/endpoint/cli/commands/config_command.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/executor/executor.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

Error usage(std::string message) { return Error(Errc::kInvalidInput, std::move(message)); }

// Any load error becomes an empty config, so set, set-context and get-context go on without a
// readable file, while show and get return the error.
CliConfig load_or_empty(const config::LocationContext& ctx) {
  auto loaded = load_cli_config(ctx);
  return loaded ? std::move(*loaded) : CliConfig{};
}

// A paired endpoint takes its name from the cloud each time its agent starts, so a name set
// here only lasts when the cloud's record carries it too. Returns the line that says which.
std::string rename_on_cloud(const config::LocationContext& ctx, const CliConfig& config,
                            const std::string& name) {
  // Both the id and the token are needed to rename the endpoint. Without them the result is empty
  // and set prints just its own line.
  if (!config.endpoint_id || !config.endpoint_token) return {};
  CliApiClient client = build_api_client(ctx);
  // The request is made as the endpoint, so its token replaces the one the client was built with.
  client.token = *config.endpoint_token;
  auto renamed =
      request_json(client, "PATCH", "/api/endpoints/" + percent_encode(*config.endpoint_id),
                   nlohmann::json{{"name", name}});
  // A 2xx answer can still carry the cloud's refusal in its envelope.
  if (renamed) {
    // Turning a refusal into an error here lets it share the warning below with transport and
    // status failures.
    if (auto refused = check_not_refused(*renamed, "Unknown error"); !refused) {
      renamed = std::move(refused).error();
    }
  }
  if (renamed) return fmt::format("Renamed endpoint {} on the cloud.\n", *config.endpoint_id);
  // This is a warning and not an error because the name is already saved locally, so set still
  // succeeds.
  return fmt::format(
      "warning: the cloud did not take the new name ({}); the agent takes the cloud's name "
      "again when it next starts.\n",
      outer_message(renamed.error()));
}

Result<std::string> set_key(const CommandMatch& sub, const config::LocationContext& ctx,
                            const SecretReader& read_secret) {
  auto key = sub.value("key");
  if (!key) return usage("Missing key");
  auto value = sub.value("value");
  if (!value) return usage("Missing value");
  CliConfig config = load_or_empty(ctx);
  // Just these three keys can be set by hand; others, such as user_token or endpoint_id, are
  // refused. The check must stay ahead of cli_config_member, whose result is dereferenced without
  // a test.
  if (*key != "api_url" && *key != "endpoint_name" && *key != "epk_grant_token") {
    return usage(fmt::format("Unknown config key: {}", *key));
  }
  // A "-" reads the token from standard input, which keeps it off the command line. White space
  // around it is trimmed, so " abc " is stored as "abc", and a missing or blank line is refused
  // before anything is saved. For the other keys "-" is an ordinary value.
  if (*key == "epk_grant_token" && *value == "-") {
    EP_ASSIGN_OR_RETURN(std::optional<std::string> line, read_secret());
    std::string token = line ? std::string(config::trim_white_space(*line)) : std::string();
    if (token.empty()) return usage("No token on standard input");
    *value = std::move(token);
  }
  *cli_config_member(config, *key) = *value;
  // Saving comes before the cloud call, so a cloud failure leaves the new name in place and a
  // failed save sends nothing.
  EP_TRY(save_cli_config(ctx, config));
  if (*key == "epk_grant_token") return fmt::format("Set {} (hidden)\n", *key);
  std::string text = fmt::format("Set {} = {}\n", *key, *value);
  if (*key == "endpoint_name") text += rename_on_cloud(ctx, config, *value);
  return text;
}

}  // namespace

// Gives printable text for every key, so an unknown key is an answer and not an error. The user
// and endpoint tokens read "(hidden)" whether or not they are set, while the grant token also
// tells if it is there. The default organisation is not known here; get-context reads it.
std::string config_get_text(const CliConfig& config, std::string_view key) {
  auto or_text = [](const std::optional<std::string>& v, std::string_view unset) {
    return v ? *v : std::string(unset);
  };
  if (key == "api_url") return or_text(config.api_url, "(default)");
  if (key == "user_id") return or_text(config.user_id, "(not set)");
  if (key == "user_email") return or_text(config.user_email, "(not set)");
  if (key == "endpoint_id") return or_text(config.endpoint_id, "(not set)");
  if (key == "endpoint_name") return or_text(config.endpoint_name, "(not set)");
  if (key == "user_token" || key == "endpoint_token") return "(hidden)";
  if (key == "epk_grant_token") return config.epk_grant_token ? "(set — hidden)" : "(not set)";
  return "(unknown key)";
}

Result<std::string> run_config_command(const CommandMatch* sub, const config::LocationContext& ctx,
                                       const SecretReader& read_secret) {
  // A null pointer means that no subcommand was given.
  if (sub == nullptr) return usage("No config subcommand specified");
  const std::string& name = sub->name;
  if (name == "show") {
    EP_ASSIGN_OR_RETURN(CliConfig config, load_cli_config(ctx));
    return render_masked_config(config) + "\n";
  }
  if (name == "get") {
    auto key = sub->value("key");
    if (!key) return usage("Missing key");
    EP_ASSIGN_OR_RETURN(CliConfig config, load_cli_config(ctx));
    return config_get_text(config, *key) + "\n";
  }
  if (name == "set") return set_key(*sub, ctx, read_secret);
  if (name == "path") return config::config_path(ctx).string() + "\n";
  if (name == "set-context") {
    auto org = sub->value("org");
    if (!org) return usage("Missing org");
    CliConfig config = load_or_empty(ctx);
    config.default_org_id = *org;
    EP_TRY(save_cli_config(ctx, config));
    return fmt::format("Default org context set to {}\n", *org);
  }
  if (name == "get-context") {
    CliConfig config = load_or_empty(ctx);
    if (config.default_org_id) return *config.default_org_id + "\n";
    return std::string("(not set) — scoped commands infer org or need --context\n");
  }
  if (name == "unset-context") {
    // Removes the one key without the load and save that set-context uses, and a failure is
    // returned to the caller.
    EP_TRY(remove_config_keys(ctx, {"default_org_id"}));
    return std::string("Default org context cleared\n");
  }
  return usage(fmt::format("Unknown config subcommand: {}", name));
}

}  // namespace tarnbeck::cli
