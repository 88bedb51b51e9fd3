#include "core/updater/manifest.h"

namespace tarnbeck::updater {

std::string_view builtin_platform_key() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

std::vector<std::string> platform_key_candidates(const config::EnvLookup& env,
                                                 std::string_view builtin) {
  std::vector<std::string> keys;
  auto add = [&keys](std::string key) {
    if (keys.empty() || keys.back() != key) keys.push_back(std::move(key));
  };
  if (std::optional<std::string> v = config::env_text(env, "TARNBECK_AGENT_PLATFORM_KEY")) {
    std::string_view t = config::trim_white_space(*v);
    if (!t.empty()) add(std::string(t));
  }
  if (std::optional<std::string> v = config::env_text(env, "TARNBECK_AGENT_VARIANT")) {
    std::string_view t = config::trim_white_space(*v);
    if (!t.empty()) add(std::string(builtin) + "+" + std::string(t));
  }
  add(std::string(builtin));
  if (builtin == "x86_64-pc-windows-msvc") add("x86_64-pc-windows-gnu");
  if (builtin == "aarch64-pc-windows-msvc") add("aarch64-pc-windows-gnullvm");
  return keys;
}

std::optional<PlatformBuild> select_platform_build(const UpdateManifest& manifest,
                                                   const config::EnvLookup& env,
                                                   std::string_view builtin) {
  for (const std::string& key : platform_key_candidates(env, builtin)) {
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<PlatformBuild> select_platform_build(const UpdateManifest& manifest) {
  return select_platform_build(manifest, config::process_env(), builtin_platform_key());
}

}  // namespace tarnbeck::updater
