// OVERVIEW: the installer of the agent's local web interface. When "index.html" is missing
// from the interface directory it fetches "manifest.json" and its Minisign signature from the
// cloud web application's "/_agent" folder, checks the signature with the release key built
// into the program, downloads "bundle.tar.gz" (at most 64 MiB, checked while it arrives),
// compares its SHA-256 with the manifest, unpacks it into a fresh 0700 "ui-tmp-<uuid>" sibling
// and swaps that into place ("ui-old" holds the previous interface during the swap). An
// installed interface is never replaced. Any failure leaves the interface directory as it was
// and removes the staging directory.
//
// Unpacking refuses the whole bundle when an entry is a link, a device or other special file,
// an absolute path or a path with a ".." component.
//
// Thread-safety: a UiUpdater is immutable; one attempt runs at a time per caller. The progress
// slot is written only under its write lock, never held across network input.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/rw_lock.h"
#include "core/base/result.h"
#include "core/cloud/http_client.h"
#include "core/updater/manifest.h"

namespace tarnbeck::agent {

inline constexpr std::uint64_t kUiBundleCap = 67108864;      // bytes
inline constexpr std::uint64_t kUiProgressStep = 131072;     // bytes between reports
inline constexpr std::chrono::seconds kUiRetryInterval{20};  // daemon time

// The daemon's progress slot of the download, shown by the status as "uiDownload".
struct UiDownloadSlot {
  RwLock lock;
  std::optional<updater::UiDownloadProgress> progress;  // guarded by lock
};

struct UiUpdater {
  std::string base_url;  // the web-application URL without trailing "/", then "/_agent"
  std::filesystem::path ui_dir;
  std::shared_ptr<cloud::HttpClient> client;
  std::string release_public_key;  // Minisign public key, 56 Base64 characters
  // Where the look for an installed interface, the digest, the unpacking and the swap run;
  // none: on the calling thread (callers that have nothing else to serve while they wait).
  std::shared_ptr<BlockingPool> pool;
};

// The release key this program was built with.
std::string_view builtin_ui_release_key();

// |release_key| empty: the built-in key.
UiUpdater new_ui_updater(std::string_view app_url, std::filesystem::path ui_dir,
                         std::string release_key = {});

// "index.html" in the interface directory is a file (links followed); errors count as false.
bool has_ui(const UiUpdater& updater);
// The trimmed content of ".build" (web::installed_ui_build), none when missing or unreadable.
std::optional<std::string> installed_build(const UiUpdater& updater);

// True when an interface is present at the end (found or installed now). Never fails: failures
// are logged ("[UI] Failed to fetch manifest: ...", "[UI] Failed to download bundle: ...") and
// reported in |slot| when one is given.
boost::asio::awaitable<bool> ensure_ui_bundle(UiUpdater updater,
                                              std::shared_ptr<UiDownloadSlot> slot);

// The signed "manifest.json" (refused without a valid signature by the release key).
boost::asio::awaitable<Result<updater::UiManifest>> fetch_signed_ui_manifest(
    const UiUpdater& updater);
// Downloads, checks and installs |manifest|'s bundle, replacing an installed one.
boost::asio::awaitable<Result<void>> install_ui_bundle(const UiUpdater& updater,
                                                       const updater::UiManifest& manifest);

// Unpacks the gzip-compressed tar |archive| into |staging| (which must exist), writes ".build"
// with |build|, checks "index.html" and swaps |staging| into |ui_dir|. Does not remove
// |staging| on failure (the caller does).
Result<void> unpack_and_swap(std::string_view archive, const std::filesystem::path& staging,
                             const std::filesystem::path& ui_dir, std::string_view build);

// The interface directory of the running program (web::ui_bundle_dir).
std::filesystem::path choose_ui_dir(const std::filesystem::path& config_path);

// The daemon's task: ends at once when an interface is present; otherwise one attempt every
// 20 s of daemon time until one succeeds, then empties |slot|. The file work runs on |pool|.
boost::asio::awaitable<void> check_ui_updates(std::string api_url, std::filesystem::path ui_dir,
                                              std::shared_ptr<UiDownloadSlot> slot,
                                              DaemonClock clock,
                                              std::shared_ptr<BlockingPool> pool);

}  // namespace tarnbeck::agent
