// OVERVIEW: ReceiverSyncActivity, the transfer receiver's sync-leg sink that hands each change of
// a received file of a folder-sync run to the sync activity reporter (the tracker), so the
// requester's live view shows the files arriving for its run. A leg event names its run by the
// run id and its file by the relative path; a missing byte count reads as 0.
//
// Thread-safe: the reporter is.
#pragma once

#include <memory>

#include "core/sync/engine/activity_reporter.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::agent {

class ReceiverSyncActivity : public transfer::SyncActivitySink {
 public:
  // REQUIRES: |reporter| is non-null.
  explicit ReceiverSyncActivity(std::shared_ptr<sync::SyncActivityReporter> reporter);
  void report(transfer::SyncLegEvent event) override;

 private:
  std::shared_ptr<sync::SyncActivityReporter> reporter_;
};

// The activity event of one leg change.
sync::SyncActivityEvent activity_of_leg_event(transfer::SyncLegEvent event);

}  // namespace tarnbeck::agent
