// OVERVIEW: the command line's own view of "config.toml": where the file lies for this program
// (with the machine-wide file borrowed by a user who has not paired personally), its eleven
// keys, and loading, saving, removing and masked display of them.
//
// Reading: the whole file must be UTF-8 TOML (a leading byte-order mark is skipped); each of
// the program's keys that is present must hold a string, else the file reads as "Failed to
// parse config.toml". Every other key and table belongs to the agent and is never looked at.
//
// Writing shares the agent's discipline: the exclusive lock "config.toml.lock" is held from the
// read to the rename, the document is edited in place (comments, layout and the agent's keys
// and tables survive), and the text reaches the disk through an owner-only temporary file,
// fsync and rename. A file that is not valid TOML is never rewritten. In machine mode the saved
// file stays owner-only and root's.
//
// Borrowing: when config_dir() is the machine directory but the user's own directory is not,
// the session keys (user_token, user_email, default_org_id, epk_grant_token) come from and go
// to the user's own file, the rest from the machine file, which saving never touches. A machine
// file the user may not read counts as one without an endpoint token (no borrowing).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct CliConfig {
  std::optional<std::string> api_url;
  std::optional<std::string> endpoint_token;
  std::optional<std::string> local_operator_sid;
  std::optional<std::string> user_id;
  std::optional<std::string> user_token;
  std::optional<std::string> user_email;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> machine_id;
  std::optional<std::string> default_org_id;
  std::optional<std::string> epk_grant_token;
  bool operator==(const CliConfig&) const = default;
};

// The eleven key names in declared order.
const std::vector<std::string_view>& cli_config_keys();
// The member of |config| named |key|; null for a name that is not one of the eleven.
std::optional<std::string>* cli_config_member(CliConfig& config, std::string_view key);
const std::optional<std::string>* cli_config_member(const CliConfig& config, std::string_view key);

// The user's own "config.toml": TARNBECK_CONFIG_DIR/.config/tarnbeck, else the machine
// directory in machine mode, else the user's configuration folder; never borrowed.
std::filesystem::path user_config_path(const config::LocationContext& ctx);
// True when config_path() is not the user's own file.
bool is_borrowing(const config::LocationContext& ctx);

// One file. A file that does not exist reads as every key unset.
// Errors: "Failed to read <path>" (kIo, cause beneath), "Failed to parse config.toml" (kCorrupt,
// the reader's positioned text beneath).
Result<CliConfig> parse_config_file(const std::filesystem::path& path);
// The configuration as this program sees it, with borrowing (an unreadable user file is then
// ignored). Errors: as parse_config_file for config_path().
Result<CliConfig> load_cli_config(const config::LocationContext& ctx);

// Writes the keys |config| sets (unset keys keep the file's value; local_operator_sid is never
// written). When borrowing, only the four session keys, into the user's own file, and nothing
// at all when none of them is set.
// Errors: "Failed to read <path>", "Failed to parse config.toml" (file unchanged), kIo.
Result<void> save_cli_config(const config::LocationContext& ctx, const CliConfig& config);
// save_cli_config of a pairing, with the agent's "owner_user_id" (the one account the agent
// lets sign in on this device) set to |owner| in the same edit. When borrowing, the owner is
// not written, like the pairing keys.
Result<void> save_pairing(const config::LocationContext& ctx, const CliConfig& config,
                          const std::string& owner);

// Removes |keys| from config_path() and, when borrowing, from the user's own file too. A
// missing file, a file holding none of the keys, and a file that is not valid TOML are left
// alone. Errors: kIo, kPermission.
Result<void> remove_config_keys(const config::LocationContext& ctx,
                                const std::vector<std::string>& keys);

// The set keys as TOML, one per line in declared order, the three secrets as "(hidden)".
std::string render_masked_config(const CliConfig& config);

// The error's outermost text: the last context entry, else the message.
std::string outer_message(const Error& error);

}  // namespace tarnbeck::cli
