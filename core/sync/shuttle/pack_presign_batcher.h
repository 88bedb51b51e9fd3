// OVERVIEW: the micro-pack presign batcher of a sender run. Upload tasks put one request per
// pack into a bounded channel; the batcher collects up to 200 requests for at most 25 ms after
// the first of a batch, asks the cloud for all their upload URLs in one call
// (presign_batch_upload_keys), checks the answer and hands each requester its URL, or the
// batch's error text to every requester of the batch.
//
// One batcher per run, on the run's executor; at most one presign call in flight. It ends once
// its channel is closed and drained (the run closes it when its upload tasks are done). The
// URLs are secrets: only counts and the pair id reach the log line
//   "[ShuttlePresign] role=sender pair=<id> kind=micro-packs request=<n> items=<n> latency_ms=<n>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/presign.h"
#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {

inline constexpr std::size_t kPresignBatchMax = 200;
inline constexpr std::chrono::milliseconds kPresignBatchWindow{25};

struct PackPresignReply {
  bool ok = false;
  std::string url;    // when ok
  std::string error;  // otherwise
};

struct PackPresignRequest {
  std::string pack_id;
  std::uint64_t pack_size = 0;
  std::shared_ptr<Channel<PackPresignReply>> reply;
};
using PackPresignChannel = Channel<PackPresignRequest>;

// The batch's URLs in request order. Errors (kProtocol): "batch micro-pack upload presign
// returned out-of-range index <i>", "... duplicate index <i>", "... omitted index <i>".
Result<std::vector<std::string>> validate_pack_presign_answer(
    std::size_t count, const std::vector<cloud::BatchPresignUrl>& urls);

// The batcher's loop; ends when |requests| is closed and empty. |samples| gets one sample per
// batch (total pack bytes, latency).
boost::asio::awaitable<void> run_presign_batcher(std::shared_ptr<PackPresignChannel> requests,
                                                 cloud::ApiClient client, std::string pair_id,
                                                 std::optional<std::string> payload_prefix,
                                                 std::shared_ptr<LatencySamples> samples);

// A requester's side: queues the request and waits for the answer. Errors: the batch's text,
// "micro-pack presign batcher stopped before request" (channel closed),
// "micro-pack presign batcher stopped before response" (no answer came).
boost::asio::awaitable<Result<std::string>> request_pack_upload_url(
    std::shared_ptr<PackPresignChannel> requests, std::string pack_id, std::uint64_t pack_size);

}  // namespace tarnbeck::shuttle
