// OVERVIEW: the cloud operations under "/api/sync/...": shuttle manifests, chunk collection,
// sync pairs, pending manifests and run reports.
//
//   publish_sync_manifest   POST "/api/sync/manifests/publish"    ManifestPublishRequest
//   gc_sync_chunks          POST "/api/sync/manifests/gc-chunks"  ManifestGcRequest ("packIds"
//                           left out when empty; "hashes" always written)
//   gc_sync_chunk_hashes    gc_sync_chunks with no pack ids
//   get_sync_pair           GET  "/api/sync/pairs/{id}"
//   list_pending_manifests  GET  "/api/sync/manifests/pending?endpointId={id}"
//   report_sync_run         POST "/api/sync/runs"                 SyncRunReport
//
// All but report_sync_run return the envelope whole. report_sync_run makes up to three
// attempts, waiting 2 s and then 4 s (no jitter): Network and Api errors and answers of status
// 500 or above (Api "sync run report got {status}: {error or 'internal server error'}") are
// repeated; other ApiErrors end it at once; an answer below 500 with `success` true is returned;
// one with `success` false ends it with Api "sync run report rejected ({status}): {error or
// 'unknown error'}". After the third failed attempt the last error is returned.
// Ids in paths and the query are percent-encoded; an id holding "/", "?", "#", "%", "..", white
// space or a control character fails with an Api error before anything is sent.
//
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/records/sync_pair.h"
#include "core/cloud/records/sync_report.h"
#include "core/codec/manifest_publish_request.h"

namespace tarnbeck::cloud {

ApiCall<nlohmann::json> publish_sync_manifest(const ApiClient& client,
                                              std::string_view sync_pair_id,
                                              std::string_view endpoint_id, std::uint64_t version,
                                              std::string_view r2_key,
                                              std::optional<std::string_view> payload_prefix);
ApiCall<nlohmann::json> gc_sync_chunks(const ApiClient& client, std::string_view sync_pair_id,
                                       std::string_view endpoint_id,
                                       std::span<const std::string> hashes,
                                       std::span<const std::string> pack_ids);
ApiCall<nlohmann::json> gc_sync_chunk_hashes(const ApiClient& client, std::string_view sync_pair_id,
                                             std::string_view endpoint_id,
                                             std::span<const std::string> hashes);
ApiCall<SyncPairDetail> get_sync_pair(const ApiClient& client, std::string_view sync_pair_id);
ApiCall<std::vector<PendingManifest>> list_pending_manifests(const ApiClient& client,
                                                             std::string_view endpoint_id);
ApiCall<nlohmann::json> report_sync_run(const ApiClient& client, const SyncRunReport& report);

}  // namespace tarnbeck::cloud
