// OVERVIEW: the folder package of a share link: the scan of a folder into sorted, portable
// package entries, and the geometry of the store-mode ZIP archive written from them.
//
//   scan_package_folder(root, max)   canonical root, walk without following links, portable
//                                    NFC paths with collision checks, entry and node limits,
//                                    byte-sorted entries, file count, logical and archive size
//   normalize_package_path(text)     the portable form of a relative path, or an error text
//   zip_needs_large_form(entries)    more than 65535 entries, a file of 4 GiB or more, or a
//                                    classic archive of 4 GiB or more
//   package_zip_size(entries, large) per entry 30+n + size + 16|24 + 46+n|74+n, plus 22|98
//
// Errors are plain texts, the same ones the upload turns into an UploadError and the peer
// command "scan-folder" answers with. Everything here is blocking file-system work (or pure);
// thread-safe, no state kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_access.h"

namespace tarnbeck::sharelink {

// The account a share's files are read for (p2p::LocalShare::reader); null: the agent's rights.
using ShareReader = std::shared_ptr<const platform::AccountAccess>;

inline constexpr std::uint64_t kDefaultPackageEntries = 100000;
inline constexpr std::uint64_t kZipNameLimit = 65535;
inline constexpr std::uint64_t kClassicEntryLimit = 65535;
inline constexpr std::uint64_t kLargeFileSize = 4294967296ULL;

struct PackageEntry {
  enum class Kind { kFile, kDirectory };
  Kind kind = Kind::kFile;
  std::string path;  // portable path; a directory's without the trailing "/"
  // Files only: the canonical package root and the file's path under it as the walk met it.
  std::filesystem::path root;
  std::filesystem::path source_path;
  std::uint64_t size = 0;

  bool is_dir() const { return kind == Kind::kDirectory; }
  bool operator==(const PackageEntry&) const = default;
};

struct PackageScan {
  std::filesystem::path root;  // canonical
  std::vector<PackageEntry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t logical_size = 0;
  std::uint64_t archive_size = 0;
  // Whom the scan was made for: everything it holds is something that account could read, and
  // its files are read on that account's behalf (open_source_file_safely). Null: the agent's own
  // rights.
  ShareReader reader;
};

// (portable path, size) of one file.
using PackageFile = std::pair<std::string, std::uint64_t>;

std::expected<std::string, std::string> normalize_package_path(std::string_view text);

// Errors: "Not a directory: {}", "Failed to resolve package root: {}", "Failed to walk
// directory: {}", the path, collision, limit, stat, overflow and geometry texts. With |reader|
// the folder is scanned for that account, and a file or folder in it that the account could not
// read fails the scan: "Failed to walk directory: {path}: Not readable by the operator's
// account" (platform::DirWalker::read_as with UnreadableEntry::kFail).
std::expected<PackageScan, std::string> scan_package_folder(const std::filesystem::path& root,
                                                            std::uint64_t max_entries,
                                                            ShareReader reader = nullptr);
std::expected<PackageScan, std::string> scan_package_folder_default(
    const std::filesystem::path& root, ShareReader reader = nullptr);

// The scan's files in scan order; directories left out.
std::vector<PackageFile> collect_package_entries(const PackageScan& scan);

struct UploadFileList {
  std::filesystem::path root;
  std::vector<PackageFile> files;
  std::uint64_t total_bytes = 0;
};
// The default scan's files, or "Folder is empty" when it has none.
std::expected<UploadFileList, std::string> scan_files_for_upload(const std::filesystem::path& root);

std::expected<bool, std::string> zip_needs_large_form(const std::vector<PackageEntry>& entries);
// Errors: "Package ZIP entry name is {} bytes and exceeds the 65535-byte header limit",
// "Package ZIP size overflow".
std::expected<std::uint64_t, std::string> package_zip_size(const std::vector<PackageEntry>& entries,
                                                           bool large);

// Parts of |part_size| bytes (the last one shorter) that hold |total| bytes; 0 when either is 0.
std::uint64_t part_count_of(std::uint64_t total, std::uint64_t part_size);

}  // namespace tarnbeck::sharelink
