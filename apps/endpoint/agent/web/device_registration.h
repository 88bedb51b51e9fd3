// OVERVIEW: the account binding of a device-code sign-in and the registration it stores in
// "config.toml". Both device-code polls (the first-pair setup server's and the full router's)
// use it, so one rule decides who may sign in on this device:
//
//   - a device with an "org_id" accepts the approving user when the cloud's answer names that
//     organisation, or when the user is the recorded owner; an answer whose record can carry no
//     organisation at all (the re-authentication poll) is accepted for any user;
//   - a device with an "owner_user_id" and no "org_id" accepts only that user;
//   - a device with neither accepts anyone.
//
// An empty approving user id is never the owner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent::web {

inline constexpr char kBoundToOtherAccount[] =
    "This device is registered to a different TarnBeck account.";
inline constexpr char kBoundToOtherAccountCode[] = "ENDPOINT_BOUND_TO_OTHER_ACCOUNT";

// What the cloud's answer to a sign-in (a device-code registration or re-authentication, or a
// browser sign-in) says about the signed-in user.
struct ApprovingAccount {
  std::string user_id;                // empty when the answer has none
  std::optional<std::string> org_id;  // the organisation the answer names, if any
};

// True when |account| may sign in on the device configured by |config|: on a device bound to an
// organisation, a user the answer places in that organisation or the owner; on a device bound
// to an owner, that owner; on an unbound device, anyone. An empty user id is nobody: it is never
// the owner nor a member.
bool sign_in_allowed(const config::EndpointConfig& config, const ApprovingAccount& account);

// The registration an approved device-code answer carries.
struct DeviceRegistration {
  ApprovingAccount account;
  std::optional<std::string> endpoint_id;  // set together with endpoint_name
  std::optional<std::string> endpoint_name;
  std::optional<std::string> endpoint_token;
  std::optional<std::string> org_name;
};

// Applies |reg| to |config| when sign_in_allowed: endpoint id and name, token, organisation id
// and name (each only when given; nothing is cleared) and, when the device has no owner yet and
// the user id is not empty, "owner_user_id". Returns kBoundToOtherAccount, changing nothing,
// when refused.
std::optional<std::string> merge_device_registration(config::EndpointConfig& config,
                                                     const DeviceRegistration& reg);

// merge_device_registration on the file under its lock (a missing file starts from the
// defaults). The refusal text, or none when stored. Errors: the configuration store's (lock,
// read, write); the file is then as it was. Blocking.
Result<std::optional<std::string>> persist_device_registration(
    const std::filesystem::path& config_path, const DeviceRegistration& reg);

}  // namespace tarnbeck::agent::web
