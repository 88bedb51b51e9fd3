// OVERVIEW: the collaborators that the agent installs in the transfer receiver after it was
// built: the sync activity sink for folder-sync legs, the key-pinning gate for inbound
// initiations, the data-channel hooks (offer refresh, NAT punch toward a sender) and the cloud
// context of completion reports. Each is optional; without it the receiver does without.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/cloud/api_transport.h"

namespace tarnbeck::transfer {

// States of a file in a live sync run, as the receiver reports them for a leg.
enum class SyncLegStatus : std::uint8_t {
  kTransferring = 2,
  kVerifying = 3,
  kCompleted = 4,
  kFailed = 5,
};

// One change of a folder-sync leg's file.
struct SyncLegEvent {
  std::string sync_run_id;
  std::string relative_path;
  SyncLegStatus status = SyncLegStatus::kTransferring;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> error;
  WallTime at{};
  bool operator==(const SyncLegEvent&) const = default;
};

// Where sync-leg changes go. Called from the receiver's tasks; must not block.
class SyncActivitySink {
 public:
  virtual ~SyncActivitySink() = default;
  virtual void report(SyncLegEvent event) = 0;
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
