// OVERVIEW: one level of this machine's directories for the web interface's folder picker
// (GET "/api/filesystem/browse"): the sub-directories and files of one directory, with the
// rights of the agent's account.
//
// The directory is the |path| asked for, else $HOME (when it is set, UTF-8 and may be listed),
// else "/". The path is checked on its canonical form, so links and ".." cannot lead into a
// folder the share folder rule closes (share_folder_rules.h: the system folders and the agent's
// own folders; in machine mode also other accounts' homes, hidden folders in a home, the
// system's private state and what the operator's account could not list); those are refused, and
// their entries in a listing are left out, as are entries that are links to them. With
// |shareable_only| (the agent runs as the machine's service and its rights are not the user's) only
// the directories that lead to a share are listed: no files, no links. Hidden entries (a name
// beginning with ".") are never listed. Entries come directories first, then by name in byte order.
// A link is listed as what it is, not as its target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/config/share_folder_rules.h"

namespace tarnbeck::agent::web {

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;

  bool operator==(const DirectoryEntry&) const = default;
};
EP_RECORD(DirectoryEntry, EP_FIELD(name, "name"), EP_FIELD(path, "path"),
          EP_FIELD(is_dir, "is_dir"), EP_FIELD(size, "size"));

struct BrowseRules {
  std::vector<config::AgentFolder> agent_folders;
  bool shareable_only = false;
  config::MachineFolderRules machine;  // what machine mode closes besides
};

// Lists the directory chosen from |path| and |home| as above. Blocking: run on the blocking
// pool. Names and paths that are not UTF-8 get U+FFFD in place of each invalid sequence.
// Errors (the message is the answer's text, code kNotFound or kPermission or kIo):
// "Path does not exist: <path as given>", "Path is not a directory",
// "Cannot resolve path: <reason>", "Access denied", "Cannot read directory: <reason>".
Result<std::vector<DirectoryEntry>> browse_directory(const std::optional<std::string>& path,
                                                     const std::optional<std::string>& home,
                                                     const BrowseRules& rules);

}  // namespace tarnbeck::agent::web
