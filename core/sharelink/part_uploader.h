// OVERVIEW: upload_share_link_parts, the consuming half of a multipart upload: takes numbered
// parts from a bounded channel fed by a blocking producer, starts one task per part that has a
// presigned URL (at most cap_parts_in_flight at once, the permit taken before the task starts),
// and each task seals its part with the link's key when there is one, waits for the byte-rate
// limiter and PUTs it with up to 4 attempts (1 s, 3 s, 10 s jittered into [d/2, d]; a 4xx other
// than 408 and 429 ends at once). Parts without a URL are passed over (the cloud holds them).
// Returns the uploaded parts sorted by number, or the first failed part's text after the
// channel has ended; the tasks still running are then cancelled.
//
// Presigned URLs never appear in a returned text or a log line.
//
// The producer side: part_sender_of(channel) blocks its thread while the channel is full and
// fails with "Upload channel closed (upload failed?)" once the uploader is gone; the producer
// closes the channel when it is done (close_parts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/channel.h"
#include "core/cloud/http_client.h"
#include "core/crypto/crypto_types.h"
#include "core/sharelink/upload_error.h"
#include "core/sharelink/zip_layout.h"
#include "core/signaling/message.h"

namespace tarnbeck {
class BlockingPool;
}

namespace tarnbeck::sharelink {

using UploadedPart = signaling::UploadedPart;
// [{"partNumber":1,"etag":"..."},...], compact.
std::string uploaded_parts_json(const std::vector<UploadedPart>& parts);

using PartChannel = Channel<SharePart>;

// The producer's end: sends a part from a blocking thread.
PartSender part_sender_of(std::shared_ptr<PartChannel> channel);

// (part number, presigned URL), numbered 1, 2, 3 ... in the given order.
std::vector<std::pair<std::uint32_t, std::string>> number_part_urls(std::vector<std::string> urls);

// The etag of an answer header: text of tab and 0x20..0x7E bytes only (else empty), leading and
// trailing double quotes removed.
std::string clean_etag(const std::string* header);

struct PartUploadRun {
  std::vector<std::pair<std::uint32_t, std::string>> urls;  // a later duplicate wins
  std::shared_ptr<PartChannel> parts;
  ShareProgressFn progress;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t already_uploaded = 0;
  std::uint64_t concurrency = kDefaultPartConcurrency;
  std::uint64_t part_size = 0;
  std::optional<crypto::Key32> key;
  std::shared_ptr<cloud::HttpClient> client;  // 30 s connect time-out
  std::shared_ptr<BlockingPool> pool;         // sealing
  double time_scale = 1.0;                    // above 1: retry delays divided by it (tests)
};

// Errors: "Failed to upload part {}: {}" ("Part {} HTTP {}" or the network text), the sealing
// texts, "upload cancelled". REQUIRES: part_size > 0; |parts| is closed by the producer.
boost::asio::awaitable<std::expected<std::vector<UploadedPart>, std::string>>
upload_share_link_parts(PartUploadRun run);

}  // namespace tarnbeck::sharelink
