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
// Folders are compared as canonical paths, whole components at a time ("/etc" does not close
// "/etcetera"). The caller canonicalises the folder it asks about; the agent's folders are
// canonicalised here where they exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

enum class FolderStanding { kOpen, kHolder, kClosed };

FolderStanding folder_standing(const std::filesystem::path& canonical,
                               const std::vector<AgentFolder>& agent);

// None when |canonical| may be shared; else the refusal naming it: "Share path {} is the whole
// file system", "Share path {} is a system folder", "Share path {} is one of the agent's own
// folders", "Share path {} contains the agent's configuration directory" (state directory,
// program slots).
std::optional<std::string> share_folder_refusal(const std::filesystem::path& canonical,
                                                const std::vector<AgentFolder>& agent);

}  // namespace tarnbeck::config
