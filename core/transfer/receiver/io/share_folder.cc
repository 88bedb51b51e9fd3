#include "core/transfer/receiver/io/share_folder.h"

#include <optional>

#include "core/transfer/receiver/io/share_path.h"

namespace tarnbeck::transfer {

namespace fs = std::filesystem;

namespace {

// |path| below |base| component by component, or none.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  fs::path rest;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") continue;
    if (*p == "..") return std::nullopt;
    rest /= *p;
  }
  return rest;
}

}  // namespace

Result<ShareFolder> share_folder_of(const fs::path& share_root, const fs::path& dir,
                                    std::shared_ptr<const platform::AccountAccess> reader) {
  Result<fs::path> root = platform::canonical_path(share_root);
  if (!root) {
    // The context entry is made in place: GCC 12 at -O2 reports wrap()'s moved temporary of a
    // literal as out of bounds here.
    Error error = std::move(root).error();
    error.context.emplace_back("Share base path invalid");
    return error;
  }
  const fs::path normal = dir.lexically_normal();
  std::optional<fs::path> rest = below(normal, *root);
  if (!rest) rest = below(normal, share_root.lexically_normal());
  if (!rest) return Error(Errc::kPermission, kPathOutsideShare);
  return ShareFolder{std::move(*root), std::move(*rest), std::move(reader)};
}

Result<platform::ConfinedDir> open_share_folder(const ShareFolder& folder, bool create) {
  Result<platform::ConfinedDir> root = platform::ConfinedDir::open(folder.root);
  if (!root) return std::move(root).error();
  root->read_as(folder.reader);
  if (create) return root->open_or_make_dir(folder.relative);
  return root->open_dir(folder.relative);
}

}  // namespace tarnbeck::transfer
