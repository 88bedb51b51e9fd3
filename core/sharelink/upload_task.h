// OVERVIEW: the task that carries out one accepted share-link task from start to clean-up.
//
//   1. starts the heartbeat ("share-link-heartbeat" every 30 s, the first 30 s after the start);
//   2. runs the attempts (upload_attempts.h);
//   3. on a final failure logs "[ShareLink] Upload failed: stagingId={} error={}" and sends one
//      "share-link-error";
//   4. stops the heartbeat;
//   5. removes the pending task file unless the failure keeps the task pending;
//   6. removes the package checkpoint: after success; after a failure for good only when the
//      exposure probe answers kNotExposed; never while the task stays pending;
//   7. releases the staging id in the active set, then lowers the running counter.
//
// Nobody awaits or cancels it. If the process stops first, nothing of 3-7 happens and the task
// file is replayed at the next start.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/async/notify.h"
#include "core/base/async/running_unit.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/share_link_context.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::sharelink {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The staging ids whose upload task is starting or running. Its lock is held only for one
// insertion or removal.
class ActiveUploads {
 public:
  // False when the id was already there.
  bool claim(const std::string& staging_id);
  void release(const std::string& staging_id);
  bool contains(const std::string& staging_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// Sends "share-link-heartbeat" every period (scaled by the context) until |stop| is rung.
boost::asio::awaitable<void> run_share_link_heartbeat(
    std::shared_ptr<const ShareLinkUploadContext> ctx, std::string staging_id,
    std::shared_ptr<Notify> stop);

// REQUIRES: |staging_id| was claimed in |active|. |running| is this task's unit of the running
// count, given back when the task's frame goes (also when it is aborted).
boost::asio::awaitable<void> run_share_link_upload_task(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::string share_root, ShareReader reader, std::shared_ptr<ActiveUploads> active,
    RunningUnit running);

}  // namespace tarnbeck::sharelink
