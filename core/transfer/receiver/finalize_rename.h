// OVERVIEW: moving a verified temporary file onto its final name.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/transfer/receiver/io/share_folder.h"

namespace tarnbeck::transfer {

struct FinalizeRename {
  std::error_code error;   // the first rename's failure; meaningless when recreated
  bool recreated = false;  // the destination folder had gone and was made again
  bool ok() const { return !error || recreated; }
};

// Renames |from| to |to|. When the destination folder has disappeared meanwhile it is created
// again (logged) and the rename repeated once. Never removes |from|.
FinalizeRename rename_recreating_parent(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Renames the entry |from| of |folder| to |to| in the same folder, replacing a file there, with
// the folder opened from the share root without following a link at any component: a folder
// swapped for a link meanwhile fails the rename (ELOOP or ENOTDIR in |error|) and nothing is
// written through the link. When the folder has disappeared it is made again (logged) and the
// rename repeated once. Never removes |from|.
FinalizeRename rename_in_share_folder(const ShareFolder& folder, std::string_view from,
                                      std::string_view to);

}  // namespace tarnbeck::transfer
