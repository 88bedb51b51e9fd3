#include "core/updater/desktop_manifest.h"

namespace tarnbeck::updater {

namespace {

std::string without_trailing_slashes_desktop_manifest(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::string_view desktop_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string downloads_manifest_url(std::string_view download_base) {
  return without_trailing_slashes_desktop_manifest(download_base) + "/downloads.json";
}

std::string downloads_signature_url(std::string_view download_base) {
  return without_trailing_slashes_desktop_manifest(download_base) + "/downloads.json.minisig";
}

std::string desktop_build_url(std::string_view download_base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return without_trailing_slashes_desktop_manifest(download_base) + std::string(url);
}

Result<DownloadsManifest> parse_downloads_manifest(std::string_view text) {
  return codec::read<DownloadsManifest>(text);
}

}  // namespace tarnbeck::updater
