// OVERVIEW: the supervisor's part in the agent's web interface: at start it installs the
// interface the agent serves when there is none yet, and when the program runs from a
// development build tree it installs (and later refreshes) the interface built in that tree.
//
// A bundle from the cloud is installed only through the agent's signed installer
// (apps/endpoint/agent/daemon/ui_updater.h): the manifest must carry a valid signature by the
// release key, the archive is capped in size and checked against the manifest's SHA-256, and
// links, special files and entries leaving the bundle refuse the whole archive.
//
// A development bundle is "<tree>/apps/endpoint/agent-ui/dist" for a program in
// "<tree>/target/debug" or "<tree>/target/release"; it is copied (links skipped) into the
// sibling "ui-tmp-local-<pid>", marked ".build" = "local-<build id>" and swapped into place.
// While the marker matches, nothing is copied again.
//
// Log target kSupervisorLog. Blocking; runs on the supervisor's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

// The development bundle of the program at |program|, or none (see the overview; it counts only
// when its "index.html" is a file).
std::optional<std::filesystem::path> find_dev_ui_bundle_for(const std::filesystem::path& program);
// The same for the running program; none when its path is unknown.
std::optional<std::filesystem::path> find_dev_ui_bundle();

// ".build" = |marker| of a development bundle: "local-" + the build id of this program.
std::string dev_ui_marker();

// Moves |staging| into |ui_dir|, the previous bundle going through the sibling "ui-old"
// (removed afterwards); a failed rename puts the previous bundle back. Errors: kIo.
Result<void> swap_in_ui_bundle(const std::filesystem::path& staging,
                               const std::filesystem::path& ui_dir);

// Installs the development bundle |source| into |ui_dir| unless the installed one carries the
// same marker. Logs "[supervisor] Using local dev UI {}" or "[supervisor] UI installed from local
// dev bundle: {} ({})". Errors: kIo for copies, writes and renames; kNotFound "Local UI bundle
// missing index.html". The staging directory is removed on failure.
Result<void> install_dev_ui_bundle(const std::filesystem::path& source,
                                   const std::filesystem::path& ui_dir);

// The start-up bootstrap, never failing: the development bundle when there is one, then either
// "[supervisor] UI cached: {}" or a download of the signed bundle from |app_base_url|'s
// "/_agent" folder ("[supervisor] No UI bundle. Downloading...", on failure "[supervisor] UI
// download failed (fallback page will be used): {}").
void bootstrap_ui_bundle(const std::filesystem::path& ui_dir, std::string_view app_base_url);

// The refresh after each update check: the development bundle when there is one; a failure is
// logged at debug level "[supervisor] UI check failed: {}".
void refresh_dev_ui_bundle(const std::filesystem::path& ui_dir);

// The agent daemon's signed installer, each step run to its end on a private context: the
// signed manifest, then the bundle it names (size cap and entry rules as the installer has them).
Result<updater::UiManifest> fetch_signed_ui_manifest_now(const agent::UiUpdater& ui);
Result<void> install_ui_bundle_now(const agent::UiUpdater& ui, const updater::UiManifest& m);

}  // namespace tarnbeck::cli
