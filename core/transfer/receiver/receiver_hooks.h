// OVERVIEW: the collaborators that the agent installs in the transfer receiver after it was
// built: the sync activity sink for folder-sync legs, the folder-sync pairs a delivered file may
// be recorded for, the key-pinning gate for inbound initiations, the data-channel hooks (offer
// refresh, NAT punch toward a sender) and the cloud context of completion reports. Each is
// optional; without it the receiver does without (without the pairs it records no proof).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/cloud/api_transport.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::transfer {

// States of a file in a live sync run, as the receiver reports them for a leg.
enum class SyncLegStatus : std::uint8_t {
  kTransferring = 2,
  kVerifying = 3,
  kCompleted = 4,
  kFailed = 5,
};

// One change of a folder-sync leg's file.
struct SyncFileStateChange {
  std::string sync_run_id;
  std::string relative_path;
  SyncLegStatus status = SyncLegStatus::kTransferring;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> error;
  WallTime at{};
  bool operator==(const SyncFileStateChange&) const = default;
};

// Where sync-leg changes go. Called from the receiver's tasks; must not block.
class SyncActivitySink {
 public:
  virtual ~SyncActivitySink() = default;
  virtual void report(SyncFileStateChange event) = 0;
};

// A folder-sync pair as this endpoint's pair registry holds it: the endpoint at the pair's other
// end and the local folder the pair keeps in step.
struct SyncPairEnd {
  p2p::PeerId counterpart;
  std::filesystem::path root;
  bool operator==(const SyncPairEnd&) const = default;
};

// The pairs this endpoint takes part in, as the receiver asks before it records a delivered file
// as a pair's proof. May wait for the registry's locks, never for the network.
class SyncPairDirectory {
 public:
  virtual ~SyncPairDirectory() = default;
  // The ends of |pair_id| known here (more than one when the endpoint holds the pair both ways);
  // none when the pair is unknown.
  virtual boost::asio::awaitable<std::vector<SyncPairEnd>> ends_of(std::string pair_id) const = 0;
};

// The key-pinning state as the receiver consults it before it admits an initiation: a blocking
// reason, or nothing. May wait for the gate's locks, never for the network.
class KeyPinningGate {
 public:
  virtual ~KeyPinningGate() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> epk_block_reason() const = 0;
};

// The running data channel, as far as Initiate uses it.
class DataChannelHooks {
 public:
  virtual ~DataChannelHooks() = default;
  // Re-gathers the data-channel candidate; a failure keeps the current one.
  virtual boost::asio::awaitable<Result<void>> refresh_offer() = 0;
  // Sends NAT punch traffic toward a sender's data-channel address for a few seconds.
  virtual boost::asio::awaitable<void> punch_toward_sender(std::string address) = 0;
};

// What a completion report to the cloud needs: copies of the API client's parts.
struct CompletionContext {
  std::string base_url;
  std::optional<std::string> endpoint_token;
  std::shared_ptr<cloud::ApiTransport> transport;
};

}  // namespace tarnbeck::transfer
