// OVERVIEW: the small durable steps of a crash-safe store that keeps whole files and
// directories under their final names only once complete: a new file written and flushed, a
// rename that has reached the disk when it returns (optionally refusing to replace), the kind of
// an entry without following links, a read bounded by a size limit.
//
// Blocking; no locks. Errors carry the failing stage in |stage| so callers can pick their texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace tarnbeck::platform {

enum class DurableStage { kCreate, kWrite, kSync };

struct DurableWriteError {
  DurableStage stage = DurableStage::kCreate;
  Error error;
};

// Creates |path| (it must not exist; links are not followed) with mode 0600, writes |data|,
// fsyncs and closes it. On a write or sync failure the file stays for the caller to remove.
std::optional<DurableWriteError> write_new_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> data);

// Appends |data| to the existing |path| (never created; links not followed) and fsyncs it.
// kCreate: the file could not be opened.
std::optional<DurableWriteError> append_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> data);

// Cuts the existing |path| to |length| bytes and fsyncs it. kCreate: not opened; kWrite: the
// cut failed.
std::optional<DurableWriteError> truncate_synced(const std::filesystem::path& path,
                                                 std::uint64_t length);

// Renames |from| to |to| and fsyncs the directories involved. Without |replace| an existing
// |to| is never replaced (the rename fails with EEXIST). Errors: kIo with the errno in |cause|.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool replace);

enum class EntryKind { kMissing, kDirectory, kLink, kOther };

// The entry's own kind (lstat). Errors: kIo for anything but a missing entry.
Result<EntryKind> entry_kind(const std::filesystem::path& path);

struct BoundedRead {
  enum class Status { kOk, kMissing, kTooLarge, kFailed };
  Status status = Status::kFailed;
  Bytes bytes;
};

// Reads at most |limit| + 1 bytes, without following a final link; larger files are kTooLarge
// (judged by the open file's length first, then by what was read).
BoundedRead read_bounded(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tarnbeck::platform
