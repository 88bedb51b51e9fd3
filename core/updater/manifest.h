// OVERVIEW: the published manifests the updaters read: the web-interface bundle's UiManifest,
// the download progress record the local status shows as "uiDownload", the agent build
// manifest's per-platform entries, and the choice of this program's platform entry.
//
//   UiManifest        {"build", "sha256", "size", "commitDate"} (commitDate optional on reading,
//                     always written, "" when absent)
//   UiDownloadProgress {"build", "downloaded", "total", "failed" only when true, "error" only
//                     when present}
//   PlatformBuild     {"url", "sha256", "size"}, all required
//
// The agent manifest and its entries are read from JSON objects only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"
#include "core/config/env.h"

namespace tarnbeck::updater {

struct UiManifest {
  std::string build;
  std::string sha256;      // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;  // 0: not stated
  std::string commit_date;
  bool operator==(const UiManifest&) const = default;
};
EP_RECORD(UiManifest, EP_FIELD(build, "build"), EP_FIELD(sha256, "sha256"), EP_FIELD(size, "size"),
          EP_FIELD(commit_date, "commitDate").defaulted());

struct UiDownloadProgress {
  std::string build;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool failed = false;
  std::optional<std::string> error;
  bool operator==(const UiDownloadProgress&) const = default;
};
EP_RECORD(UiDownloadProgress, EP_FIELD(build, "build"), EP_FIELD(downloaded, "downloaded"),
          EP_FIELD(total, "total"), EP_FIELD(failed, "failed").skip_if_false().defaulted(),
          EP_FIELD(error, "error").skip_if_none());

struct PlatformBuild {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const PlatformBuild&) const = default;
};
EP_RECORD(PlatformBuild, codec::kObjectOnly, EP_FIELD(url, "url"), EP_FIELD(sha256, "sha256"),
          EP_FIELD(size, "size"));

// The agent build manifest ("binaries.json"): the published build and one build per platform
// key. commit and commit_date are empty when absent.
struct UpdateManifest {
  std::uint32_t schema_version = 0;
  std::string build;
  std::string commit;
  std::string commit_date;
  std::map<std::string, PlatformBuild> platforms;
  bool operator==(const UpdateManifest&) const = default;
};
EP_RECORD(UpdateManifest, codec::kObjectOnly, EP_FIELD(schema_version, "schema_version"),
          EP_FIELD(build, "build"), EP_FIELD(commit, "commit").defaulted(),
          EP_FIELD(commit_date, "commit_date").defaulted(), EP_FIELD(platforms, "platforms"));

// The platform key this program is built for.
std::string_view builtin_platform_key();

// Candidate keys in order: TARNBECK_AGENT_PLATFORM_KEY (trimmed, when not blank), |builtin| +
// "+" + TARNBECK_AGENT_VARIANT (trimmed, when not blank), |builtin|, then the alias of a
// Windows MSVC key; a key equal to the one before it is dropped.
std::vector<std::string> platform_key_candidates(const config::EnvLookup& env,
                                                 std::string_view builtin);

// The entry of the first candidate present in |manifest|, or none.
std::optional<PlatformBuild> select_platform_build(const UpdateManifest& manifest,
                                                   const config::EnvLookup& env,
                                                   std::string_view builtin);
std::optional<PlatformBuild> select_platform_build(const UpdateManifest& manifest);

}  // namespace tarnbeck::updater
