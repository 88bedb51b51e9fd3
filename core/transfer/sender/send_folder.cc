/*
 * Walks a folder once and turns each regular file into a SourceFile carrying its listed size and
 * its device and inode, which later reads are held to. Entries pass through a fixed series of
 * checks: walk error, root identity, type, relative path, UTF-8, file limit. A failed check
 * returns at once and drops the files gathered so far, while special files are only counted and
 * logged. The list is sorted at the end, so the result does not depend on the order of the walk.
 */
#include "core/transfer/sender/send_folder.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"
#include "platform/dir_walker.h"

namespace tarnbeck::transfer {

namespace {
constexpr std::size_t kMaxOpenDirectories = 10;
}  // namespace

Result<std::vector<SourceFile>> send_folder(const std::filesystem::path& root,
                                            std::string_view name,
                                            std::optional<std::uint64_t> max_files,
                                            std::optional<platform::FileIdentity> checked_root,
                                            std::shared_ptr<const platform::AccountAccess> reader) {
  platform::DirWalker walker(root, kMaxOpenDirectories);
  // A send of a folder sends all of it: a file its account could not read fails the send, and a
  // special file is skipped and counted whether the account could read it or not.
  walker.read_as(std::move(reader), platform::UnreadableEntry::kFailReportingSpecial);
  std::vector<SourceFile> files;
  std::uint64_t skipped = 0;
  for (;;) {
    auto next = walker.next();
    if (!next) {
      Error e = std::move(next).error();
      e.message = fmt::format("Failed to walk directory: {}", e.message);
      return e;
    }
    if (!next->has_value()) break;
    const platform::WalkEntry& entry = **next;
    using Type = platform::WalkEntry::Type;
    if (entry.depth == 0 && checked_root &&
        *checked_root != platform::FileIdentity{entry.device, entry.inode}) {
      return Error(Errc::kPermission,
                   fmt::format("Failed to walk directory: {}: Not the folder that was checked",
                               root.string()));
    }
    // Comes after the identity check, because the root is normally a directory itself and would be
    // skipped before it was compared.
    if (entry.type == Type::kDirectory) continue;
    if (entry.type != Type::kRegular) {
      ++skipped;
      EP_LOG_WARN(detail::kBulkTarget,
                  "[SendFolder] Skipping non-regular file in folder transfer: {}",
                  entry.path.string());
      continue;
    }
    std::filesystem::path rel = entry.path.lexically_relative(root);
    if (rel.empty() && entry.depth > 0) {
      return Error(Errc::kInternal,
                   fmt::format("Failed to compute relative path: {}", entry.path.string()));
    }
    // lexically_relative gives "." for two equal paths, which would otherwise end up in the bundle
    // path.
    if (entry.depth == 0) rel.clear();  // the root itself is a file
    if (!is_valid_utf8(rel.native())) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Non-UTF-8 path cannot be sent safely in a bundle manifest: {}",
                               path_to_utf8_lossy(entry.path)));
    }
    // Every later read opens the very file listed here, or fails.
    files.push_back(SourceFile{entry.path, std::string(name) + "/" + rel.native(), entry.size,
                               platform::FileIdentity{entry.device, entry.inode}});
    // Tested after the push, so a limit of 10,000 accepts exactly 10,000 files and the next one
    // stops the walk with 10001 in the message.
    if (max_files && files.size() > *max_files) {
      return Error(Errc::kInvalidInput,
                   fmt::format("Too many files in one transfer ({}+). Select at most {} files.",
                               files.size(), *max_files));
    }
  }
  if (skipped != 0) {
    EP_LOG_WARN(detail::kBulkTarget,
                "[SendFolder] Skipped {} non-regular file(s) while collecting {}", skipped,
                root.string());
  }
  // '.' (0x2E) sorts before '/' (0x2F), so "F/a.txt" comes before "F/a/z.txt".
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    return a.bundle_path < b.bundle_path;  // std::string compares bytes as unsigned char
  });
  return files;
}

}  // namespace tarnbeck::transfer
