/*
 * Downloads, installs, updates, launches and removes the desktop program, and chooses between it
 * and the supervisor when the platform is started. A DesktopHost carries what the steps share:
 * download base, release key, an HTTP client that may have failed to open, and an install
 * directory that may be absent. Install and update take the same path: signed manifest, build for
 * this platform, archive checked against its SHA-256, staging directory, rename into place.
 * Whether the program counts as installed depends only on the install path existing. Progress goes
 * to the caller's text sink, failures come back as Result errors.
 */
#include "apps/endpoint/cli/commands/desktop_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "apps/endpoint/cli/executor/executor.h"
#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "apps/endpoint/cli/supervisor/supervisor.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/config/desktop_install_dir.h"
#include "core/updater/agent_archive.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck::gui";
// Bounds a whole archive download: a 150 MB archive, for example, must average 0.5 MB/s to arrive
// in time.
constexpr auto kArchiveLimit = std::chrono::seconds(300);
constexpr char kNotInstalled[] = "Desktop GUI not installed. Run `tarnbeck gui install` first.";

std::string http_status_desktop_commands(std::uint16_t status) {
  return cloud::status_with_standard_reason(status);
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Called first by each operation that touches the install directory, so a missing data directory
// fails before any request is sent.
Result<fs::path> install_dir_of(const DesktopHost& host) {
  if (host.install_dir) return *host.install_dir;
  return Error(Errc::kNotFound,
               "No data directory for the Desktop GUI: neither XDG_DATA_HOME nor HOME is set");
}

// Looks at the entry itself without following links, so a symbolic link at the path counts as
// present even when its target is gone.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// For cleanup after the outcome is already decided: a failure is logged and never replaces the
// caller's result. A path that does not exist is no error to remove_all, so callers need not check
// first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) EP_LOG_WARN(kLog, "Could not remove {}: {}", p.string(), ec.message());
}

// The counterpart of remove_quietly for when the removal is itself the requested work, so its
// failure must reach the user.
Result<void> remove_path(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return io_error("remove", ec).wrap("Failed to remove " + p.string());
  return ok();
}

// Both parts are returned because callers need the build to download and the manifest's build name
// for their messages. |name_build| changes only the error text, not the lookup.
Result<std::pair<updater::DownloadsManifest, updater::DesktopBuild>> manifest_and_build(
    const DesktopHost& host, bool name_build) {
  Result<updater::DownloadsManifest> manifest = fetch_downloads_manifest(host);
  if (!manifest) return std::move(manifest).error();
  const std::string key(updater::desktop_platform_key());
  auto it = manifest->desktop.find(key);
  if (it == manifest->desktop.end()) {
    return Error(Errc::kNotFound,
                 name_build
                     ? fmt::format("No desktop build for platform `{}` in manifest (build {})", key,
                                   manifest->build)
                     : fmt::format("No desktop build for platform `{}`", key));
  }
  // The iterator points into the manifest, so the build is copied out before the manifest is
  // moved.
  updater::DesktopBuild build = it->second;
  return std::pair{std::move(*manifest), std::move(build)};
}

}  // namespace

// A client that cannot be created is not an error here: the failed Result is stored and surfaces
// in the functions that send requests. Launching and uninstalling therefore work without a usable
// client.
DesktopHost open_desktop_host(const config::EnvLookup& env, std::string_view api_url) {
  cloud::HttpClientOptions options;
  // No connect limit of its own: each request's whole limit (30 s, 300 s) bounds the connect too.
  options.connect_timeout = kArchiveLimit;
  options.request_timeout = kArchiveLimit;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  return DesktopHost{updater::download_base_url(api_url), std::string(builtin_agent_release_key()),
                     cloud::HttpClient::create(options), config::desktop_install_dir(env)};
}

Result<updater::DownloadsManifest> fetch_downloads_manifest(const DesktopHost& host) {
  if (!host.client) return host.client.error();
  const std::string url = updater::downloads_manifest_url(host.download_base);
  Result<std::string> text =
      fetch_signed_manifest(*host.client, url, updater::downloads_signature_url(host.download_base),
                            host.public_key, "downloads manifest");
  if (!text) {
    if (text.error().code == Errc::kUnavailable) {
      return std::move(text).error().wrap("Failed to fetch " + url);
    }
    // This code gets the same wording as a failed parse below; codes other than this and
    // kUnavailable pass through unchanged.
    if (text.error().code == Errc::kIo) {
      return std::move(text).error().wrap("Failed to parse downloads.json");
    }
    return std::move(text).error();
  }
  Result<updater::DownloadsManifest> manifest = updater::parse_downloads_manifest(*text);
  if (!manifest) return std::move(manifest).error().wrap("Failed to parse downloads.json");
  return manifest;
}

// Returns a complete staging directory that the caller then owns and must either rename into place
// or remove. On an error no staging directory is handed over.
Result<fs::path> download_desktop_build(const DesktopHost& host, const updater::DesktopBuild& build,
                                        const TextSink& err) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (!host.client) return host.client.error();
  const std::string url = updater::desktop_build_url(host.download_base, build.url);
  err(fmt::format("Downloading Desktop GUI from {} ({} bytes)...\n", url, build.size));
  cloud::HttpRequest request;
  request.url = url;
  request.timeout = kArchiveLimit;
  cloud::HttpOutcome answer = send_blocking(*host.client, std::move(request));
  if (!answer) {
    Error failed(Errc::kUnavailable, answer.error().to_string());
    // A body that broke off is the client's own error; only a request that got no answer is
    // one that could not be downloaded.
    if (answer.error().in_body) return failed;
    return std::move(failed).wrap("Failed to download " + url);
  }
  if (!success(answer->status)) {
    return Error(Errc::kProtocol,
                 "Download failed: HTTP " + http_status_desktop_commands(answer->status));
  }
  // The expected digest comes from the manifest fetched with the release key, which ties the
  // archive to that manifest. The check runs on the body in memory, before anything is written to
  // disk or unpacked.
  const std::string digest = updater::sha256_hex(answer->body);
  if (digest != build.sha256) {
    return Error(Errc::kCorrupt,
                 fmt::format("SHA-256 mismatch: expected {}, got {}", build.sha256, digest));
  }
  err("SHA-256 verified.\n");

  // A fresh owner-only directory beside the install directory, so the final move is a rename.
  const fs::path parent = dir.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return io_error("create " + parent.string(), ec);
  Result<fs::path> staging = platform::create_unique_directory(parent, ".TarnBeck-staging-", 0700);
  if (!staging) return std::move(staging).error();
  // Once the staging directory exists, each error return has to go through here, or the directory
  // would be left beside the install directory.
  auto fail = [&](Error e) -> Result<fs::path> {
    remove_quietly(*staging);
    return e;
  };
  if (Result<void> r = updater::unpack_archive_bytes(answer->body, *staging); !r) {
    return fail(std::move(r).error());
  }
  const fs::path program = *staging / updater::kDesktopProgramName;
  // The entry itself is examined, so a symbolic link under the program's name is refused even when
  // it leads to a regular file. A missing entry fails the same test.
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    return fail(Error(Errc::kCorrupt, "No tarnbeck-desktop program found in archive"));
  }
  if (Result<void> m = platform::set_mode(program, 0755); !m) return fail(std::move(m).error());
  // The directory was created as 0700 and a rename keeps its mode, so it is opened to other users
  // here, after its contents have passed the checks.
  if (Result<void> m = platform::set_mode(*staging, 0755); !m) return fail(std::move(m).error());
  return *staging;
}

Result<void> install_desktop(const DesktopHost& host, const TextSink& err) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (path_exists(dir)) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Desktop GUI already installed at {}. Use `tarnbeck gui update` "
                             "instead.",
                             dir.string()));
  }
  auto found = manifest_and_build(host, true);
  if (!found) return std::move(found).error();
  const auto& [manifest, build] = *found;
  Result<fs::path> staged = download_desktop_build(host, build, err);
  if (!staged) return std::move(staged).error();
  std::error_code ec;
  // On POSIX, a non-empty directory that appeared at the target since the check above makes this
  // rename fail instead of merging the two trees.
  fs::rename(*staged, dir, ec);
  if (ec) {
    remove_quietly(*staged);
    return io_error("rename", ec).wrap("Failed to install into " + dir.string());
  }
  err(fmt::format("\u2713 TarnBeck Desktop {} installed to {}\n", manifest.build, dir.string()));
  err("  Launch with: tarnbeck gui\n");
  return ok();
}

// Fetches and swaps in the manifest's build on every run, without comparing it with the installed
// one. The installed copy stays untouched until the download is staged.
Result<void> update_desktop(const DesktopHost& host, const TextSink& err) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (!path_exists(dir)) return Error(Errc::kNotFound, kNotInstalled);
  auto found = manifest_and_build(host, false);
  if (!found) return std::move(found).error();
  const auto& [manifest, build] = *found;
  err(fmt::format("Checking for updates (current install \u2192 manifest {})...\n",
                  manifest.build));
  Result<fs::path> staged = download_desktop_build(host, build, err);
  if (!staged) return std::move(staged).error();

  // The working copy steps aside only once the new one is complete, and comes back when the
  // new one cannot take its place.
  const fs::path old =
      dir.parent_path() / fmt::format(".TarnBeck-old-{}", platform::current_process_id());
  // Process ids are reused, so an interrupted run may have left this name behind (process 4242
  // uses ".TarnBeck-old-4242"). A non-empty leftover would make the rename below fail.
  remove_quietly(old);
  std::error_code ec;
  fs::rename(dir, old, ec);
  if (ec) {
    remove_quietly(*staged);
    return io_error("rename", ec).wrap("Failed to replace " + dir.string());
  }
  fs::rename(*staged, dir, ec);
  if (ec) {
    // A separate code keeps |ec| intact, so the caller is told why the swap failed even if the
    // restore fails too. In that case the previous copy stays at |old|, the path in the log.
    std::error_code back;
    fs::rename(old, dir, back);
    if (back) {
      EP_LOG_ERROR(kLog, "Could not put the previous Desktop GUI back from {}: {}", old.string(),
                   back.message());
    }
    remove_quietly(*staged);
    return io_error("rename", ec).wrap("Failed to replace " + dir.string());
  }
  // The new copy is already in place, so a failure to delete the old one is only logged and the
  // update still succeeds.
  remove_quietly(old);
  err(fmt::format("\u2713 TarnBeck Desktop updated to {}\n", manifest.build));
  return ok();
}

Result<void> launch_desktop(const DesktopHost& host) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (!path_exists(dir)) return Error(Errc::kNotFound, kNotInstalled);
  const fs::path program = dir / updater::kDesktopProgramName;
  std::error_code ec;
  // The install directory can exist without the program in it, which gets an error of its own
  // rather than the advice to install.
  if (!fs::exists(program, ec)) {
    return Error(Errc::kNotFound,
                 fmt::format("{} not found at {}", updater::kDesktopProgramName, program.string()));
  }
  // The program is started by its full path instead of a PATH search, and in a session of its own,
  // apart from the terminal that ran the command. Nothing here waits for it to exit.
  platform::SpawnOptions options;
  options.search_path = false;
  options.new_session = true;
  if (Result<int> started = platform::spawn_process(program, {}, options); !started) {
    return std::move(started).error().wrap("Failed to launch tarnbeck-desktop");
  }
  return ok();
}

// Having nothing to remove is a success, so the command can be repeated.
Result<void> uninstall_desktop(const DesktopHost& host, const TextSink& err) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (!path_exists(dir)) {
    err("Desktop GUI not installed \u2014 nothing to remove.\n");
    return ok();
  }
  // If the install path is a symbolic link, remove_all deletes the link and leaves its target
  // alone.
  if (Result<void> r = remove_path(dir); !r) return r;
  err(fmt::format("\u2713 TarnBeck Desktop uninstalled from {}\n", dir.string()));
  return ok();
}

// Unlike `gui launch`, which reports a missing install as an error, this installs first and then
// launches. A failed install ends it before the launch.
Result<void> open_desktop(const DesktopHost& host, const TextSink& err) {
  EP_ASSIGN_OR_RETURN(fs::path dir, install_dir_of(host));
  if (!path_exists(dir)) {
    err("TarnBeck Desktop is not installed. Installing it first...\n");
    if (Result<void> r = install_desktop(host, err); !r) return r;
  }
  return launch_desktop(host);
}

Result<void> run_gui(std::string_view sub, const config::LocationContext& ctx,
                     std::string_view api_url, const TextSink& err) {
  const DesktopHost host = open_desktop_host(ctx.env, api_url);
  if (sub.empty() || sub == "launch") return launch_desktop(host);
  if (sub == "install") return install_desktop(host, err);
  if (sub == "update") return update_desktop(host, err);
  if (sub == "uninstall") return uninstall_desktop(host, err);
  return Error(
      Errc::kInvalidInput,
      fmt::format("Unknown gui subcommand: {}. Use install / update / uninstall / launch", sub));
}

// A variable that is set but empty counts as unset: an empty DISPLAY with
// WAYLAND_DISPLAY=wayland-0 is still a graphical session, while two empty values are not.
bool has_graphical_session(const config::EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto v = config::env_text(env, name); v && !v->empty()) return true;
  }
  return false;
}

// The order of the checks matters: --foreground runs the supervisor even in a graphical session,
// and only then does the session decide. Without one the supervisor starts detached and --with-web
// is passed on; with one the desktop program opens and the flag only earns a note.
Result<void> run_platform_start(const CommandMatch& run, const config::LocationContext& ctx,
                                std::string_view api_url, const ServiceIo& io) {
  // TARNBECK_WITH_WEB of `run --foreground --with-web` is set by the process entry.
  if (run.flag("foreground")) return run_supervisor(ctx, api_url);
  if (!has_graphical_session(ctx.env)) {
    return start_supervisor_detached(ctx, run.flag("with-web"), io);
  }
  if (run.flag("with-web")) {
    io.err("note: desktop sessions use the Desktop app for setup; ignoring --with-web.\n");
  }
  return open_desktop(open_desktop_host(ctx.env, api_url), io.err);
}

}  // namespace tarnbeck::cli
