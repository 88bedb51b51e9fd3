// OVERVIEW: the messages of the signaling connection. Every text frame on it is one JSON object
// tagged by "type"; SignalingMessage is the catalogue of the 27 kinds.
//
//   parse_signaling_message(text)       one received frame -> the message, or the reading error
//   serialize_signaling_message(m, out) appends the compact JSON of |m| to |out|
//   signaling_message_debug(m)          the debug form for log lines, without secrets
//
// Reading errors found in the text itself (syntax, the "type" member, trailing characters,
// nesting) end with " at line L column C"; errors of a kind's fields carry no position. Secrets
// (presigned-URL credentials, tokens) are masked in every error text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/codec/codec.h"
#include "core/protocols/serving/folder_signature.h"
#include "core/signaling/nat_offer.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::signaling {

// One share listed in "shares-changed".
struct SharesChangedEntry {
  std::string id;
  std::string name;
  std::string local_path;
  bool operator==(const SharesChangedEntry&) const = default;
};
// The order of the fields is also the order of the positional form, so ["i","n","/l"] reads as id,
// name and localPath. None is defaulted: two elements fail with "invalid length 2, expected struct
// SharesChangedEntry with 3 elements".
EP_RECORD(SharesChangedEntry, EP_FIELD(id, "id"), EP_FIELD(name, "name"),
          EP_FIELD(local_path, "localPath"));

// A share's id with its new folder signature.
struct SignatureUpdateEvent {
  // Both members stay beside "type" on the wire, because msg::SignatureUpdate flattens this
  // record.
  std::string share_id;
  protocols::FolderSignature signature;
  bool operator==(const SignatureUpdateEvent&) const = default;
};
EP_RECORD(SignatureUpdateEvent, EP_FIELD(share_id, "shareId"), EP_FIELD(signature, "signature"));

// One uploaded part of a multipart upload.
struct UploadedPart {
  // Read as a u32: 4294967295 is the largest number that reads, and 4294967296 fails the whole
  // message that lists the part.
  std::uint32_t part_number = 0;
  std::string etag;
  bool operator==(const UploadedPart&) const = default;
};
// A part reads from an object with its keys in any order or from an array in this field order, so
// [1,"e"] and {"etag":"e","partNumber":1} are equal. It is written as an object.
EP_RECORD(UploadedPart, EP_FIELD(part_number, "partNumber"), EP_FIELD(etag, "etag"));

// The kinds, one record each; their debug names are the variant names.
namespace msg {

struct Register {
  std::string peer_id;
  bool operator==(const Register&) const = default;
};
EP_RECORD(Register, EP_FIELD(peer_id, "peerId"));

struct Registered {
  // The default only serves code that builds the message; a frame must carry the member as a JSON
  // boolean. The string "true", null and a missing member are each refused.
  bool success = false;
  bool operator==(const Registered&) const = default;
};
EP_RECORD(Registered, EP_FIELD(success, "success"));

struct TransferTask {
  cloud::TransferTask task;
  bool operator==(const TransferTask&) const = default;
};
// Flattening puts the task's members beside "type" instead of under a "task" key. A flattened kind
// has no positional form, so an array tagged "transfer-task" is refused as a sequence.
EP_RECORD(TransferTask, EP_FLATTEN(task));

struct SignatureUpdate {
  SignatureUpdateEvent event;
  bool operator==(const SignatureUpdate&) const = default;
};
// The wire has "shareId" and "signature" directly beside "type"; the name "event" shows only in
// the debug form.
EP_RECORD(SignatureUpdate, EP_FLATTEN(event));

struct TransferProgress {
  std::string transfer_id;
  // The chunk counts are u32 while the byte count is u64. A count written as a float is refused
  // even when it is whole: 3.0 fails with "expected u32".
  std::uint32_t completed_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::string status;
  std::uint64_t bytes_transferred = 0;
  // Null does not read back as a number, so a message with a NaN or infinite rate can be written
  // but its text is refused by the reader.
  double speed = 0.0;     // bytes per second; not finite is written as null
  std::uint64_t eta = 0;  // whole seconds
  std::optional<std::string> error_message;
  std::optional<std::string> source;  // "sender" or "receiver"
  bool operator==(const TransferProgress&) const = default;
};
// An object may leave out errorMessage and source alike. In the positional form only a defaulted
// field may be left off, so the array has to reach errorMessage: eight values after the tag read,
// with null for no error, and seven fail with "invalid length 7".
EP_RECORD(TransferProgress, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(completed_chunks, "completedChunks"), EP_FIELD(total_chunks, "totalChunks"),
          EP_FIELD(status, "status"), EP_FIELD(bytes_transferred, "bytesTransferred"),
          EP_FIELD(speed, "speed"), EP_FIELD(eta, "eta"),
          EP_FIELD(error_message, "errorMessage").skip_if_none(),
          EP_FIELD(source, "source").defaulted().skip_if_none());

struct SyncProgress {
  std::string sync_pair_id;
  std::optional<std::string> activity_id;
  std::optional<std::string> local_role;
  std::string phase;
  std::uint64_t completed_files = 0;
  std::uint64_t planned_files = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t planned_bytes = 0;
  // For the optional rates and times, null and a missing member both read as none, and none is
  // left out when written.
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> eta_seconds;
  // The four receive counters are plain integers with a default: a missing one reads as 0, an
  // explicit null is refused, and the value is written even when it is 0.
  std::uint64_t completed_receive_files = 0;
  std::uint64_t planned_receive_files = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t planned_receive_bytes = 0;
  std::optional<std::uint64_t> received_bytes_per_second;
  std::optional<std::uint64_t> receive_eta_seconds;
  std::optional<std::string> error;
  bool operator==(const SyncProgress&) const = default;
};
// Each field after plannedBytes is defaulted, so eight values after the tag are enough in the
// positional form. Length errors name the index of the first field that can't be defaulted:
// ["sync-progress","p"] skips activityId and localRole, misses phase and reports length 3. A new
// field placed between others shifts the positions of those behind it.
EP_RECORD(SyncProgress, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(activity_id, "activityId").defaulted().skip_if_none(),
          EP_FIELD(local_role, "localRole").defaulted().skip_if_none(), EP_FIELD(phase, "phase"),
          EP_FIELD(completed_files, "completedFiles"), EP_FIELD(planned_files, "plannedFiles"),
          EP_FIELD(bytes_transferred, "bytesTransferred"), EP_FIELD(planned_bytes, "plannedBytes"),
          EP_FIELD(bytes_per_second, "bytesPerSecond").defaulted().skip_if_none(),
          EP_FIELD(eta_seconds, "etaSeconds").defaulted().skip_if_none(),
          EP_FIELD(completed_receive_files, "completedReceiveFiles").defaulted(),
          EP_FIELD(planned_receive_files, "plannedReceiveFiles").defaulted(),
          EP_FIELD(received_bytes, "receivedBytes").defaulted(),
          EP_FIELD(planned_receive_bytes, "plannedReceiveBytes").defaulted(),
          EP_FIELD(received_bytes_per_second, "receivedBytesPerSecond").defaulted().skip_if_none(),
          EP_FIELD(receive_eta_seconds, "receiveEtaSeconds").defaulted().skip_if_none(),
          EP_FIELD(error, "error").defaulted().skip_if_none());

struct TransferCancel {
  std::string transfer_id;
  bool operator==(const TransferCancel&) const = default;
};
EP_RECORD(TransferCancel, EP_FIELD(transfer_id, "transferId"));

struct ShareLinkProgress {
  std::string staging_id;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t total_bytes = 0;
  // Unlike the byte counts, the file counts may be unknown; none is left out of the written
  // object, which differs from writing 0.
  std::optional<std::uint64_t> files_uploaded;
  std::optional<std::uint64_t> total_files;
  bool operator==(const ShareLinkProgress&) const = default;
};
// The two file counts are optional but not defaulted. An object may omit them, while an array must
// spell them as null: five values after the tag read and four are refused.
EP_RECORD(ShareLinkProgress, EP_FIELD(staging_id, "stagingId"),
          EP_FIELD(bytes_uploaded, "bytesUploaded"), EP_FIELD(total_bytes, "totalBytes"),
          EP_FIELD(files_uploaded, "filesUploaded").skip_if_none(),
          EP_FIELD(total_files, "totalFiles").skip_if_none());

struct ShareLinkComplete {
  std::string staging_id;
  // None and an empty list are different messages: none leaves "uploadedParts" out, an empty list
  // is written as []. Null reads as none.
  std::optional<std::vector<UploadedPart>> uploaded_parts;
  bool operator==(const ShareLinkComplete&) const = default;
};
EP_RECORD(ShareLinkComplete, EP_FIELD(staging_id, "stagingId"),
          EP_FIELD(uploaded_parts, "uploadedParts").skip_if_none());

struct ShareLinkError {
  std::string staging_id;
  std::string error;
  bool operator==(const ShareLinkError&) const = default;
};
EP_RECORD(ShareLinkError, EP_FIELD(staging_id, "stagingId"), EP_FIELD(error, "error"));

struct ShareLinkHeartbeat {
  std::string staging_id;
  bool operator==(const ShareLinkHeartbeat&) const = default;
};
EP_RECORD(ShareLinkHeartbeat, EP_FIELD(staging_id, "stagingId"));

struct ShareLinkTask {
  ShareLinkUploadRequest task;
  bool operator==(const ShareLinkTask&) const = default;
};
// The request's members stand beside "type". Without that one member the object has the same form
// as the request's own text, which serialize_share_link_upload_request writes.
EP_RECORD(ShareLinkTask, EP_FLATTEN(task));

struct FileopsRequest {
  std::string request_id;
  nlohmann::json request;  // any JSON value, null included
  bool operator==(const FileopsRequest&) const = default;
};
// A null request is a value, but the member itself must be present; without it reading fails with
// "missing field `request`".
EP_RECORD(FileopsRequest, EP_FIELD(request_id, "requestId"), EP_FIELD(request, "request"));

struct FileopsResponse {
  std::string request_id;
  // The default nlohmann::json object keeps its keys sorted, so members come out in key order and
  // not in the order they arrived: {"z":1,"a":2} is written with "a" first.
  nlohmann::json data;
  bool operator==(const FileopsResponse&) const = default;
};
EP_RECORD(FileopsResponse, EP_FIELD(request_id, "requestId"), EP_FIELD(data, "data"));

struct EndpointRequest {
  std::string request_id;
  std::string protocol;
  nlohmann::json request;
  // Null or a missing member reads as none. An envelope that is present must be complete: one
  // without "signature" fails the whole message.
  std::optional<crypto::EpkAuthEnvelope> epk_auth;
  bool operator==(const EndpointRequest&) const = default;
};
EP_RECORD(EndpointRequest, EP_FIELD(request_id, "requestId"), EP_FIELD(protocol, "protocol"),
          EP_FIELD(request, "request"), EP_FIELD(epk_auth, "epkAuth").skip_if_none());

struct EndpointResponse {
  std::string request_id;
  nlohmann::json response;
  bool operator==(const EndpointResponse&) const = default;
};
EP_RECORD(EndpointResponse, EP_FIELD(request_id, "requestId"), EP_FIELD(response, "response"));

// The fields of both connect kinds.
struct ConnectFields {
  std::string request_id;
  std::string from_endpoint_id;
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  // An offer that doesn't read is not dropped on its own: one candidate of an unknown kind, or a
  // version of 256 where a u8 is expected, refuses the whole connect message.
  std::optional<NatTraversalOffer> nat;
  std::optional<std::string> target_endpoint_id;
  bool operator==(const ConnectFields&) const = default;
};
// Two types over one base, because the kind is told by the type held in the variant. Equality is
// inherited and compares only the ConnectFields part, so a member added to a derived struct would
// not be compared.
struct ConnectRequest : ConnectFields {};
struct ConnectResponse : ConnectFields {};
// One list keeps the fields and their order the same for both kinds. Although nat is defaulted,
// targetEndpointId behind it is not, so an array needs six values after the tag. With four, nat
// takes its default and the error is "invalid length 5".
#define TARNBECK_SIGNALING_CONNECT_FIELDS                                          \
  EP_FIELD(request_id, "requestId"), EP_FIELD(from_endpoint_id, "fromEndpointId"), \
      EP_FIELD(peer_id, "peerId"), EP_FIELD(multiaddrs, "multiaddrs"),             \
      EP_FIELD(nat, "nat").defaulted().skip_if_none(),                             \
      EP_FIELD(target_endpoint_id, "targetEndpointId").skip_if_none()
EP_RECORD(ConnectRequest, TARNBECK_SIGNALING_CONNECT_FIELDS);
EP_RECORD(ConnectResponse, TARNBECK_SIGNALING_CONNECT_FIELDS);
#undef TARNBECK_SIGNALING_CONNECT_FIELDS

struct EpkPinAlert {
  // Neither fingerprint is skipped when none, so both keys are in every written alert. A frame may
  // leave them out, which reads as none; an array needs all four values.
  std::optional<std::string> pinned_fingerprint;   // written as null when none
  std::optional<std::string> offered_fingerprint;  // written as null when none
  std::string reason;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const EpkPinAlert&) const = default;
};
EP_RECORD(EpkPinAlert, EP_FIELD(pinned_fingerprint, "pinnedFingerprint"),
          EP_FIELD(offered_fingerprint, "offeredFingerprint"), EP_FIELD(reason, "reason"),
          EP_FIELD(timestamp_ms, "timestampMs"));

struct EpkRotate {
  std::string new_public_key;
  std::string new_fingerprint;
  std::string rotation_signature;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  bool operator==(const EpkRotate&) const = default;
};
// The timestamp has no default, although the struct starts it at 0: a rotation without it fails
// with "missing field `timestamp`".
EP_RECORD(EpkRotate, EP_FIELD(new_public_key, "newPublicKey"),
          EP_FIELD(new_fingerprint, "newFingerprint"),
          EP_FIELD(rotation_signature, "rotationSignature"), EP_FIELD(timestamp, "timestamp"));

struct SharesChanged {
  // An empty list is a valid message and is written as []; a missing member is refused, so the two
  // are not confused.
  std::vector<SharesChangedEntry> shares;
  bool operator==(const SharesChanged&) const = default;
};
EP_RECORD(SharesChanged, EP_FIELD(shares, "shares"));

struct ForceLogout {
  bool operator==(const ForceLogout&) const = default;
};
// A record without fields ignores the members of an object, so {"type":"ping","extra":[1,2]} still
// reads as Ping. An array is strict: ["ping",1] is refused with "invalid length 1".
EP_RECORD(ForceLogout);

struct SyncManifestUpdated {
  std::string sync_pair_id;
  std::string peer_endpoint_id;
  // Signed on the wire: -3 reads, and 9223372036854775808, one above the largest i64, is refused.
  std::int64_t version = 0;
  std::string r2_key;
  bool operator==(const SyncManifestUpdated&) const = default;
};
EP_RECORD(SyncManifestUpdated, EP_FIELD(sync_pair_id, "syncPairId"),
          EP_FIELD(peer_endpoint_id, "peerEndpointId"), EP_FIELD(version, "version"),
          EP_FIELD(r2_key, "r2Key"));

struct SyncTriggerRequested {
  std::string sync_pair_id;
  bool operator==(const SyncTriggerRequested&) const = default;
};
EP_RECORD(SyncTriggerRequested, EP_FIELD(sync_pair_id, "syncPairId"));

struct Ping {
  bool operator==(const Ping&) const = default;
};
EP_RECORD(Ping);

struct Pong {
  bool operator==(const Pong&) const = default;
};
EP_RECORD(Pong);

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
EP_RECORD(Error, EP_FIELD(message, "message"));

}  // namespace msg

// The inherited constructors let a kind convert straight to a message, as in
// signaling_message_debug(msg::Ping{}). Each alternative needs a case in the tagged union below,
// and the write test fails for one that no sample covers.
struct SignalingMessage
    : std::variant<msg::Register, msg::Registered, msg::TransferTask, msg::SignatureUpdate,
                   msg::TransferProgress, msg::SyncProgress, msg::TransferCancel,
                   msg::ShareLinkProgress, msg::ShareLinkComplete, msg::ShareLinkError,
                   msg::ShareLinkHeartbeat, msg::ShareLinkTask, msg::FileopsRequest,
                   msg::FileopsResponse, msg::EndpointRequest, msg::EndpointResponse,
                   msg::ConnectRequest, msg::ConnectResponse, msg::EpkPinAlert, msg::EpkRotate,
                   msg::SharesChanged, msg::ForceLogout, msg::SyncManifestUpdated,
                   msg::SyncTriggerRequested, msg::Ping, msg::Pong, msg::Error> {
  using variant::variant;
};
// The tags are matched exactly, case included. Their order shows in the "unknown variant" error,
// and is_text_error in message.cc recognises that error by its ending, "`ping`, `pong`, `error`".
// A kind added behind Error, or a change to the last three, must change that check too, or such
// errors lose their position.
EP_TAGGED_UNION(SignalingMessage, "type", EP_CASE(msg::Register, "register", "Register"),
                EP_CASE(msg::Registered, "registered", "Registered"),
                EP_CASE(msg::TransferTask, "transfer-task", "TransferTask"),
                EP_CASE(msg::SignatureUpdate, "signature-update", "SignatureUpdate"),
                EP_CASE(msg::TransferProgress, "transfer-progress", "TransferProgress"),
                EP_CASE(msg::SyncProgress, "sync-progress", "SyncProgress"),
                EP_CASE(msg::TransferCancel, "transfer-cancel", "TransferCancel"),
                EP_CASE(msg::ShareLinkProgress, "share-link-progress", "ShareLinkProgress"),
                EP_CASE(msg::ShareLinkComplete, "share-link-complete", "ShareLinkComplete"),
                EP_CASE(msg::ShareLinkError, "share-link-error", "ShareLinkError"),
                EP_CASE(msg::ShareLinkHeartbeat, "share-link-heartbeat", "ShareLinkHeartbeat"),
                EP_CASE(msg::ShareLinkTask, "share-link-task", "ShareLinkTask"),
                EP_CASE(msg::FileopsRequest, "fileops-request", "FileopsRequest"),
                EP_CASE(msg::FileopsResponse, "fileops-response", "FileopsResponse"),
                EP_CASE(msg::EndpointRequest, "endpoint-request", "EndpointRequest"),
                EP_CASE(msg::EndpointResponse, "endpoint-response", "EndpointResponse"),
                EP_CASE(msg::ConnectRequest, "connect-request", "ConnectRequest"),
                EP_CASE(msg::ConnectResponse, "connect-response", "ConnectResponse"),
                EP_CASE(msg::EpkPinAlert, "epk-pin-alert", "EpkPinAlert"),
                EP_CASE(msg::EpkRotate, "epk-rotate", "EpkRotate"),
                EP_CASE(msg::SharesChanged, "shares-changed", "SharesChanged"),
                EP_CASE(msg::ForceLogout, "force-logout", "ForceLogout"),
                EP_CASE(msg::SyncManifestUpdated, "sync-manifest-updated", "SyncManifestUpdated"),
                EP_CASE(msg::SyncTriggerRequested, "sync-trigger-requested",
                        "SyncTriggerRequested"),
                EP_CASE(msg::Ping, "ping", "Ping"), EP_CASE(msg::Pong, "pong", "Pong"),
                EP_CASE(msg::Error, "error", "Error"));

// Reads one received text frame. Errors (Errc::kCorrupt): the reading error, positioned as the
// overview says, secrets masked.
Result<SignalingMessage> parse_signaling_message(std::string_view text);

// Appends the compact JSON of |message| to |out|. Does not fail for any message.
void serialize_signaling_message(const SignalingMessage& message, std::string& out);
// Returns what serialize_signaling_message appends to an empty string.
std::string signaling_message_to_text(const SignalingMessage& message);

// The debug form: `Register { peer_id: "p1" }`, `Ping`; the content key and the credentials of
// presigned URLs are masked.
std::string signaling_message_debug(const SignalingMessage& message);

}  // namespace tarnbeck::signaling

// Stands outside the namespace and names the type in full, matching the EP_CODEC_INSTANTIATE line
// in message.cc.
EP_CODEC_EXTERN(tarnbeck::signaling::SignalingMessage)
