// OVERVIEW: ReceiverSyncActivity, the transfer receiver's sync-leg sink that hands each change of
// a received file of a folder-sync run to the sync activity reporter (the tracker), so the
// requester's live view shows the files arriving for its run. A leg event names its run by the
// run id and its file by the relative path; a missing byte count reads as 0.
//
// attach_activity_slot does the same for the bytes of a file that arrives inline with its
// transfer request: while the transfer codec reads the payload of a sync leg's InitiateWithData or
// Delta, each 4 MiB piece moves the file's row to "transferring" with the share of the file's size
// that has arrived (file size x bytes read / payload length; 0 for an empty payload).
//
// Thread-safe: the reporter is.
#pragma once

#include <memory>

#include "core/protocols/transfer_codec.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::agent {

class ReceiverSyncActivity : public transfer::SyncActivitySink {
 public:
  // REQUIRES: |reporter| is non-null.
  explicit ReceiverSyncActivity(std::shared_ptr<sync::SyncActivityReporter> reporter);
  void report(transfer::SyncFileStateChange event) override;

 private:
  std::shared_ptr<sync::SyncActivityReporter> reporter_;
};

// The activity event of one leg change.
sync::SyncActivityEvent activity_of_leg_event(transfer::SyncFileStateChange event);

// The activity event of one piece of a sync leg's inline payload, read at |at|.
sync::SyncActivityEvent activity_of_inline_receive(const protocols::SyncReceiveProgress& progress,
                                                   WallTime at);

// Installs on |codec| the receive reporter that hands inline sync payload progress to |reporter|,
// in place of any reporter installed before. REQUIRES: |reporter| is non-null.
void attach_activity_slot(protocols::TransferHooks& codec,
                          std::shared_ptr<sync::SyncActivityReporter> reporter);

}  // namespace tarnbeck::agent
