// OVERVIEW: ReceiverSyncActivity, the transfer receiver's sync-leg sink that hands each change of
// a received file of a folder-sync run to the sync activity reporter (the tracker), so the
// requester's live view shows the files arriving for its run. A leg event names its run by the
// run id and its file by the relative path; a missing byte count reads as 0.
//
// install_receive_progress does the same for the file of a sync leg that arrives whole inside
// its request (InitiateWithData, Delta): as each 4 MiB piece of the request's data is read, the
// file's row shows "transferring" with file size x bytes read / data length bytes.
//
// Thread-safe: the reporter is.
#pragma once

#include <memory>

#include "core/base/clock.h"
#include "core/protocols/transfer_codec.h"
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

// The activity event of one piece of a sync leg's data read at |at|: the file's row as
// "transferring" with file size x data bytes read / data length (0 for no data).
sync::SyncActivityEvent activity_of_receive_progress(const protocols::SyncReceiveProgress& progress,
                                                     WallTime at);

// Installs in |codec| (replacing the one installed before) the observer of sync legs' incoming
// data, which reports each piece through |reporter| at |clock|'s wall time. REQUIRES: |reporter|
// is non-null; |clock| outlives the codec state.
void install_receive_progress(protocols::TransferCodecState& codec,
                              std::shared_ptr<sync::SyncActivityReporter> reporter,
                              const Clock& clock = real_clock());

}  // namespace tarnbeck::agent
