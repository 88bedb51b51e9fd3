// Initiate's path checks: the destination share, the folder inside it and the file name.

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "platform/confined_dir.h"
#include "platform/folder_access.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;

namespace {

constexpr char kNotReachable[] = "Not readable by the operator's account";

}  // namespace

// Errors carry the refusal text: kNotFound "Destination Share not found", kInvalidInput
// "Invalid destination path: {reason}", or the file-name check's own error.
asio::awaitable<Result<ShareFolder>> TransferReceiver::resolve_destination(
    const std::string& share_id, const std::string& dest_path, const std::string& file_name) {
  std::optional<p2p::LocalShare> share = co_await shares_->find(share_id);
  if (!share) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Share not found: {}", share_id);
    co_return Error(Errc::kNotFound, "Destination Share not found");
  }
  // Every check below walks the file system (links, the folder's owner, its canonical form), so
  // they run in one pool job, in this order.
  auto check = [share = std::move(*share), dest_path, file_name]() -> Result<ShareFolder> {
    // A share served for an account receives nothing beneath a folder that account could not
    // search, whatever is there (a link out of the share included): one answer for all of it.
    if (share.reader) {
      Result<fs::path> root = platform::canonical_path(share.path);
      if (root && !platform::may_walk_through(*share.reader, *root, dest_path + "/-")) {
        EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", dest_path,
                     kNotReachable);
        return Error(Errc::kInvalidInput,
                     std::string("Invalid destination path: ") + kNotReachable);
      }
    }
    Result<fs::path> dir = detail::destination_dir_of(share, dest_path);
    if (!dir) return std::move(dir).error();
    if (auto name_ok = check_destination_file_name(file_name); !name_ok) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", name_ok.error().message);
      return std::move(name_ok).error();
    }
    // A share served for an account receives only where that account could have written.
    std::shared_ptr<const platform::AccountAccess> reader;
    if (share.reader) reader = std::make_shared<const platform::AccountAccess>(*share.reader);
    Result<ShareFolder> folder = share_folder_of(share.path, *dir, std::move(reader));
    if (!folder) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", dest_path,
                   folder.error().message);
      return Error(Errc::kInvalidInput, "Invalid destination path: " + folder.error().message);
    }
    return folder;
  };
  Result<Result<ShareFolder>> checked =
      co_await run_blocking_job(*pool_, std::move(check), "destination check task failed");
  if (!checked) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", checked.error().message);
    co_return std::move(checked).error();
  }
  co_return std::move(*checked);
}

namespace detail {

Result<fs::path> destination_dir_of(const p2p::LocalShare& share, const std::string& dest_path) {
  Result<void> same = p2p::still_its_folder(share);
  Result<fs::path> dir =
      same ? resolve_share_path(share.path, dest_path) : Result<fs::path>(std::move(same).error());
  if (!dir) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", dest_path,
                 dir.error().message);
    return Error(Errc::kInvalidInput, "Invalid destination path: " + dir.error().message);
  }
  return dir;
}

Result<platform::ConfinedDir> create_share_folder(const ShareFolder& folder) {
  Result<platform::ConfinedDir> dir = open_share_folder(folder, true);
  if (!dir) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to create directory {}: {}",
                 folder.absolute().string(), dir.error().message);
    return Error(Errc::kIo, "Failed to create directory: " + dir.error().message);
  }
  return dir;
}

}  // namespace detail

}  // namespace tarnbeck::transfer
