// OVERVIEW: a transfer's destination folder named by its share and the path below the share's
// root, so that every piece of file work there walks down from the root afresh.
//
// The receiver checks the destination once, at Initiate, and works there minutes later. A local
// user with write access to the share may swap a folder on the way for a link meanwhile; so the
// folder is never reached by its joined path but opened from the canonical root one component
// at a time without following a link (platform/confined_dir.h), and a swapped folder fails the
// work instead of redirecting it.
#pragma once

#include <filesystem>
#include <memory>

#include "core/base/result.h"
#include "platform/confined_dir.h"
#include "platform/folder_access.h"

namespace tarnbeck::transfer {

struct ShareFolder {
  std::filesystem::path root;      // the share's root, canonical
  std::filesystem::path relative;  // below |root|; empty for the root itself
  // The account the share is served for (p2p::LocalShare::reader); null: the agent's own rights.
  std::shared_ptr<const platform::AccountAccess> reader;
  bool empty() const { return root.empty(); }
  std::filesystem::path absolute() const { return relative.empty() ? root : root / relative; }
};

// The folder |dir| (as resolve_share_path returned it, which need not exist yet) of the share
// rooted at |share_root|, worked in on behalf of |reader| when there is one. Errors: kPermission
// "Path is outside Share boundary" when |dir| does not lie below the root; the canonical root's
// own errors (kNotFound, kIo).
Result<ShareFolder> share_folder_of(
    const std::filesystem::path& share_root, const std::filesystem::path& dir,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);

// Opens |folder| from its root without following a link at any component; with |create| each
// missing component is made on the way. With the folder's reader, the handle reads and writes on
// that account's behalf (platform::ConfinedDir::read_as): a folder on the way it could not search
// is refused, a missing one is made only where it could have made it, and is given to it.
// Errors: the system's text (for example "Too many levels of symbolic links" or "Not a directory"
// where a link or a file stands in the way), or the account's refusal.
Result<platform::ConfinedDir> open_share_folder(const ShareFolder& folder, bool create);

}  // namespace tarnbeck::transfer
