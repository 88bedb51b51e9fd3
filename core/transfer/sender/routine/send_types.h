// OVERVIEW: what a send is given and what it tells its caller while it runs.
//
//   SendItem       one file: the path it is read from, its name inside the transfer ("/"
//                  between components) and the size the caller listed
//   TransferEvent  started / progress / completed notices on the caller's bounded channel
//   SendOptions    the optional inputs of send_items (progress sink, events, shared counters,
//                  rate limiter, cloud client, concurrency, the data-channel plug, the blocking
//                  pool for the send's file work)
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/cloud/api_client.h"
#include "core/config/rate_limiter.h"
#include "core/config/retry.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/common/source_file.h"
#include "core/transfer/sender/chunk_plan.h"

namespace tarnbeck::transfer {

class DataChannelLauncher;

// One file of a send: source_path is read, bundle_path is the entry name the receiver gives the
// file, size is the caller's listed size (files are not measured again).
using SendItem = SourceFile;

enum class TransferEventKind : std::uint8_t {
  kStarted = 0,
  kProgress = 1,
  kFailed = 2,  // never sent by the send routine
  kCompleted = 3,
};

struct TransferEvent {
  std::string transfer_id;
  std::optional<std::string> message;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  TransferEventKind kind = TransferEventKind::kStarted;
  bool operator==(const TransferEvent&) const = default;
};

using TransferEventChannel = Channel<TransferEvent>;

struct SendOptions {
  std::shared_ptr<ProgressSink> progress;
  // Bounded; a send waits while it is full and drops events once it is closed.
  std::shared_ptr<TransferEventChannel> events;
  // Raised (never lowered) to the bytes the destination holds. Without it the sender hash cache
  // is neither read nor written.
  ConfirmedBytes confirmed_bytes;
  // Without one the send runs under its own unlimited limiter.
  std::shared_ptr<config::RateLimiter> rate_limiter;
  // Only for the cloud completion report of small sends.
  std::optional<cloud::ApiClient> api_client;
  std::optional<std::uint64_t> max_concurrent;  // default 8
  std::optional<std::uint64_t> readers;         // default 1
  // Where the sender hash cache lives; none: the endpoint's configuration directory.
  std::optional<std::filesystem::path> hash_cache_config_dir;
  // Runs the send's own file work, which must not hold up the executor the send runs on: the
  // sender hash cache's read and write, the read and hash of a small file sent whole, and the
  // stat calls that check the source is unchanged. Without one that work runs on the send's
  // executor.
  std::shared_ptr<BlockingPool> blocking_pool;
  // Starts the per-connection senders of a data channel the backend hands over. Without one a
  // handed-over channel cannot be used and the send fails with "Data channel has no active
  // senders".
  std::shared_ptr<DataChannelLauncher> data_channel_launcher;
  // Replaces the random [d/2, d] draw of every retry wait (tests shorten the waits with it).
  std::function<config::Nanos(config::Nanos)> retry_jitter_for_testing;
  // Told the content checksum the destination confirmed, once the send has succeeded.
  std::function<void(std::string_view)> on_confirmed_checksum;
};

inline constexpr std::uint64_t kDefaultMaxConcurrent = 8;
inline constexpr std::uint64_t kDefaultReaders = 1;

}  // namespace tarnbeck::transfer
