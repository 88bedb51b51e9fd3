#include "platform/root_owned.h"

#include <sys/stat.h>

namespace tarnbeck::platform {

namespace {

bool root_owned_not_shared(const std::filesystem::path& p, bool want_dir) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool only_root_can_change(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec || !real.has_parent_path()) return false;
  return root_owned_not_shared(real, false) && root_owned_not_shared(real.parent_path(), true);
}

}  // namespace tarnbeck::platform
