// OVERVIEW: the apply of one pending shuttle manifest: the pair is fetched from the cloud and
// checked (this pair, active, shuttle, published by its own source, authorised when key pinning
// is enforced, targeting this endpoint), the destination is taken from the shares this endpoint
// holds, the pair key is agreed, and the receiver runs when the applied cursor is below the
// manifest's version. Around the run the live activity is kept, the run is reported to the
// cloud ("shuttle_receive") and, once the cloud has the completed report, the cursor and the
// next deletion base are committed.
//
// Every refusal is an error (the caller backs off and retries); an already applied version ends
// in success without a trace. Failure texts sent to the cloud never hold a presigned URL or a
// query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/cloud/records/sync_pair.h"
#include "core/crypto/crypto_types.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/tasks/epk_gate.h"

namespace tarnbeck::shuttle {

// A share this endpoint holds, as its heartbeat lists it.
struct HeldShare {
  std::string local_path;
  std::string name;
};

struct ShuttleApplyInputs {
  std::shared_ptr<const cloud::ApiClient> api;
  std::string endpoint_id;
  std::string peer_id;     // this endpoint's peer id, text form
  std::string x25519_b64;  // this endpoint's public key
  crypto::Key32 x25519_secret{};
  // The share of |share_id| when this endpoint holds it.
  std::function<std::optional<HeldShare>(std::string_view share_id)> find_share;
  std::shared_ptr<ChunkIndex> index;
  std::shared_ptr<sync::SyncActivityReporter> activity;  // optional
  std::shared_ptr<const tasks::EpkGateState> gate;       // none: key pinning not in force
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<cloud::HttpClient> object_http;  // none: the task makes its own
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
  cloud::PendingManifest manifest;
};

// Errors: "get_sync_pair(<id>): <error>", "get_sync_pair(<id>): empty response", "shuttle apply
// rejected mismatched pair identity", "shuttle apply rejected inactive or non-Shuttle pair
// <id>", "shuttle apply rejected manifest publisher outside signed pair <id>", the gate's,
// "EPK_TASK_AUTH_REQUIRED: ...", "EPK_TASK_AUTH_INVALID: ...", "shuttle apply skipped: pair <id>
// sender == us; bidi not yet supported", "shuttle apply skipped: pair <id> doesn't reference
// this endpoint", "shuttle apply skipped: target share <id> not in heartbeat snapshot yet",
// "shuttle apply skipped: peer endpoint x25519 public key missing for pair <id>", "failed to
// derive shuttle pair key for <id>", "shuttle apply rejected non-canonical payload prefix for
// pair <id> version <n>", "last_applied_version: <error>", "build http client: <error>" (when
// |object_http| is empty and none can be made), the receiver's, "report completed
// shuttle receive: <error>", "commit applied shuttle manifest: <error>".
boost::asio::awaitable<Result<void>> apply_shuttle_signal(ShuttleApplyInputs in);

// "sync/pairs/<pair>/payloads/endpoint-<endpoint>/v<version>/"
std::string canonical_payload_prefix(std::string_view pair_id, std::string_view endpoint_id,
                                     std::uint64_t version);
// True when the manifest carries no payload prefix, or one equal character for character to the
// canonical prefix of its pair, publisher and version (decimal, no padding).
bool payload_prefix_is_canonical(const cloud::PendingManifest& manifest);

}  // namespace tarnbeck::shuttle
