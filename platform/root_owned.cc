/*
 * Resolves a program's path to its real file, then checks the owner and mode of that file and of
 * each folder from its parent up to the root. The first entry that fails, or cannot be read, ends
 * the walk with no path.
 */
#include "platform/root_owned.h"

#include <sys/stat.h>

namespace tarnbeck::platform {

namespace {

bool root_owned_not_shared(const std::filesystem::path& p, bool want_dir) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A folder of mode 1777 passes, one of 0777 does not; a file gets no such exception.
  return want_dir && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::optional<std::filesystem::path> root_only_program(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec || !real.is_absolute() || !real.has_parent_path()) return std::nullopt;
  if (!root_owned_not_shared(real, false)) return std::nullopt;
  for (std::filesystem::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (!root_owned_not_shared(dir, true)) return std::nullopt;
    // Tested after the check, so the root folder itself is checked too.
    if (dir == dir.root_path()) break;
  }
  return real;
}

bool only_root_can_change(const std::filesystem::path& program) {
  return root_only_program(program).has_value();
}

}  // namespace tarnbeck::platform
