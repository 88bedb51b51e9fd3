#include "apps/endpoint/cli/supervisor/supervisor_ui.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <system_error>

#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "platform/files.h"
#include "platform/machine_facts.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".build";
constexpr std::string_view kPage = "index.html";

bool has_page(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kPage, ec);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Error fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return io_error(fmt::format("{} {}", what, path.string()), ec);
}

// The trimmed marker of |dir|, none when missing, unreadable or blank.
std::optional<std::string> read_marker(const fs::path& dir) {
  auto text = platform::read_file(dir / kMarker);
  if (!text) return std::nullopt;
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(" \t\r\n");
  return text->substr(first, last - first + 1);
}

// Copies the tree |from| into the existing |to|: directories created, regular files copied,
// links and other entries skipped.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  // A step that fails (a folder that cannot be opened or read) also ends the walk: its error is
  // looked at before the end is, so that a partial copy never passes for the whole tree.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fs_error("read", it->path(), ec);
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) return fs_error("read", it->path(), ec);
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) return fs_error("create", target, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fs_error("copy", it->path(), ec);
    }
  }
  if (ec) return fs_error("read", from, ec);
  return ok();
}

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>* out) {
  T value = co_await std::move(work);
  *out = std::move(value);
}

// Runs |work| to its end on a private context.
template <class T>
std::optional<T> run_blocking(boost::asio::awaitable<T> work) {
  std::optional<T> out;
  boost::asio::io_context io;
  spawn_detached(io.get_executor(), store(std::move(work), &out), "supervisor ui bundle");
  io.run();
  return out;
}

Result<void> download_signed_bundle(const fs::path& ui_dir, std::string_view app_base_url) {
  const agent::UiUpdater ui = agent::new_ui_updater(app_base_url, ui_dir);
  if (!ui.client) return Error(Errc::kInternal, "no HTTP client for the UI download");
  Result<updater::UiManifest> manifest = fetch_signed_ui_manifest_now(ui);
  if (!manifest) return std::move(manifest).error();
  const updater::UiManifest& m = *manifest;
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Downloading UI {} ({} bytes)", m.build, m.size);
  if (Result<void> done = install_ui_bundle_now(ui, m); !done) return done;
  EP_LOG_INFO(kSupervisorLog, "[supervisor] UI installed: {}", m.build);
  return ok();
}

}  // namespace

Result<updater::UiManifest> fetch_signed_ui_manifest_now(const agent::UiUpdater& ui) {
  std::optional<Result<updater::UiManifest>> manifest =
      run_blocking(agent::fetch_signed_ui_manifest(ui));
  if (!manifest) return Error(Errc::kInternal, "the UI manifest request did not complete");
  return std::move(*manifest);
}

Result<void> install_ui_bundle_now(const agent::UiUpdater& ui, const updater::UiManifest& m) {
  std::optional<Result<void>> done = run_blocking(agent::install_ui_bundle(ui, m));
  if (!done) return Error(Errc::kInternal, "the UI download did not complete");
  return std::move(*done);
}

std::optional<fs::path> find_dev_ui_bundle_for(const fs::path& program) {
  const fs::path out_dir = program.parent_path();
  const std::string name = out_dir.filename().string();
  if (name != "debug" && name != "release") return std::nullopt;
  const fs::path target = out_dir.parent_path();
  if (target.filename() != "target") return std::nullopt;
  const fs::path candidate = target.parent_path() / "apps" / "endpoint" / "agent-ui" / "dist";
  if (!has_page(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> find_dev_ui_bundle() {
  const std::optional<fs::path> program = platform::executable_path();
  if (!program) return std::nullopt;
  return find_dev_ui_bundle_for(*program);
}

std::string dev_ui_marker() { return fmt::format("local-{}", build_id()); }

Result<void> swap_in_ui_bundle(const fs::path& staging, const fs::path& ui_dir) {
  const fs::path old = ui_dir.parent_path() / "ui-old";
  remove_tree_quietly(old);
  std::error_code ec;
  const bool had = fs::exists(fs::symlink_status(ui_dir, ec));
  if (had) {
    fs::rename(ui_dir, old, ec);
    if (ec) return fs_error("rename", ui_dir, ec);
  }
  fs::rename(staging, ui_dir, ec);
  if (ec) {
    std::error_code back;
    if (had && !fs::exists(fs::symlink_status(ui_dir, back))) fs::rename(old, ui_dir, back);
    return fs_error("rename", staging, ec);
  }
  remove_tree_quietly(old);
  return ok();
}

Result<void> install_dev_ui_bundle(const fs::path& source, const fs::path& ui_dir) {
  const std::string marker = dev_ui_marker();
  if (read_marker(ui_dir) == marker && has_page(ui_dir)) {
    EP_LOG_INFO(kSupervisorLog, "[supervisor] Using local dev UI {}", marker);
    return ok();
  }
  const fs::path staging =
      ui_dir.parent_path() / fmt::format("ui-tmp-local-{}", platform::current_process_id());
  remove_tree_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fs_error("create", staging, ec);
  auto installed = [&]() -> Result<void> {
    if (auto copied = copy_tree(source, staging); !copied) return copied;
    if (auto written = platform::write_file_atomically(staging / kMarker, marker, 0644); !written) {
      return written;
    }
    if (!has_page(staging)) return Error(Errc::kNotFound, "Local UI bundle missing index.html");
    return swap_in_ui_bundle(staging, ui_dir);
  }();
  if (!installed) {
    remove_tree_quietly(staging);
    return installed;
  }
  EP_LOG_INFO(kSupervisorLog, "[supervisor] UI installed from local dev bundle: {} ({})", marker,
              source.string());
  return ok();
}

void bootstrap_ui_bundle(const fs::path& ui_dir, std::string_view app_base_url) {
  if (std::optional<fs::path> dev = find_dev_ui_bundle()) {
    if (auto r = install_dev_ui_bundle(*dev, ui_dir); !r) {
      EP_LOG_WARN(kSupervisorLog, "[supervisor] Local dev UI install failed: {}",
                  r.error().to_string());
    }
  }
  if (has_page(ui_dir)) {
    EP_LOG_INFO(kSupervisorLog, "[supervisor] UI cached: {}",
                read_marker(ui_dir).value_or("unknown"));
    return;
  }
  EP_LOG_INFO(kSupervisorLog, "[supervisor] No UI bundle. Downloading...");
  if (auto r = download_signed_bundle(ui_dir, app_base_url); !r) {
    EP_LOG_WARN(kSupervisorLog, "[supervisor] UI download failed (fallback page will be used): {}",
                r.error().to_string());
  }
}

void refresh_dev_ui_bundle(const fs::path& ui_dir) {
  std::optional<fs::path> dev = find_dev_ui_bundle();
  if (!dev) return;
  if (auto r = install_dev_ui_bundle(*dev, ui_dir); !r) {
    EP_LOG_DEBUG(kSupervisorLog, "[supervisor] UI check failed: {}", r.error().to_string());
  }
}

}  // namespace tarnbeck::cli
