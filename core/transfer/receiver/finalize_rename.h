// OVERVIEW: moving a verified temporary file onto its final name.
#pragma once

#include <filesystem>
#include <system_error>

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

}  // namespace tarnbeck::transfer
