// OVERVIEW: presigned GET URLs for the objects a receive needs, asked for in batches of up to
// 200 keys, at most 4 requests at once. Objects the cloud leaves out get no URL here; their
// fetch presigns them alone.
//
// Log line per request, whatever its outcome: info "[ShuttlePresign] role=receiver pair=<p>
// kind=<chunks|micro-packs> request=<n> items=<n> latency_ms=<n>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

enum class DownloadKind { kChunks, kMicroPacks };

struct DownloadPresignOutcome {
  std::map<std::string, std::string> urls;  // id -> URL
  PresignStats stats;
};

// Errors: "batch presign download for <n> chunk(s): <error>" (micro-packs: "... micro-pack(s):
// ..."), "presign_batch_download_keys returned no data" (micro-packs: "... no data for
// micro-packs"), "batch download presign returned out-of-range index <i>" (micro-packs: "batch
// micro-pack presign returned out-of-range index <i>").
boost::asio::awaitable<Result<DownloadPresignOutcome>> presign_downloads(
    const cloud::ApiClient& api, DownloadKind kind, std::string pair_id,
    std::optional<std::string> payload_prefix, std::vector<std::string> ids);

}  // namespace tarnbeck::shuttle
