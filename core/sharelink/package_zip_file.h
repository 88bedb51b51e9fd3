// OVERVIEW: write_package_zip, the temporary archive of a single-request folder upload: a plain
// store-mode ZIP of the listed files (no directories), dated 1980-01-01, mode 0644, written to
// "tarnbeck-{ms}.zip" inside a new private (0700) directory of the system's temporary directory.
// The file is created exclusively, never replacing or following anything already there. The
// archive has no ZIP64 records: a list that would need them (an entry of 4 GiB or more, more
// than 65535 entries, offsets past 4 GiB) fails with "Failed to write zip entry {}: {}" before
// anything is written.
//
// TempArchive removes the file and its directory when it is destroyed, so the archive is gone
// after the upload and on every failure. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

class TempArchive {
 public:
  TempArchive() = default;
  TempArchive(std::filesystem::path dir, std::filesystem::path file)
      : dir_(std::move(dir)), file_(std::move(file)) {}
  TempArchive(TempArchive&& other) noexcept;
  TempArchive& operator=(TempArchive&& other) noexcept;
  ~TempArchive();

  const std::filesystem::path& path() const { return file_; }

 private:
  void remove();
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// A temporary archive held by asynchronous code: dropped, it is removed on |pool|, so the event
// loop never deletes a file itself.
class PooledTempArchive {
 public:
  PooledTempArchive(std::shared_ptr<BlockingPool> pool, TempArchive archive)
      : pool_(std::move(pool)), archive_(std::make_shared<TempArchive>(std::move(archive))) {}
  PooledTempArchive(const PooledTempArchive&) = delete;
  PooledTempArchive& operator=(const PooledTempArchive&) = delete;
  ~PooledTempArchive() {
    pool_->post_detached([archive = std::move(archive_)]() mutable { archive.reset(); });
  }

  const std::filesystem::path& path() const { return archive_->path(); }

 private:
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<TempArchive> archive_;
};

// |root| is the canonical package root; |files| its (portable path, size) list. Progress after
// each file: (bytes copied so far, total bytes, files done, total files).
// Errors: "Failed to create temp file: {}", "Failed to open {}: {}", "Failed to read {}: {}",
// "Failed to write zip entry {}: {}", "Failed to finalize zip: {}". Files are read on behalf of
// |reader| (open_source_file_safely).
std::expected<TempArchive, std::string> write_package_zip(const std::filesystem::path& root,
                                                          const std::vector<PackageFile>& files,
                                                          std::uint64_t total_bytes,
                                                          std::uint64_t total_files,
                                                          const ShareProgressFn& progress,
                                                          const ShareReader& reader = nullptr);

}  // namespace tarnbeck::sharelink
