// OVERVIEW: the account commands: `login` and `pair` (device-code sign-in and endpoint
// registration), `unpair`, `logout` and `whoami`, with the small pure pieces they are built
// from (the device-code answer, the poll answers, the identity record).
//
// Requests go to the run's API base URL through the executor; the code request and the polls
// carry no credential. Polls wait |AccountIo::sleep| between attempts and go on while the cloud
// cannot be reached; tokens are stored, never printed or logged.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/executor/daemon_client.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct AccountIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Used by `pair` to apply the saved credentials; none in tests that stop short of that.
  std::function<void()> apply_credentials;
  // Whether the service is installed (the hint after pairing).
  bool service_installed = false;
};

inline constexpr char kDevicePageUrl[] = "https://app.tarnbeck.com/device";
inline constexpr auto kPollInterval = std::chrono::seconds(2);

struct DeviceCode {
  std::string user_code;
  std::string device_code;
  std::string verification_url;
  bool operator==(const DeviceCode&) const = default;
};

// Errors: "Invalid response from device-code endpoint", "Missing userCode", "Missing deviceCode".
Result<DeviceCode> read_device_code_answer(const nlohmann::json& answer);

// The state of one poll answer: "data" when present, else the answer itself; status "pending"
// when missing or not text.
std::string poll_status(const nlohmann::json& answer);

// True when some text of |error|'s chain, outermost first, begins with "Failed to reach ".
bool is_unreachable_error(const Error& error);

// The identity record of `whoami` (keys in ascending order) and its columns.
nlohmann::json build_whoami_record(const CliConfig& config, const nlohmann::json* live);
std::vector<std::string> whoami_columns();

// The guard text of a second `pair` (standard error).
std::string already_paired_text(const CliConfig& config);

// The endpoint name sent when pairing: the host name trimmed, "tarnbeck-cli" when blank.
std::string endpoint_name_from_host(std::optional<std::string> host);

// The endpoint name sent when pairing: the configured name (`config set endpoint_name`) when it
// is not blank, so a name the user chose survives pairing; else endpoint_name_from_host(host).
std::string pairing_endpoint_name(const std::optional<std::string>& configured,
                                  std::optional<std::string> host);

// |config|'s machine_id, a new random UUID (version 4) stored into it first when it has none.
// Nothing is saved.
std::string ensure_cli_machine_id(CliConfig& config);

// The keys a registration answer sets on |config|; user_id is the approving user, whom the
// pairing records as the device's owner, left unset when the answer names nobody (absent or
// empty). Error (kProtocol): "No endpointToken in response".
Result<void> apply_registration(const nlohmann::json& answer, CliConfig& config);

// Leaves a named owner as it is; else sets user_id to the owner of the cloud's record of the
// endpoint (GET "/api/endpoints/status/{id}" with the new endpoint token). Error (kProtocol):
// "No userId in response" when neither names one (or the record cannot be read), since a
// device without an owner would let every account sign in.
Result<void> learn_registered_owner(const config::LocationContext& ctx, CliConfig& config);

Result<void> run_login(const config::LocationContext& ctx, const AccountIo& io);
Result<void> run_pair(const config::LocationContext& ctx, bool force, const AccountIo& io);
// Revokes the endpoint token in the cloud (unless |local_only|), stops an agent that answers on
// |agent| with `stop_agent`, and removes the binding keys. Only a configuration that cannot be
// rewritten fails it; a failed revoke or an agent that does not stop is a printed line.
Result<void> run_unpair(const config::LocationContext& ctx, bool local_only,
                        const DaemonClient& agent, const AccountIo& io);
Result<void> run_logout(const config::LocationContext& ctx, const AccountIo& io);
// The record to render, after the live lookup (a failed one leaves a note on |io.err|).
nlohmann::json whoami_record(const config::LocationContext& ctx, const AccountIo& io);

}  // namespace tarnbeck::cli
