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
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
      fs::rename(from, to, ec);
      out.recreated = !ec;
    }
  }
  return out;
}

}  // namespace tarnbeck::transfer
