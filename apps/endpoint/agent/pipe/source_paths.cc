#include "apps/endpoint/agent/pipe/source_paths.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/config/env.h"
#include "core/transfer/receiver/io/share_path.h"

namespace tarnbeck::agent::pipe {

Result<std::filesystem::path> resolve_source_path(const std::vector<p2p::LocalShare>& shares,
                                                  std::string_view source) {
  if (!source.starts_with(':')) return std::filesystem::path(source);
  std::string_view rest = source.substr(1);
  const size_t slash = rest.find('/');
  std::string_view share_name = rest.substr(0, slash);
  std::string_view inner =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (share_name.empty()) {
    return Error(Errc::kInvalidInput, "Missing share name in source ':" + std::string(rest) + "'");
  }
  auto share = std::ranges::find_if(
      shares, [&](const p2p::LocalShare& s) { return ascii_iequals(s.name, share_name); });
  if (share == shares.end()) {
    return Error(Errc::kNotFound,
                 "Share '" + std::string(share_name) + "' not found on this endpoint");
  }
  Result<std::filesystem::path> joined = transfer::resolve_share_path(share->path, inner);
  if (!joined) {
    return Error(Errc::kInvalidInput, "Invalid path in share '" + std::string(share_name) +
                                          "': " + joined.error().message);
  }
  return std::move(*joined);
}

Result<void> authorized_share_for_path(const std::vector<p2p::LocalShare>& shares,
                                       const std::filesystem::path& source) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(source, ec);
  if (ec) return Error(Errc::kIo, ec.message(), ec);
  for (const p2p::LocalShare& share : shares) {
    std::error_code sec;
    const std::filesystem::path root = std::filesystem::canonical(share.path, sec);
    if (sec) continue;
    auto [r, s] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (r == root.end()) return ok();
  }
  return Error(Errc::kPermission, "no registered share contains " + canonical.string());
}

std::optional<std::string> source_item_name(const std::filesystem::path& source,
                                            std::string_view kind) {
  std::filesystem::path name = source.filename();
  if (name.empty()) name = source.parent_path().filename();  // "dir/" names "dir"
  if (name.empty() || name == "/") return std::string(kind);
  if (!config::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

}  // namespace tarnbeck::agent::pipe
