// OVERVIEW: what a waiting receiver knows of its sender: the transfer's status and how many
// chunks the sender has uploaded, read from the transfer record and the transfer's progress and
// kept in a cache that all waits of one receive share, so that however many chunks wait at once
// at most one pair of requests goes out every 5 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/async/rw_lock.h"
#include "core/base/clock.h"
#include "core/cloud/api_client.h"

namespace tarnbeck::objectstore {

struct SenderStateSnapshot {
  std::optional<std::string> status;
  std::optional<std::uint32_t> progress;  // chunks the sender has uploaded
  bool operator==(const SenderStateSnapshot&) const = default;
};

// |poll| with the larger of its count and |other| (a missing count takes |other|).
SenderStateSnapshot merge_sender_progress(SenderStateSnapshot poll,
                                          std::optional<std::uint32_t> other);

class SenderStatePoller {
 public:
  SenderStatePoller(cloud::ApiClient api, std::string transfer_id, const Clock& clock)
      : api_(std::move(api)), transfer_id_(std::move(transfer_id)), clock_(clock) {}

  // The cached state, refreshed first when the last refresh began 5 s or more ago (or never):
  // GET the transfer record (its "status" and "completedChunks"; a negative count clears it)
  // and GET "/api/progress/{id}" (its "completedChunks"); the larger count wins. Failed polls
  // are logged at debug level and keep what was known; never an error.
  boost::asio::awaitable<SenderStateSnapshot> poll_sender_state();

 private:
  cloud::ApiClient api_;
  std::string transfer_id_;
  const Clock& clock_;
  RwLock lock_;
  SenderStateSnapshot cached_;
  std::optional<SteadyTime> last_refresh_;
};

}  // namespace tarnbeck::objectstore
