#include "apps/endpoint/agent/daemon/receiver_sync_activity.h"

#include <utility>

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

sync::SyncActivityEvent activity_of_leg_event(transfer::SyncLegEvent event) {
  sync::FileUpdatedByPath update;
  update.relative_path = std::move(event.relative_path);
  update.state = state_of(event.status);
  update.bytes = event.bytes.value_or(0);
  update.error = std::move(event.error);
  return sync::SyncActivityEvent{std::move(event.sync_run_id), event.at, std::move(update)};
}

ReceiverSyncActivity::ReceiverSyncActivity(std::shared_ptr<sync::SyncActivityReporter> reporter)
    : reporter_(std::move(reporter)) {
  EP_CHECK(reporter_ != nullptr);
}

void ReceiverSyncActivity::report(transfer::SyncLegEvent event) {
  reporter_->record_activity(activity_of_leg_event(std::move(event)));
}

sync::SyncActivityEvent activity_of_receive_progress(const protocols::SyncReceiveProgress& progress,
                                                     WallTime at) {
  sync::FileUpdatedByPath update;
  update.relative_path = progress.sync_context.relative_path;
  update.state = sync::SyncFileState::kTransferring;
  update.bytes =
      sync::progress_bytes(progress.payload_received, progress.payload_size, progress.file_size);
  return sync::SyncActivityEvent{progress.sync_context.sync_run_id, at, std::move(update)};
}

void install_receive_progress(protocols::TransferCodecState& codec,
                              std::shared_ptr<sync::SyncActivityReporter> reporter,
                              const Clock& clock) {
  EP_CHECK(reporter != nullptr);
  codec.set_sync_reporter(
      [reporter = std::move(reporter), &clock](const protocols::SyncReceiveProgress& progress) {
        reporter->record_activity(activity_of_receive_progress(progress, clock.wall_now()));
      });
}

}  // namespace tarnbeck::agent
