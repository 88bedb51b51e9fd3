// OVERVIEW: the signed agent build manifest on the download host and the addresses around it.
//
//   download base   the API base URL with "://api." -> "://download.", then "://api-" ->
//                   "://download-", trailing "/" removed
//   <base>/binaries.json, <base>/binaries.json.minisig, <base>/binaries/<relative url>
//
// The manifest is accepted only with a valid Minisign signature of its exact bytes by the
// release key; it is read in its current form or the older {"version", "released_at"} form.
// Build addresses must use https, or http on a loopback host (local test hosts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/env.h"
#include "core/updater/manifest.h"

namespace tarnbeck::updater {

std::string download_base_url(std::string_view api_url);
std::string agent_manifest_url(std::string_view download_base);
std::string agent_signature_url(std::string_view download_base);

// The current form first, then the older one. Errors: the reader's error for text that is not
// JSON; "data did not match any variant of untagged enum UpdateManifestCompat" otherwise.
Result<UpdateManifest> parse_agent_manifest(std::string_view text);

// Checks |signature| (a Minisign signature file) over |manifest| with |public_key| (the Base64
// key line). Errors (kPermission): "invalid embedded release public key", "malformed manifest
// signature", "signature does not match manifest: <why>".
Result<void> verify_agent_manifest(std::string_view manifest, std::string_view signature,
                                   std::string_view public_key);

// Keys this machine answers to, most specific first, without consecutive repeats:
// TARNBECK_AGENT_PLATFORM_KEY (trimmed, leading "+" removed), |builtin| + "+" + the variant of
// TARNBECK_AGENT_VARIANT (cleaned alike), else |builtin| + "+nas" for a program below
// "/var/packages/TarnBeck/", then |builtin|.
std::vector<std::string> agent_platform_keys(const config::EnvLookup& env, std::string_view builtin,
                                             const std::optional<std::filesystem::path>& program);
std::vector<std::string> agent_platform_keys();
std::optional<PlatformBuild> select_agent_build(const UpdateManifest& manifest,
                                                const std::vector<std::string>& keys);

// The address of a build: |url| itself when it starts with "http://" or "https://", else below
// "<base>/binaries/". Errors (kPermission): an address that is neither https nor http on a
// loopback host.
Result<std::string> resolve_binary_url(std::string_view download_base, std::string_view url);

}  // namespace tarnbeck::updater
