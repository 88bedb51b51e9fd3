#include "core/updater/agent_manifest.h"

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/config/api_url_check.h"
#include "core/updater/minisign.h"
#include "platform/machine_facts.h"

namespace tarnbeck::updater {

namespace {

struct LegacyUpdateManifest {
  std::uint32_t schema_version = 0;
  std::string version;
  std::string released_at;
  std::map<std::string, PlatformBuild> platforms;
};
EP_RECORD(LegacyUpdateManifest, codec::kObjectOnly, EP_FIELD(schema_version, "schema_version"),
          EP_FIELD(version, "version"), EP_FIELD(released_at, "released_at").defaulted(),
          EP_FIELD(platforms, "platforms"));

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Trimmed, then every leading "+" removed; none when nothing is left.
std::optional<std::string> cleaned_env(const config::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = config::env_text(env, name);
  if (!v) return std::nullopt;
  std::string_view t = config::trim_white_space(*v);
  while (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Error refused(std::string message) { return Error(Errc::kPermission, std::move(message)); }

}  // namespace

std::string download_base_url(std::string_view api_url) {
  std::string url(api_url);
  replace_all(url, "://api.", "://download.");
  replace_all(url, "://api-", "://download-");
  return without_trailing_slashes(url);
}

std::string agent_manifest_url(std::string_view download_base) {
  return without_trailing_slashes(download_base) + "/binaries.json";
}

std::string agent_signature_url(std::string_view download_base) {
  return without_trailing_slashes(download_base) + "/binaries.json.minisig";
}

Result<UpdateManifest> parse_agent_manifest(std::string_view text) {
  Result<UpdateManifest> current = codec::read<UpdateManifest>(text);
  if (current) return current;
  if (Result<LegacyUpdateManifest> legacy = codec::read<LegacyUpdateManifest>(text)) {
    return UpdateManifest{legacy->schema_version, std::move(legacy->version), "",
                          std::move(legacy->released_at), std::move(legacy->platforms)};
  }
  if (!codec::read<nlohmann::json>(text)) return std::move(current).error();
  return Error(Errc::kCorrupt,
               "data did not match any variant of untagged enum UpdateManifestCompat");
}

Result<void> verify_agent_manifest(std::string_view manifest, std::string_view signature,
                                   std::string_view public_key) {
  Result<MinisignPublicKey> key = MinisignPublicKey::parse(public_key);
  if (!key) return refused("invalid embedded release public key");
  Result<MinisignSignature> sig = MinisignSignature::parse(signature);
  if (!sig) return refused("malformed manifest signature");
  if (Result<void> v = verify_minisign(*key, *sig, as_bytes(manifest)); !v) {
    return refused("signature does not match manifest: " + v.error().message);
  }
  return ok();
}

std::vector<std::string> agent_platform_keys(const config::EnvLookup& env, std::string_view builtin,
                                             const std::optional<std::filesystem::path>& program) {
  std::vector<std::string> keys;
  auto add = [&keys](std::string key) {
    if (keys.empty() || keys.back() != key) keys.push_back(std::move(key));
  };
  if (std::optional<std::string> key = cleaned_env(env, "TARNBECK_AGENT_PLATFORM_KEY")) add(*key);
  if (std::optional<std::string> variant = cleaned_env(env, "TARNBECK_AGENT_VARIANT")) {
    add(std::string(builtin) + "+" + *variant);
  } else if (program && program->string().find("/var/packages/TarnBeck/") != std::string::npos) {
    add(std::string(builtin) + "+nas");
  }
  add(std::string(builtin));
  return keys;
}

std::vector<std::string> agent_platform_keys() {
  return agent_platform_keys(config::process_env(), builtin_platform_key(),
                             platform::executable_path());
}

std::optional<PlatformBuild> select_agent_build(const UpdateManifest& manifest,
                                                const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
  }
  return std::nullopt;
}

Result<std::string> resolve_binary_url(std::string_view download_base, std::string_view url) {
  std::string address =
      url.starts_with("http://") || url.starts_with("https://")
          ? std::string(url)
          : without_trailing_slashes(download_base) + "/binaries/" + std::string(url);
  if (address.starts_with("https://")) return address;
  if (address.starts_with("http://") && config::is_loopback_host(config::url_host(address))) {
    return address;
  }
  return refused("Refusing agent download from a non-https address");
}

}  // namespace tarnbeck::updater
