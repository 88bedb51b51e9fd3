// OVERVIEW: facts of the machine for the cloud and the local web interface, and the Synology
// NAS: detection, model and DSM version, volumes and the shared-folder candidates on them.
//
// All functions are synchronous reads with no state; none reports an error (each failure has a
// fixed fallback). |root| is the file-system root the NAS files are looked up under ("/" for
// the real machine; a temporary folder in tests). NAS log lines use the target
// "tarnbeck_core::nas::synology".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::config {

struct PlatformInfo {
  std::string hostname;  // "unknown" when not available
  std::string platform;  // "synology" or "linux"
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<std::string> storage;  // "1 volume", "3 volumes"
};

// One shared-folder candidate on a NAS volume.
struct NasFolder {
  std::string name;
  std::string path;    // volume + "/" + name
  std::string volume;  // "/volume1"
  bool operator==(const NasFolder&) const = default;
};
using DiscoveredFolder = NasFolder;

// True when "/etc.defaults/synoinfo.conf" or "/proc/syno_platform" exists.
bool is_synology_nas(const std::filesystem::path& root = "/");
// "nas" on a Synology NAS, else "desktop".
std::string detect_endpoint_type(const std::filesystem::path& root = "/");
// The host name as text (bytes that are not UTF-8 become U+FFFD). Errors: kIo.
Result<std::string> physical_hostname();
PlatformInfo platform_info(const std::filesystem::path& root = "/");
// "<root>/volume1" .. "<root>/volume8" that are directories, in order (as texts without the
// test root, e.g. "/volume1").
std::vector<std::string> find_volume_mount_points(const std::filesystem::path& root = "/");
// The folders of each volume, sorted per volume by lower-cased name (stable).
std::vector<NasFolder> list_synology_volumes(const std::filesystem::path& root = "/");
std::optional<std::string> synology_serial(const std::filesystem::path& root = "/");

// The DSM version from the text of a VERSION file: "DSM 7.2", "DSM 7" or none.
std::optional<std::string> dsm_version_from(std::string_view version_file);
// The model from the text of synoinfo.conf (first upnpmodelname="..." line), or none.
std::optional<std::string> synology_model_from(std::string_view synoinfo);

}  // namespace tarnbeck::config
