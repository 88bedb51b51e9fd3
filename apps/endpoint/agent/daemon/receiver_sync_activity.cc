#include "apps/endpoint/agent/daemon/receiver_sync_activity.h"

#include <utility>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace tarnbeck::agent {

namespace {

sync::SyncFileState state_of(transfer::SyncLegStatus status) {
  switch (status) {
    case transfer::SyncLegStatus::kTransferring:
      return sync::SyncFileState::kTransferring;
    case transfer::SyncLegStatus::kVerifying:
      return sync::SyncFileState::kVerifying;
    case transfer::SyncLegStatus::kCompleted:
      return sync::SyncFileState::kCompleted;
    case transfer::SyncLegStatus::kFailed:
      return sync::SyncFileState::kFailed;
  }
  return sync::SyncFileState::kFailed;
}

}  // namespace

sync::SyncActivityEvent activity_of_leg_event(transfer::SyncFileStateChange event) {
  sync::FileUpdatedByPath update;
  update.relative_path = std::move(event.relative_path);
  update.state = state_of(event.status);
  update.bytes = event.bytes.value_or(0);
  update.error = std::move(event.error);
  return sync::SyncActivityEvent{std::move(event.sync_run_id), event.at, std::move(update)};
}

sync::SyncActivityEvent activity_of_inline_receive(const protocols::SyncReceiveProgress& progress,
                                                   WallTime at) {
  sync::FileUpdatedByPath update;
  update.relative_path = progress.sync_context.relative_path;
  update.state = sync::SyncFileState::kTransferring;
  if (progress.payload_size != 0) {
    // The payload may be compressed: its share that has arrived stands for the same share of
    // the file.
    const unsigned __int128 part =
        static_cast<unsigned __int128>(progress.file_size) * progress.payload_received;
    update.bytes = static_cast<std::uint64_t>(part / progress.payload_size);
  }
  return sync::SyncActivityEvent{progress.sync_context.sync_run_id, at, std::move(update)};
}

void attach_activity_slot(protocols::TransferHooks& codec,
                          std::shared_ptr<sync::SyncActivityReporter> reporter) {
  EP_CHECK(reporter != nullptr);
  codec.set_sync_reporter([reporter](const protocols::SyncReceiveProgress& progress) {
    reporter->record_activity(activity_of_inline_receive(progress, real_clock().wall_now()));
  });
}

ReceiverSyncActivity::ReceiverSyncActivity(std::shared_ptr<sync::SyncActivityReporter> reporter)
    : reporter_(std::move(reporter)) {
  EP_CHECK(reporter_ != nullptr);
}

void ReceiverSyncActivity::report(transfer::SyncFileStateChange event) {
  reporter_->record_activity(activity_of_leg_event(std::move(event)));
}

}  // namespace tarnbeck::agent
