// OVERVIEW: what `service install` prepares on the machine before it registers the service:
// the machine directory kept root-only, the installing user's sign-in copied into the machine
// "config.toml", an install-channel API URL applied, the operator's uid recorded in
// "local_operator_sid" (the agent lets that account use its local socket), and the shared
// folder that the operator's group may use.
//
// The machine "config.toml" is edited key by key at the top level; every other part of the file
// (other keys, tables, comments, layout) stays as it is. It is written owner-only (0600) and,
// when root writes it, stays root's: nothing here gives other accounts read access.
//
// Messages go to the |err| sinks given; nothing here retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

// The machine's shared folder: root's, in the operator's group, 2770.
inline constexpr char kSharedFolder[] = "/srv/tarnbeck";

// The document text of |path|: empty when the file does not exist.
// Errors: "read {path}" (the cause beneath), "parse {path}" when it is not valid TOML.
Result<std::string> load_config_document(const std::filesystem::path& path);

// Writes |text| to |path| (parent created 0700, "create {dir}"), owner-only through a temporary
// sibling and a rename ("write {path}"), then keeps it root's when root writes it.
Result<void> save_config_document(const std::filesystem::path& path, std::string_view text);

// The top-level string |key| of |text| trimmed, when it is not blank; for "api_url" a value
// holding the build placeholder does not count. None for anything else (also bad TOML).
std::optional<std::string> usable_string(std::string_view text, std::string_view key);

// |text| with the top-level |key| set to the string |value|. Errors: kCorrupt (not TOML).
Result<std::string> with_string_key(std::string_view text, std::string_view key,
                                    std::string_view value);

// Copies the sign-in of |source| into |machine| when |source| has an endpoint token and
// |machine| has none: api_url only when the machine has none, then endpoint_token, user_id,
// endpoint_id, endpoint_name and machine_id where the source has a usable value, and
// owner_user_id (the agent's owner) from the source's owner_user_id, else its user_id; with
// neither, the machine file keeps no owner of its own. True when it wrote the machine file.
// Errors: those of load and save.
Result<bool> seed_machine_login(const std::filesystem::path& source,
                                const std::filesystem::path& machine);

// Points the machine's api_url at |url| (trimmed; a blank one changes nothing) unless it already
// is |url| or holds a custom value (one that is neither the production nor the staging API);
// says what it did on |err|.
void apply_install_channel_api_url(const std::filesystem::path& machine, const std::string& url,
                                   const TextSink& err);

// "invalid operator uid" unless |text| is a decimal uid (1 to 10 digits, below 4294967295).
Result<void> validate_operator_uid(std::string_view text);

// The installing operator: TARNBECK_INSTALL_OPERATOR_SID (trimmed, from --operator-sid), else
// SUDO_UID, else PKEXEC_UID, else |real_uid|; checked with validate_operator_uid.
Result<std::string> resolve_installing_operator(const config::EnvLookup& env,
                                                std::uint32_t real_uid);

// Creates |dir| with its parents and makes it root's (|owner|) with mode 0700, without following
// a link in its place. Errors: kIo, kPermission.
Result<void> lock_machine_directory(const std::filesystem::path& dir, std::uint32_t owner = 0);

// Creates |folder| (parents too) and makes it |owner|'s, in the group |group|, mode 2770,
// acting on the folder itself (a link in its place is refused). Prints "  Share folder: {}".
// Errors: "create {folder}" with the cause; the ownership or mode change's error.
Result<void> prepare_shared_folder(const std::filesystem::path& folder, std::uint32_t owner,
                                   std::uint32_t group, const TextSink& err);

}  // namespace tarnbeck::cli
