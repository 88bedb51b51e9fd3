// OVERVIEW: "config.toml" as a record, EndpointConfig, with its reader and its fresh writer.
//
// parse_endpoint_config reads exact, case-sensitive keys in document order ("token" is an alias
// of endpoint_token), skips unknown keys, and fails the whole document on the first value of the
// wrong type, with the reader's position and a message such as
// "invalid type: integer `5`, expected a string". render_endpoint_config writes the record
// afresh; saving over an existing file goes through the layout-keeping editor of the store
// instead (config_store.h), so comments and keys of other programs survive.
//
// Four fields are secrets (endpoint_token, user_token and the two private keys). The record has
// no text or debug form, so none of them reaches a log line through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/env.h"
#include "core/config/transfer_tuning.h"
#include "core/config/utc_time.h"

namespace tarnbeck::config {

// The table [shares].
struct SharesConfig {
  bool auto_authorize = false;
  bool auto_discover_shares = false;
  bool operator==(const SharesConfig&) const = default;
};

// One authorised share, in "config.toml" (authorized_shares) and in "shares.toml" (shares).
struct AuthorizedShare {
  std::string id;  // the cloud's id; empty while the cloud does not know the share
  std::string name;
  std::string local_path;  // kept exactly as given
  UtcTime authorized_at{};
  std::optional<UtcTime> last_synced_at;
  // Added by a signed-in user of the local web interface rather than by the administrator's
  // configuration: key "made_in_session", written only when true, read from the table form
  // only (an entry without it, as every entry written before it existed, is the
  // administrator's). In machine mode such a share gets only its user's rights
  // (share_folder_rules.h).
  bool made_in_session = false;
  bool operator==(const AuthorizedShare&) const = default;
};

struct EndpointConfig {
  std::string api_url;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> endpoint_type;
  std::optional<std::string> endpoint_token;  // secret
  std::optional<std::string> local_operator_sid;
  std::optional<std::string> machine_id;
  std::optional<std::string> ed25519_private_key;  // secret
  std::optional<std::string> x25519_private_key;   // secret
  std::optional<std::string> epk_public_key;
  std::optional<std::string> epk_fingerprint;
  std::optional<std::string> epk_pinned_key;
  std::optional<std::string> epk_pinned_fingerprint;
  std::optional<std::string> epk_pinned_at;
  std::optional<std::string> epk_pending_key;
  std::optional<std::string> epk_pending_fingerprint;
  bool epk_pending_heartbeat_managed = false;
  bool epk_removal_pending = false;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> user_token;  // secret
  std::optional<std::string> user_email;
  std::optional<std::string> default_org_id;
  std::optional<SharesConfig> shares;
  std::vector<AuthorizedShare> authorized_shares;
  std::optional<TransferConfig> transfer;
  std::uint16_t web_port = 9090;
  std::string web_bind;
  std::vector<std::string> web_allowed_hosts;

  bool operator==(const EndpointConfig&) const = default;
};

// The defaults of the three keys whose absence is filled from the environment. Each is called
// only when its key is absent.
struct ConfigDefaults {
  std::function<std::string()> api_url;
  std::function<std::uint16_t()> web_port;
  std::function<std::string()> web_bind;

  // TARNBECK_API_URL / TARNBECK_WEB_PORT / TARNBECK_WEB_BIND of |env|, with the NAS test for
  // the bind address.
  static ConfigDefaults from_env(EnvLookup env, std::function<bool()> is_nas);
  // The real process.
  static ConfigDefaults from_process();
};

// The built-in cloud API base URL (a build setting).
inline constexpr char kBuiltinApiUrl[] = "https://api.tarnbeck.com";

std::string default_api_url(const EnvLookup& env);
// A port written as decimal text: one leading "+" allowed, then ASCII digits only (leading zeros
// too, nothing trimmed), at most 65535. None for anything else.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
std::uint16_t default_web_port(const EnvLookup& env);
std::string default_web_bind(const EnvLookup& env, bool is_nas);
std::string default_api_url();
std::uint16_t default_web_port();
std::string default_web_bind();

// The record an empty document gives.
EndpointConfig default_endpoint_config(const ConfigDefaults& defaults);
EndpointConfig default_endpoint_config();

// Errors: kCorrupt with the reader's text (the store wraps it as "TOML parse error: {}").
Result<EndpointConfig> parse_endpoint_config(std::string_view text, const ConfigDefaults& defaults);
Result<EndpointConfig> parse_endpoint_config(std::string_view text);

// The document text without the comment header; never fails for any record.
std::string render_endpoint_config(const EndpointConfig& config);

// Sets every key-pinning field to none and both key-pinning flags to false.
void clear_epk_state(EndpointConfig& config);

}  // namespace tarnbeck::config
