// OVERVIEW: which folders of this machine may become a share, one rule for every road that
// creates one (the local web interface, the cloud's share requests, the shares of "config.toml"
// and "shares.toml", NAS discovery) and for the folder picker that offers them.
//
// A folder is closed when it is, or lies inside, a system folder ("/etc", "/proc", "/sys",
// "/dev", "/boot", "/run", "/root") or one of the agent's own folders (its configuration, state
// and program-slot folders): nothing in it is shared or listed. A folder is a holder when it is
// "/" or holds one of the agent's folders: it cannot be shared (that would share the agent's
// secrets), but the picker may still walk through it. Every other folder is open.
//
// In machine mode the agent works with root's rights for people who have fewer, so more is
// closed (MachineFolderRules): every other account's home, every hidden folder (a name beginning
// with ".") inside any account's home, the owner's included, and the system's private state
// ("/var/backups", "/var/cache", "/var/lib", "/var/log", "/var/mail", "/var/spool") unless the
// administrator's configuration names that folder as a share. A folder that holds another
// account's home or private state is a holder. Browsing and the shares a signed-in user adds
// through the web interface (for_session) reach besides only the folders the operator's own
// account could list (its uid, groups, the mode bits and access lists of every folder on the
// way, platform/folder_access.h); the folders the administrator's configuration names keep
// root's rights.
//
// The administrator's folders are taken as written (made absolute and normal, links not
// followed): a link planted in such a path later, or a path that leads through a link, gains
// nothing; where it leads is judged like any other folder.
//
// Folders are compared as canonical paths, whole components at a time ("/etc" does not close
// "/etcetera"). The caller canonicalises the folder it asks about; the agent's folders are
// canonicalised here where they exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_access.h"
#include "platform/machine_facts.h"

namespace tarnbeck::config {

struct AgentFolder {
  enum class Kind { kConfiguration, kState, kSlots };
  Kind kind;
  std::filesystem::path path;
};

// The folder of |config_path|, the machine state folder (machine_config_dir) and |slots_dir|
// (left out when empty), each canonical where it exists.
std::vector<AgentFolder> agent_folders(const std::filesystem::path& config_path,
                                       const std::filesystem::path& slots_dir);

// |inner| is |outer| or lies inside it, whole components at a time (both already canonical or
// normalised; a trailing separator of |outer| counts for nothing).
bool folder_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// What machine mode closes besides; inactive (closing nothing) outside it. Paths canonical.
struct MachineFolderRules {
  bool active = false;
  std::vector<std::filesystem::path> other_homes;    // every account's home but the owner's
  std::vector<std::filesystem::path> homes;          // every account's home
  std::vector<std::filesystem::path> private_state;  // the system's private state folders
  std::vector<std::filesystem::path> configured;     // the administrator's share folders
  platform::AccountAccess operator_account;          // whose rights a session has
  // Browsing, and shares made through a session: what operator_account cannot list is closed.
  bool for_session = false;
};

// A configured share folder as the rules keep it: |local_path| made absolute and normal, no
// link followed.
std::filesystem::path configured_folder(const std::filesystem::path& local_path);

// Active rules from |accounts|. Only people's accounts count (uid 1000 and up, 65534 "nobody"
// aside) whose home is an existing absolute folder other than "/"; the home of |owner| is open
// (its hidden folders are not). The private state folders are taken under |system_root|.
// |configured| are the administrator's share folders (configured_folder). A session has the
// rights of |owner| (its groups from the system's databases), or with no owner only what every
// account may read. for_session is left false.
MachineFolderRules machine_folder_rules(const std::vector<platform::LocalAccount>& accounts,
                                        std::optional<uid_t> owner,
                                        const std::filesystem::path& system_root,
                                        const std::vector<std::filesystem::path>& configured);

// This agent's rules: inactive outside machine mode. In machine mode the accounts of the
// password database, the owner from "local_operator_sid" of |config_path| (a uid in decimal;
// none when absent or unreadable) and the folders of its authorised shares not made in a
// session as the configured folders. A
// TARNBECK_MACHINE_ROOT other than "/" names the machine's root instead: the accounts of
// "<root>/etc/passwd" and the private state under it. Blocking.
MachineFolderRules machine_folder_rules_for(const std::filesystem::path& config_path);
// The same for browsing and for the shares a session makes (for_session in machine mode).
MachineFolderRules session_folder_rules_for(const std::filesystem::path& config_path);

enum class FolderStanding { kOpen, kHolder, kClosed };

FolderStanding folder_standing(const std::filesystem::path& canonical,
                               const std::vector<AgentFolder>& agent,
                               const MachineFolderRules& machine = {});

// None when |canonical| may be shared; else the refusal naming it: "Share path {} is the whole
// file system", "Share path {} is a system folder", "Share path {} is one of the agent's own
// folders", "Share path {} is another user's home folder", "Share path {} is a hidden folder in
// a home folder", "Share path {} is the system's private state", "Share path {} is not
// readable by the operator's account", "Share path {} contains the
// agent's configuration directory" (state directory, program slots), "Share path {} contains
// another user's home folder", "Share path {} contains the system's private state".
std::optional<std::string> share_folder_refusal(const std::filesystem::path& canonical,
                                                const std::vector<AgentFolder>& agent,
                                                const MachineFolderRules& machine = {});

}  // namespace tarnbeck::config
