// OVERVIEW: r2_receive_folder, the receiving side of a folder relayed through the object store:
// claim, manifest, then one of three ways in. A bundle manifest whose entry sizes add up to its
// size streams into a staging directory beside the folder (bundle_stream.h); one whose sizes do
// not add up is downloaded whole into a temporary bundle ".<id>.<name>.tmp" beside the folder
// and unpacked from there; the older per-file manifest goes through legacy_folder.h.
//
// Every entry path of the manifest is checked right after the manifest is read, before any
// chunk is asked for, on all three ways. Bundle entry paths are relative to the folder's parent
// (they begin with the folder's own name); legacy entry paths are relative to the folder.
//
// It ends committed and reported "completed"; failed and reported "failed" (phase
// "r2_receive_folder", side "receiver", transport "r2"); or interrupted and left resumable
// (nothing reported; the staging directory or temporary bundle with its sidecar stays).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/objectstore/file_receive.h"
#include "core/objectstore/receive_context.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::objectstore {

inline constexpr std::size_t kMaxBundleEntries = 10000;

struct FolderReceiveInputs {
  std::string transfer_id;
  std::filesystem::path destination;  // the folder; already resolved inside the share
  std::uint32_t chunk_size = 0;       // the transfer task's; placement of the legacy form
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
  // Runs last on every path (the caller's removal from its table of running receives).
  std::function<void()> on_finished;
};

// REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<FileReceiveOutcome> r2_receive_folder(const R2ReceiveContext& ctx,
                                                             FolderReceiveInputs in);

}  // namespace tarnbeck::objectstore
