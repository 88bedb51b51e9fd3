// OVERVIEW: the folder signature: a fingerprint of the visible state of a folder (which files
// and directories exist below it, file sizes, modification times) that changes whenever its
// content changes. Browse answers carry it so that a client can poll a folder cheaply.
//
// Lines "kind:relative path:size:mtime in ns" of every entry below the root (links skipped and
// never entered, unreadable entries and subtrees left out), sorted bytewise and joined with
// "|", behind "count:{files},size:{bytes},mtime:{newest second},files:"; the signature is the
// BLAKE3 hex digest of that text. A root that does not exist or cannot be read gives the
// signature of an empty folder.
//
// Synchronous, blocking, no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "platform/folder_access.h"

namespace tarnbeck::protocols {

struct FolderSignature {
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;  // wraps on overflow
  std::uint64_t max_mtime = 0;   // whole seconds; 0 for times before the epoch
  std::string signature;         // 64 lower-case hex characters
  bool operator==(const FolderSignature&) const = default;
};
EP_RECORD(FolderSignature, EP_FIELD(file_count, "fileCount"), EP_FIELD(total_size, "totalSize"),
          EP_FIELD(max_mtime, "maxMtime"), EP_FIELD(signature, "signature"));

struct FolderSignatureLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_line_bytes = 33554432;
};

// Errors (Errc::kUnavailable): "folder signature skipped: file count exceeds cap (100000)" and
// "folder signature skipped: metadata input exceeds cap (33554432 bytes)", the caps filled from
// |limits|. No other condition fails.
// With |reader| only what that account could read counts (platform::ConfinedDir::read_as).
Result<FolderSignature> compute_folder_signature(
    const std::filesystem::path& root, const FolderSignatureLimits& limits = {},
    std::shared_ptr<const platform::AccountAccess> reader = nullptr);

}  // namespace tarnbeck::protocols
