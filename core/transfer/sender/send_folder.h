// OVERVIEW: turning a folder into the ordered file list of a send.
//
// Only regular files are listed; links and other special entries below the folder are skipped
// with a warning and never followed, so nothing outside the folder is ever listed (the folder
// itself may be reached through a link). Each file's bundle path is "<name>/<relative path>".
// The list is sorted by bundle path, byte by byte. Empty folders leave no trace; a folder
// without files gives an empty list. Each file is pinned to the entry the listing saw (device
// and inode, see SourceFile): a link or another file put in its place later is refused when the
// file is read. A folder listed on behalf of a local account (|reader|) must be one that account
// could read whole: the first file or folder in it that the account could not read fails the
// listing (platform::DirWalker::read_as with UnreadableEntry::kFailReportingSpecial), so a send
// never leaves files out while it reports success; a special file is skipped with the warning
// whether the account could read it or not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/transfer/common/source_file.h"
#include "platform/folder_access.h"

namespace tarnbeck::transfer {

// The file limit every caller passes.
inline constexpr std::uint64_t kMaxFolderFiles = 10'000;

// Lists |root| under |name|, refusing more than |max_files| files when a limit is given. Runs
// synchronously on the calling thread and opens no file. Errors (nothing is returned with them):
//   kIo/kNotFound/kPermission "Failed to walk directory: {path}: {system error}"
//   kInvalidInput "Non-UTF-8 path cannot be sent safely in a bundle manifest: {path}"
//   kInvalidInput "Too many files in one transfer ({max_files + 1}+). Select at most {max_files}
//   files." kInternal "Failed to compute relative path: {path}"
//   kPermission "Failed to walk directory: {path}: Not the folder that was checked" when
//   |checked_root| is given and the walk's root is another folder (one put in place of the checked
//   folder, or a link to one, after the check)
//   kPermission "Failed to walk directory: {path}: Not readable by the operator's account" when
//   |reader| could not read the folder itself, or the file or folder {path} below it
Result<std::vector<SourceFile>> send_folder(
    const std::filesystem::path& root, std::string_view name,
    std::optional<std::uint64_t> max_files,
    std::optional<platform::FileIdentity> checked_root = std::nullopt,
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);

}  // namespace tarnbeck::transfer
