// OVERVIEW: the whole-file checksum: BLAKE3 of a file's entire content, as 64 lower-case hex
// characters (what b3sum prints). It is the proof ("strong hash") that two copies of a file hold
// the same content.
//
// Blocking file work; any thread. One 4 MiB buffer per call, one sequential pass; a file that
// changes while it is read yields the checksum of the bytes that were read.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::sync {

inline constexpr std::size_t kChecksumBufferBytes = 4 * 1024 * 1024;

// Errors: kNotFound, kPermission, kIo with the operating system's text; a read error is returned
// at once.
Result<std::string> blake3_file_hex(const std::filesystem::path& path);

}  // namespace tarnbeck::sync
