// OVERVIEW: agent build archives (ZIP or gzip-compressed tar) and filling a slot from one:
// the agent program is the first entry whose last path component is exactly "tarnbeck-agent";
// the entries below the top-level "ui" directory become the slot's "ui" directory.
//
// Entries outside "ui", with a ".." component, an absolute or drive-prefixed path, and links or
// special entries are skipped silently; only plain files and directories are written.
//
// A whole archive held in memory unpacks the same way into a directory of the caller's
// (unpack_archive_bytes): every acceptable entry, not only those below "ui".
//
// Thread-safety: plain blocking file work; filling a slot holds the slot root's lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/updater/slots.h"

namespace tarnbeck::updater {

// True for the ZIP signatures "PK\3\4", "PK\5\6", "PK\7\10". Errors: "open archive {}",
// "read archive magic {}" (fewer than four bytes).
Result<bool> is_zip_archive(const std::filesystem::path& path);

// The agent program's bytes. Errors: "open archive {}", "Failed to read zip archive",
// "No tarnbeck-agent binary found in archive", read errors.
Result<std::string> extract_agent_from_archive(const std::filesystem::path& path);

// Fills |slot|: program first (".build" removed), then the "ui" directory replaced by the
// archive's, then ".build" = |build|. The slot is not made active.
Result<void> unpack_agent_bundle(const std::filesystem::path& root, Slot slot,
                                 std::string_view program, const std::filesystem::path& archive,
                                 std::string_view build);

// Unpacks |bytes| (ZIP or gzip tar, told by the first bytes) below |dest|, which must exist and
// be private to the caller (a fresh directory). Files get mode 0644, or 0755 when the entry has
// an execute bit; entries are skipped by the rules above. Errors: "Failed to read zip archive" /
// "Failed to read tar archive" (kCorrupt) with libarchive's reason, write errors (kIo).
Result<void> unpack_archive_bytes(std::string_view bytes, const std::filesystem::path& dest);

}  // namespace tarnbeck::updater
