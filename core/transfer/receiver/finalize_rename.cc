/*
 * Both functions here try a rename, and only a no-such-file error leads them to make the
 * destination folder and try once more; any other error goes straight back to the caller.
 */
#include "core/transfer/receiver/finalize_rename.h"

#include "core/base/log.h"
#include "core/transfer/receiver/io/log_target.h"

namespace tarnbeck::transfer {

namespace fs = std::filesystem;

FinalizeRename rename_recreating_parent(const fs::path& from, const fs::path& to) {
  FinalizeRename out;
  fs::rename(from, to, out.error);
  if (out.error && out.error == std::errc::no_such_file_or_directory && to.has_parent_path()) {
    EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Destination directory missing, recreating {}",
                to.parent_path().string());
    // A separate code keeps the first error in out.error: if `from` itself is missing, the folder
    // is made, the second rename fails too, and ok() stays false.
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
      fs::rename(from, to, ec);
      out.recreated = !ec;
    }
  }
  return out;
}

namespace {

// Without the io_error fallback, an Error carrying no cause would give a zero code, which ok()
// reads as success.
std::error_code cause_of(const Error& e) {
  return e.cause ? e.cause : std::make_error_code(std::errc::io_error);
}

}  // namespace

FinalizeRename rename_in_share_folder(const ShareFolder& folder, std::string_view from,
                                      std::string_view to) {
  FinalizeRename out;
  Result<platform::ConfinedDir> dir = open_share_folder(folder, false);
  if (dir) {
    Result<void> renamed = dir->rename(from, *dir, to, false);
    if (renamed) return out;
    out.error = cause_of(renamed.error());
  } else {
    out.error = cause_of(dir.error());
  }
  if (out.error != std::errc::no_such_file_or_directory) return out;
  EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Destination directory missing, recreating {}",
              folder.absolute().string());
  Result<platform::ConfinedDir> made = open_share_folder(folder, true);
  // A failed retry leaves the earlier no-such-file error in place.
  if (made && made->rename(from, *made, to, false)) out.recreated = true;
  return out;
}

}  // namespace tarnbeck::transfer
