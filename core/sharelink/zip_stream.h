// OVERVIEW: stream_zip_to_channel, the producer of a folder package's archive: writes the
// package ZIP of |entries| (zip_layout.h) into a PartSink while reading each file through
// open_source_file_safely, checks that every file has exactly the size the scan promised (a
// file that shrank or grew fails and nothing more of it is written) and that the archive has
// exactly the size the layout expects, and reports progress at most once a second plus once at
// the end.
//
// Blocking; run it on a blocking worker. The sender is dropped when the call returns, which
// ends the part stream for the uploader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/sharelink/package_index.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/upload_error.h"
#include "core/sharelink/zip_layout.h"

namespace tarnbeck::sharelink {

struct ZipStreamResult {
  std::vector<PackageIndexEntryV1> index;
  std::uint64_t archive_size = 0;
  std::uint32_t part_count = 0;
};

// Errors: the geometry and safe-open texts (classified), "Failed to read package source: {}"
// and "Failed to verify package source size: {}" (retryable), "File size changed during ZIP:
// {} shrank ({} of {} bytes missing)", "File size changed during ZIP: {} grew beyond {} bytes",
// "ZIP size changed: wrote {} bytes but layout expected {}" (permanent), the sender's error.
// REQUIRES: part_size > 0.
// Files are read on behalf of |reader| (open_source_file_safely).
std::expected<ZipStreamResult, UploadError> stream_zip_to_channel(
    const std::vector<PackageEntry>& entries, std::uint64_t total_bytes, std::uint64_t total_files,
    std::uint64_t part_size, bool large, PartSender sender, const ShareProgressFn& progress,
    const ShareReader& reader = nullptr);

}  // namespace tarnbeck::sharelink
