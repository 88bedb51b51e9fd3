// OVERVIEW: CloudRelay, the cloud task handler's answer to relayed endpoint requests: the
// cloud's web application browses shares, changes files and sends commands without a
// peer-to-peer connection, and each "endpoint-request" gets exactly one "endpoint-response".
//
// One request, in order:
//   1. the key-pinning gate (EpkGateState::epk_block_reason);
//   2. with a pinned key: an envelope is required, a delegated one needs a known organisation
//      id, and the envelope is verified (time window, nonce form, grant and its scope, replay,
//      signature) with the verifier cell held exclusively until the nonce is recorded. With no
//      key pinned the request runs on the cloud's word alone;
//   3. dispatch on the protocol text (exact match): "/tarnbeck/browse/1.0.0" and
//      "/tarnbeck/fileops/1.0.0" run the same confined share handlers as peer requests (a link
//      never leads out of a share) on the blocking pool over a copy of the handler's share
//      table; "/tarnbeck/command/1.0.0" answers "sync-shares" and
//      "get-share-management-status" itself (share_management.h) and hands every other action
//      to the relayed command handler; any other protocol is "Unknown protocol: {}";
//   4. "[Agent] Endpoint request {} ({}) handled" for every request that reached step 3;
//   5. the answer goes out through the handler's reply queue.
//
// Answers are JSON objects whose members (at every depth) come in ascending key order;
// refusals are {"error": text, "success": false}.
//
// Handles one request at a time (the handler's loop awaits each); keeps nothing between
// requests.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/protocols/serving/command_handler.h"
#include "core/protocols/serving/folder_signature.h"
#include "core/tasks/cloud_task_handler.h"
#include "core/tasks/share_management.h"

namespace tarnbeck::tasks {

inline constexpr std::string_view kBrowseProtocol = "/tarnbeck/browse/1.0.0";
inline constexpr std::string_view kFileOpsProtocol = "/tarnbeck/fileops/1.0.0";
inline constexpr std::string_view kCommandProtocol = "/tarnbeck/command/1.0.0";

class CloudRelay final : public RelayedRequestHandler {
 public:
  struct Parts {
    // The endpoint id the cloud signs requests for (the signaling connection's).
    std::string endpoint_id;
    // REQUIRES: not null.
    std::shared_ptr<signaling::SignalingSender> replies;
    std::shared_ptr<HandlerShares> share_table;
    std::shared_ptr<BlockingPool> pool;
    EpkGateState gate = EpkGateState();
    ShareManagementContext share_management;
    // The agent's count of running transfers ("get-status"); 0 when null.
    std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers;
    // Serves "scan-folder" with a package index; without it such a request is refused.
    protocols::PackageFolderScan package_scan;
    // Bounds of the folder-signature walks of browse answers.
    protocols::FolderSignatureLimits signature_limits;
  };

  explicit CloudRelay(Parts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<void> handle_relayed_request(
      signaling::events::EndpointRequest request) override;

  // The answer object of |request| (steps 1 to 4), without sending it.
  boost::asio::awaitable<nlohmann::json> answer(signaling::events::EndpointRequest request);

 private:
  Parts parts_;
};

// The relay's parts taken from |handler| (endpoint id, configuration path, reply queue, share
// table, pool, gate, the worker's queue); the rest of |extra| is kept.
// REQUIRES: |handler|'s required members are set.
CloudRelay::Parts relay_parts_of(const CloudTaskHandler& handler, CloudRelay::Parts extra = {});

}  // namespace tarnbeck::tasks
