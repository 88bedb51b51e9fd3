// OVERVIEW: the desktop program's builds on the download host.
//
//   <download base>/downloads.json           {"build", "desktop": {key: {"url", "sha256",
//                                             "size"?}}}
//   <download base>/downloads.json.minisig   Minisign signature of exactly those bytes by the
//                                             release key (checked as the agent manifest's is)
//
// A build's "url" is used as it is when it begins with "http://" or "https://", else it is
// appended to the download base unchanged. The archive (ZIP or gzip tar) holds the program
// "tarnbeck-desktop" at its top level.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/codec/codec.h"

namespace tarnbeck::updater {

// The key of this machine's entry in "desktop".
std::string_view desktop_platform_key();

// The desktop program's file name inside the install directory.
inline constexpr char kDesktopProgramName[] = "tarnbeck-desktop";

struct DesktopBuild {
  std::string url;
  std::string sha256;      // lower-case hexadecimal, compared as text
  std::uint64_t size = 0;  // only shown in the progress line; 0 when absent
  bool operator==(const DesktopBuild&) const = default;
};
EP_RECORD(DesktopBuild, EP_FIELD(url, "url"), EP_FIELD(sha256, "sha256"),
          EP_FIELD(size, "size").defaulted());

struct DownloadsManifest {
  std::string build;
  std::map<std::string, DesktopBuild> desktop;
  bool operator==(const DownloadsManifest&) const = default;
};
EP_RECORD(DownloadsManifest, EP_FIELD(build, "build"), EP_FIELD(desktop, "desktop").defaulted());

std::string downloads_manifest_url(std::string_view download_base);
std::string downloads_signature_url(std::string_view download_base);

// |url| itself when it begins with "http://" or "https://" (case-sensitive), else the download
// base immediately followed by |url|.
std::string desktop_build_url(std::string_view download_base, std::string_view url);

// Errors: the reader's (kCorrupt).
Result<DownloadsManifest> parse_downloads_manifest(std::string_view text);

}  // namespace tarnbeck::updater
