// OVERVIEW: the checks between a folder scan and the moment a file's bytes are packaged.
//
//   open_source_file_safely(root, source, reader)   opens |source| beneath the canonical |root|
//       one component at a time without following any link, refuses a link, a directory or a
//       file that moved while it was opened, and checks the open handle is the file that was
//       looked at; with |reader|, on that account's behalf (platform::ConfinedDir::read_as: what
//       it could not read is refused); every refusal is a plain text naming |source|
//   verify_source_unchanged(root, expected, total, keep_scan_order, reader)
//       scans |root| again (for |reader|, scan_package_folder) and proves its files are exactly
//       |expected| (paths with "\" or "/", NFC-normalised) with the same sizes and total;
//       returns the scan, or its files in the expected order
//
// Blocking file-system work; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sharelink/package_scan.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {

inline constexpr std::string_view kSourceChangedText = "Source file changed since folder scan";

std::expected<platform::ConfinedFile, std::string> open_source_file_safely(
    const std::filesystem::path& root, const std::filesystem::path& source_path,
    const ShareReader& reader = nullptr);

std::expected<PackageScan, std::string> verify_source_unchanged(
    const std::filesystem::path& root, const std::vector<PackageFile>& expected,
    std::uint64_t expected_total, bool keep_scan_order, ShareReader reader = nullptr);

}  // namespace tarnbeck::sharelink
