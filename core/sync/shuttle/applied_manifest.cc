#include "core/sync/shuttle/applied_manifest.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {

Result<std::optional<CasManifest>> load_applied_manifest(ChunkIndex& index, std::string_view pair,
                                                         std::string_view peer) {
  auto cursor = index.applied_manifest_version(pair, peer);
  if (!cursor) return std::move(cursor).error().wrap("load applied manifest cursor");
  if (*cursor == 0) return std::optional<CasManifest>();
  auto cached = index.cached_manifest(pair, peer, "applied");
  if (!cached) return std::move(cached).error().wrap("load applied manifest deletion base");
  if (!*cached) {
    return Error(Errc::kCorrupt,
                 fmt::format("[code:applied_state_missing] Applied cursor v{} exists for pair {} "
                             "peer {}, but its source manifest is missing",
                             *cursor, pair, peer));
  }
  auto parsed = parse_cas_manifest(**cached);
  if (!parsed) {
    return std::move(parsed).error().wrap(fmt::format(
        "[code:applied_state_corrupt] Parse applied source manifest for pair {} peer {}", pair,
        peer));
  }
  if (parsed->endpoint_id != peer) {
    return Error(Errc::kCorrupt,
                 fmt::format("[code:applied_state_mismatch] Applied source manifest endpoint {} "
                             "does not match peer {} for pair {}",
                             parsed->endpoint_id, peer, pair));
  }
  if (parsed->version != *cursor) {
    return Error(Errc::kCorrupt,
                 fmt::format("[code:applied_state_mismatch] Applied source manifest v{} does not "
                             "match cursor v{} for pair {} peer {}",
                             parsed->version, *cursor, pair, peer));
  }
  return std::optional<CasManifest>(std::move(*parsed));
}

std::string synthesize_applied_manifest(const std::string& source_json, const CasManifest& source,
                                        const CasManifest* base,
                                        const std::vector<std::string>& preserved) {
  if (preserved.empty()) return source_json;
  if (base == nullptr) {
    EP_LOG_WARN(kShuttleLogTarget,
                "[Shuttle] {} preserved director(ies) cannot be retained: no applied manifest base",
                preserved.size());
    return source_json;
  }
  CasManifest copy = source;
  std::size_t retained = 0;
  for (const auto& path : preserved) {
    auto it = base->files.find(path);
    if (it == base->files.end()) {
      EP_LOG_WARN(kShuttleLogTarget,
                  "[Shuttle] preserved directory {} is absent from the applied manifest base; its "
                  "deletion will not be retried",
                  path);
    } else if (!it->second.is_dir) {
      EP_LOG_WARN(kShuttleLogTarget,
                  "[Shuttle] preserved path {} is not a directory in the applied manifest base; "
                  "not retaining it",
                  path);
    } else {
      copy.files[path] = it->second;
      ++retained;
    }
  }
  if (retained == 0) return source_json;
  auto text = serialize_cas_manifest(copy);
  if (!text) {
    EP_LOG_WARN(kShuttleLogTarget,
                "[Shuttle] could not serialize the applied manifest with {} preserved "
                "director(ies) ({}); persisting the source manifest unchanged",
                retained, text.error().to_string());
    return source_json;
  }
  if (auto back = parse_cas_manifest(*text); !back) {
    EP_LOG_WARN(kShuttleLogTarget,
                "[Shuttle] synthesized applied manifest does not parse ({}); persisting the "
                "source manifest unchanged",
                back.error().to_string());
    return source_json;
  }
  EP_LOG_INFO(kShuttleLogTarget,
              "[Shuttle] retaining {} preserved director(ies) in the applied manifest so their "
              "deletion is retried",
              retained);
  return std::move(*text);
}

}  // namespace tarnbeck::shuttle
