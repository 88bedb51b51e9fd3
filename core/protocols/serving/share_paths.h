// OVERVIEW: turning a (share id, request path) pair into local paths a handler may touch, and
// the one rule that keeps a peer inside a share: a path is served only when its canonical form
// (links resolved) lies within the canonical form of the share's folder, compared component by
// component.
//
// The check alone would leave a window between checking a path and using it, in which a
// component could be swapped for a link. So handlers never use the checked path by name: they
// open the canonical share root and reach the canonical target from there with
// platform::ConfinedDir, which refuses any link on the way. A target that was a link when it
// was checked has been resolved already; one that became a link since is refused.
//
// Refusals carry the answer text as the error's message (Errc::kInvalidInput); the handlers
// put it into their protocol's refusal answer unchanged.
//
// Pure functions apart from the canonicalisation and opening; thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/local_share.h"
#include "platform/confined_dir.h"

namespace tarnbeck::protocols {

// The registered shares as one request sees them: share id (exact, case-sensitive) to share.
using ShareMap = p2p::ShareTable::Map;

struct ResolvedRequestPath {
  // The share folder in canonical absolute form.
  std::filesystem::path root;
  // The registered share folder joined with the request path: not canonicalised, may not
  // exist, may still hold "." and ".." components.
  std::filesystem::path joined;
  // The share's reader (p2p::LocalShare::reader); null: the agent's own rights.
  std::shared_ptr<const platform::AccountAccess> reader;
  // The share folder as registered (the start of |joined|).
  std::filesystem::path registered;
};

// Looks the share up ("Share not found"; a share stored as its folder that now resolves
// elsewhere is refused with p2p::still_its_folder's text), drops every leading "/" of
// |request_path|, joins the rest onto the registered folder, canonicalises the folder ("Invalid
// share path: {}" with the system's text) and refuses a rest whose ".." components climb above
// the share's folder ("Path traversal not allowed", before the target is looked up on disk, so a
// missing target outside answers the same as an existing one). The share's reader comes along.
Result<ResolvedRequestPath> resolve_request_path(const ShareMap& shares, std::string_view share_id,
                                                 std::string_view request_path);

// True when the "/"-separated |relative| path, read without touching the disk, leaves its
// starting folder: some ".." has no earlier name of its own to cancel ("a/../.." does, "a/.."
// does not). Empty and "." components count for nothing.
bool climbs_above_start(std::string_view relative);

// True when |root|'s components are a leading part of |path|'s (equal paths included). Both
// must be canonical. A sibling "shared" of a root "share" is outside.
bool is_within_share(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of |path| as the handlers see them: repeated separators, "." components
// (other than a leading one) and a trailing separator are dropped; ".." stays. The root "/"
// of an absolute path is the first component.
std::vector<std::string> path_components(const std::filesystem::path& path);
// |path| without its last component; none when it has no parent (only a root, or empty).
std::optional<std::filesystem::path> parent_path_of(const std::filesystem::path& path);
// The last component when it names an entry (not the root, not ".."); none otherwise.
std::optional<std::string> final_name_of(const std::filesystem::path& path);

// Canonicalises |path| (links followed). Errors: |missing_text| as an invalid-input refusal
// when that fails; "Path traversal not allowed" when the result is not within |root|.
Result<std::filesystem::path> canonical_within(const std::filesystem::path& path,
                                               const std::filesystem::path& root,
                                               std::string_view missing_text);

// canonical_within |resolved|'s root; with a reader, |path| (|resolved|'s registered folder and a
// rest below it) must also be one it could walk to (platform::may_walk_through) and the result an
// entry it could read (platform::may_read_entry). What it could not reach is answered as missing
// (|missing_text|), before the bounds are judged: the answer for a name beneath a folder the
// reader could not search, or for an entry its listings leave out, is the same whether or not the
// name is there, and whatever it is (a link out of the share included).
Result<std::filesystem::path> canonical_within(const ResolvedRequestPath& resolved,
                                               const std::filesystem::path& path,
                                               std::string_view missing_text);

// An entry reached beneath a share root without following any link: the directory that holds
// it and its name. For the root itself |dir| is the root directory and |name| is empty.
struct ConfinedEntry {
  platform::ConfinedDir dir;
  std::string name;
  bool is_root() const { return name.empty(); }
};

// Opens |root| (read on behalf of |reader| when there is one: platform::ConfinedDir::read_as) and
// walks to |target| (canonical, within |root|). Errors: the platform's.
Result<ConfinedEntry> open_confined_entry(
    const std::filesystem::path& root, const std::filesystem::path& target,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);
// Opens the directory |target| itself (canonical, within |root|), likewise.
Result<platform::ConfinedDir> open_confined_dir(
    const std::filesystem::path& root, const std::filesystem::path& target,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);
// The same beneath |resolved|'s root, on behalf of its reader.
Result<ConfinedEntry> open_confined_entry(const ResolvedRequestPath& resolved,
                                          const std::filesystem::path& target);
Result<platform::ConfinedDir> open_confined_dir(const ResolvedRequestPath& resolved,
                                                const std::filesystem::path& target);

// The status of an entry (links not followed; for the root, the root directory's own).
Result<platform::EntryInfo> confined_status(const ConfinedEntry& entry);

// A refusal with |text| as its message (Errc::kInvalidInput).
Error refusal(std::string text);

}  // namespace tarnbeck::protocols
