// Compiles the codec of the records declared with EP_CODEC_EXTERN in these headers once.
#include "core/cloud/records/folder_manifest.h"
#include "core/cloud/records/heartbeat.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/cloud/records/sync_pair.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/cloud/records/transfer_task.h"

// No type here also appears in codec_instances_answers.cc, and a new record should go into just
// one of the two lists. Its header has to be included above, so that the type and its field list
// are known where its line stands.
EP_CODEC_INSTANTIATE(tarnbeck::cloud::TransferTask)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::SyncTransferContext)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatShare)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::PendingTransfer)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatSyncPair)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatInboundSyncPair)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::SyncPairDetail)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::PendingManifest)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ManifestFileEntry)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::FolderManifest)
