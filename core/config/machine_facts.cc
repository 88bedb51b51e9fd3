#include "core/config/machine_facts.h"

#include <algorithm>

#include "core/base/unicode_text.h"
#include "core/base/utf8.h"
#include "core/config/env.h"
#include "core/config/log.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::config {
namespace fs = std::filesystem;

namespace {

fs::path under(const fs::path& root, std::string_view abs) {
  return root / fs::path(abs).relative_path();
}

// "Exists": the metadata of what the path names can be read (a link is followed, so a dangling
// one names nothing).
bool path_exists(const fs::path& p) {
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(p, ec);
  return !ec;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A file read as text: none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = platform::read_file(p);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string strip_trailing_quotes(std::string_view s) {
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

bool is_synology_nas(const fs::path& root) {
  return path_exists(under(root, "/etc.defaults/synoinfo.conf")) ||
         path_exists(under(root, "/proc/syno_platform"));
}

std::string detect_endpoint_type(const fs::path& root) {
  return is_synology_nas(root) ? "nas" : "desktop";
}

Result<std::string> physical_hostname() {
  // The system keeps the name as bytes; those that are not UTF-8 become U+FFFD.
  EP_ASSIGN_OR_RETURN(std::string host, platform::physical_hostname());
  return utf8_lossy(host);
}

std::optional<std::string> dsm_version_from(std::string_view text) {
  std::optional<std::string> major, minor;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("majorversion=\"")) major = strip_trailing_quotes(line.substr(14));
    if (line.starts_with("minorversion=\"")) minor = strip_trailing_quotes(line.substr(14));
    return true;
  });
  if (!major) return std::nullopt;
  if (minor) return "DSM " + *major + "." + *minor;
  return "DSM " + *major;
}

std::optional<std::string> synology_model_from(std::string_view text) {
  std::optional<std::string> model;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("upnpmodelname=\"")) {
      model = strip_trailing_quotes(line.substr(15));
      return false;
    }
    return true;
  });
  return model;
}

std::vector<std::string> find_volume_mount_points(const fs::path& root) {
  std::vector<std::string> out;
  for (int n = 1; n <= 8; ++n) {
    std::string v = "/volume" + std::to_string(n);
    if (is_dir(under(root, v))) out.push_back(v);
  }
  if (out.empty()) {
    detail::logger(detail::kNasTarget)->debug("[NAS/Synology] No volume mount points found");
  }
  return out;
}

PlatformInfo platform_info(const fs::path& root) {
  PlatformInfo info;
  auto host = physical_hostname();
  // Host and version names are the system's bytes; bytes that are not UTF-8 become U+FFFD.
  info.hostname = host ? utf8_lossy(*host) : "unknown";
  fs::path synoinfo = under(root, "/etc.defaults/synoinfo.conf");
  if (path_exists(synoinfo)) {
    info.platform = "synology";
    auto version = read_text(under(root, "/etc.defaults/VERSION"));
    if (!version) version = read_text(under(root, "/etc/VERSION"));
    if (version) info.version = dsm_version_from(*version);
    if (auto text = read_text(synoinfo)) info.model = synology_model_from(*text);
  } else {
    info.platform = "linux";
    if (auto name = platform::os_version_name()) {
      const std::string text = utf8_lossy(*name);
      std::string_view t = trim_white_space(text);
      if (!t.empty()) info.version = std::string(t);
    }
  }
  size_t n = 0;
  for (int i = 1; i <= 8; ++i) {
    if (is_dir(under(root, "/volume" + std::to_string(i)))) ++n;
  }
  if (n > 0) info.storage = std::to_string(n) + (n > 1 ? " volumes" : " volume");
  return info;
}

std::vector<NasFolder> list_synology_volumes(const fs::path& root) {
  auto log = detail::logger(detail::kNasTarget);
  std::vector<NasFolder> out;
  for (const std::string& v : find_volume_mount_points(root)) {
    fs::path dir = under(root, v);
    std::vector<NasFolder> folders;
    if (is_dir(dir)) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      // A step that fails also ends the walk: its error is looked at before the end is.
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A name that is not valid UTF-8 is shown with U+FFFD in place of its bad bytes.
        std::string name = utf8_lossy(it->path().filename().native());
        if (!name.empty() && (name[0] == '#' || name[0] == '.' || name[0] == '@')) {
          log->debug("[NAS/Synology] Skipping system dir: {}/{}", v, name);
          continue;
        }
        if (!is_dir(it->path())) continue;  // follows links: a link to a folder counts
        folders.push_back(NasFolder{name, v + "/" + name, v});
      }
      // A volume that cannot be opened, or whose listing is cut short, cannot be read: none of
      // it is offered, never a part as the whole.
      if (ec) {
        log->warn("[NAS/Synology] Cannot read volume {}: {}", v, ec.message());
        folders.clear();
      }
    }
    // Full Unicode lower-casing, then byte order; stable, so names that differ only in case
    // keep the order of the listing.
    std::vector<std::pair<std::string, NasFolder>> keyed;
    keyed.reserve(folders.size());
    for (auto& f : folders) keyed.emplace_back(unicode_lower(f.name), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    folders.clear();
    for (auto& k : keyed) folders.push_back(std::move(k.second));
    log->debug("[NAS/Synology] Found {} folders in {}", folders.size(), v);
    out.insert(out.end(), folders.begin(), folders.end());
  }
  return out;
}

std::optional<std::string> synology_serial(const fs::path& root) {
  auto text = read_text(under(root, "/proc/sys/kernel/syno_serial"));
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace tarnbeck::config
