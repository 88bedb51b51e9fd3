// OVERVIEW: the upload of one micro-pack: build and spool it (blocking pool), get its URL from
// the run's presign batcher, PUT the spool file with extended retries, record the pack in the
// chunk index. The spool file is removed when the upload ends, whatever the outcome.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/result.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/chunk_upload.h"
#include "core/sync/shuttle/micro_pack.h"
#include "core/sync/shuttle/pack_presign_batcher.h"

namespace tarnbeck::shuttle {

struct MicroPackUploadResult {
  std::string pack_id;
  CasPack pack;
  std::uint64_t stored_bytes = 0;
  std::uint64_t entry_count = 0;
};

struct PackUploadContext {
  const UploadContext* upload = nullptr;
  std::filesystem::path run_dir;  // the run's spool directory
  std::uint64_t spool_pair_bytes = 0;
  std::shared_ptr<PackPresignChannel> presign;
  LatencySamples* build_samples = nullptr;
  LatencySamples* spool_samples = nullptr;
  // The pack-spool budget: the sealed pack's bytes are held from before the build until the
  // spool file is gone. Optional, like the sample sets.
  const ShuttleByteBudget* spool_budget = nullptr;
  LatencySamples* spool_wait_samples = nullptr;
  std::atomic<std::uint64_t>* spool_high_water = nullptr;  // most spool bytes held at once
  // One of the run's upload slots (shared with the chunk uploads), taken only once the pack is
  // spooled, so a pack waiting for spool room or being built holds none. Empty: no limit.
  std::function<boost::asio::awaitable<Result<std::shared_ptr<void>>>()> upload_slot;
  // Paces the pack's bytes after its PUT is recorded, while the slot is still held. Empty: none.
  std::function<boost::asio::awaitable<void>(std::uint64_t bytes,
                                             std::chrono::steady_clock::time_point started)>
      throttle;
};

// Errors: "micro-pack spool reservation <n> exceeds pair budget <n>", the budget's (closed), the
// build and spool errors, "presign upload for micro-pack <id>" over the batcher's, the PUT's, the
// index's.
boost::asio::awaitable<Result<MicroPackUploadResult>> upload_micro_pack(
    std::vector<MicroPackEntry> entries, const PackUploadContext& ctx);

}  // namespace tarnbeck::shuttle
