// OVERVIEW: the account binding of a sign-in and the registration it stores in "config.toml".
// Both device-code polls (the first-pair setup server's and the full router's) and the browser
// sign-in use it, so one rule decides who may sign in on this device:
//
//   - a device with an "org_id" accepts the approving user when the cloud's answer names that
//     organisation, or when the user is the recorded owner; the re-authentication poll and the
//     browser sign-in name no organisation, so there only the owner is accepted;
//   - a device with an "owner_user_id" and no "org_id" accepts only that user;
//   - a device with neither accepts anyone (its first registration records the owner).
//
// An answer that names no user is nobody: it never signs in and never registers the device.
// A paired device whose file names no owner is not "unbound": the re-authentication and
// browser sign-in routes first learn its owner (command_line_owner, else the cloud's record of
// the endpoint) and refuse everyone while it stays unknown.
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
inline constexpr char kNoApprovingUser[] =
    "Registration approved but the cloud named no user; this device was not paired.";

// What the cloud's answer to a sign-in (a device-code registration or re-authentication, or a
// browser sign-in) says about the signed-in user.
struct ApprovingAccount {
  std::string user_id;                // empty when the answer has none
  std::optional<std::string> org_id;  // the organisation the answer names, if any
};

// True when |account| may sign in on the device configured by |config|: on a device bound to an
// organisation, a user the answer places in that organisation or the owner; on a device bound
// to an owner, that owner; on an unbound device, anyone. An empty user id is nobody: it is never
// allowed.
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
// and name (each only when given; nothing is cleared) and, when the device has no owner yet,
// "owner_user_id". Returns kNoApprovingUser for an empty user id and kBoundToOtherAccount when
// refused otherwise, changing nothing.
std::optional<std::string> merge_device_registration(config::EndpointConfig& config,
                                                     const DeviceRegistration& reg);

// merge_device_registration on the file under its lock (a missing file starts from the
// defaults). The refusal text, or none when stored. Errors: the configuration store's (lock,
// read, write); the file is then as it was. Blocking.
Result<std::optional<std::string>> persist_device_registration(
    const std::filesystem::path& config_path, const DeviceRegistration& reg);

// The owner a command line recorded when it paired this device: the file's "user_id" (a
// non-empty string), which older command lines wrote instead of "owner_user_id". None when the
// file has none or cannot be read.
std::optional<std::string> command_line_owner(const std::filesystem::path& config_path);

// Records |user_id| as "owner_user_id" under the file's lock when the file, as it is now, is
// paired to |endpoint_id| and names no owner yet. True when written. Errors: the store's.
Result<bool> record_owner(const std::filesystem::path& config_path,
                          const std::optional<std::string>& endpoint_id,
                          const std::string& user_id);

}  // namespace tarnbeck::agent::web
