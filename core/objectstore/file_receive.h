// OVERVIEW: r2_receive_file, the receiving side of a single file relayed through the object
// store: claim, chunk geometry, sealing, download into the temporary file, the sender's
// checksum, verification, the last state check and the commit.
//
// It ends committed and reported "completed"; failed and reported "failed" (phase
// "r2_receive_file", side "receiver", transport "r2"); or interrupted and left resumable (the
// temporary file ".<id>.<name>.tmp" and its ".progress" sidecar stay beside the destination,
// nothing is reported). Committing is one rename of the verified temporary file onto the
// destination: an older file of that name is replaced in one step and is never deleted first;
// anything else standing there fails the commit and stays as it is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/objectstore/receive_context.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::objectstore {

struct FileReceiveInputs {
  std::string transfer_id;
  std::filesystem::path destination;  // already resolved inside the share and checked
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;                      // 0: not known yet
  std::uint32_t total_chunks = 0;                    // 0: not known yet
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
  // Runs last on every path (the caller's removal from its table of running receives).
  std::function<void()> on_finished;
};

enum class FileReceiveOutcome { kCompleted, kFailed, kInterrupted, kNotStarted };

// REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<FileReceiveOutcome> r2_receive_file(const R2ReceiveContext& ctx,
                                                           FileReceiveInputs in);

}  // namespace tarnbeck::objectstore
