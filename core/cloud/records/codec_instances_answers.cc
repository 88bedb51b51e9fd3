// Compiles the codec of the records declared with EP_CODEC_EXTERN in these headers once.
#include "core/cloud/records/device_code.h"
#include "core/cloud/records/endpoint_registration.h"
#include "core/cloud/records/endpoint_status.h"
#include "core/cloud/records/peer.h"
#include "core/cloud/records/presign.h"
#include "core/cloud/records/share.h"
#include "core/cloud/records/share_link_package.h"
#include "core/cloud/records/share_link_staging.h"
#include "core/cloud/records/transfer.h"
#include "core/cloud/records/transfer_progress.h"

// The four device-code lines show the pattern: device_code.h ends with an EP_CODEC_EXTERN for each
// of the same four types, and the line here supplies the compiled codec that other source files
// link to. A type needs both halves, and its line belongs in one source file only.
// OauthCallbackParams and UnverifiedIdentityClaims from that header have no line because they are
// not declared with EP_RECORD: one is read from a query string, the other from a token's claims. A
// record used as a member of another, such as RegisteredEndpoint, has its own line. Names are
// fully qualified because these lines stand outside any namespace.
EP_CODEC_INSTANTIATE(tarnbeck::cloud::DeviceCodeResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::DeviceCodePollResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::DeviceCodeRegisterResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::DeviceCodeMetadata)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::RegisteredEndpoint)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::EndpointRegisterAuthenticatedResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::OauthTokenResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::EndpointStatusResponse)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatEndpointState)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::HeartbeatSpeedPolicy)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::UpdateHint)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::Share)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::EndpointSummary)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareWithEndpoint)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::PeerInfo)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::Endpoint)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::PresignUploadKeyData)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::PresignDownloadKeyData)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::BatchPresignUrl)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::BatchPresignUploadData)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::BatchPresignDownloadData)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkArchiveIdentity)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkPackageIndexUpload)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkUploadedPart)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkUploadResumeInfo)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkPresignedPart)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::ShareLinkPresignedParts)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::Transfer)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::TransferProgressSnapshot)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::R2UploadedChunkRange)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::R2TransferResume)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::KvBody)
EP_CODEC_INSTANTIATE(tarnbeck::cloud::TransferSlim)
