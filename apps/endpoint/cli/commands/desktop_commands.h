// OVERVIEW: `tarnbeck gui [launch|install|update|uninstall]` and `tarnbeck run`: the desktop
// program in $XDG_DATA_HOME/TarnBeck ("tarnbeck-desktop"), installed from the download host's
// signed "downloads.json", and the per-platform start.
//
// A build is accepted only from a manifest whose Minisign signature checks out with the
// release key, and only when the archive's SHA-256 matches the manifest. The archive is
// unpacked from memory into a fresh private directory beside the install directory, which then
// takes the install directory's place: an update never removes the working copy before the new
// one is complete, and a failed install or update leaves what was there.
//
// Every message goes to standard error (|err|).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "apps/endpoint/cli/commands/service_commands.h"
#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/cloud/http_client.h"
#include "core/config/locations.h"
#include "core/updater/desktop_manifest.h"

namespace tarnbeck::cli {

// Where the desktop builds come from and where they go.
struct DesktopHost {
  std::string download_base;  // without trailing "/"
  std::string public_key;     // Minisign key line of the release signatures
  // The client's own error when it could not be built.
  Result<std::shared_ptr<cloud::HttpClient>> client;
  std::optional<std::filesystem::path> install_dir;  // none: no data directory is known
};

// |api_url|'s download host, the release key built into this program and the install
// directory of |env|.
DesktopHost open_desktop_host(const config::EnvLookup& env, std::string_view api_url);

// The signed manifest. Errors: "Failed to fetch {url}" (the request could not be sent),
// "Failed to fetch downloads manifest: HTTP {}", "Refusing downloads manifest: <why>", "Failed to
// parse downloads.json" (a body that could not be read, or is no manifest).
Result<updater::DownloadsManifest> fetch_downloads_manifest(const DesktopHost& host);

// Downloads |build|, checks its digest and unpacks it into a new private directory beside the
// install directory; returns that directory (the caller moves it into place or removes it).
// Errors: "Failed to download {url}" (the request could not be sent), "Download failed: HTTP {}",
// the client's own (the body could not be read), "SHA-256 mismatch: expected {}, got {}", the
// unpacker's, "No tarnbeck-desktop program found in archive".
Result<std::filesystem::path> download_desktop_build(const DesktopHost& host,
                                                     const updater::DesktopBuild& build,
                                                     const TextSink& err);

Result<void> install_desktop(const DesktopHost& host, const TextSink& err);
Result<void> update_desktop(const DesktopHost& host, const TextSink& err);
Result<void> launch_desktop(const DesktopHost& host);
Result<void> uninstall_desktop(const DesktopHost& host, const TextSink& err);
// Installs first when nothing is installed, then launches.
Result<void> open_desktop(const DesktopHost& host, const TextSink& err);

// `tarnbeck gui <sub>` (|sub| empty: launch).
Result<void> run_gui(std::string_view sub, const config::LocationContext& ctx,
                     std::string_view api_url, const TextSink& err);

// True when a graphical session is reachable ($DISPLAY or $WAYLAND_DISPLAY not empty).
bool has_graphical_session(const config::EnvLookup& env);

// `tarnbeck run`: with --foreground the supervisor in this process; in a graphical session the
// desktop program (installed first when missing); elsewhere the supervisor started detached.
Result<void> run_platform_start(const CommandMatch& run, const config::LocationContext& ctx,
                                std::string_view api_url, const ServiceIo& io);

}  // namespace tarnbeck::cli
