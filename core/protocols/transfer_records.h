// OVERVIEW: the records of the transfer protocol ("/tarnbeck/transfer/1.0.0"): TransferRequest
// (tagged by "action", eight variants), TransferResponse with its flattened, untagged
// TransferResponseData, TransferStatus, and the records carried inside transfer messages
// (DataChannelOffer, PackManifestEntry, BulkResponse; PeerCapabilities, NegotiatedParams and
// SyncTransferContext are their owners' records).
//
// Requests: "action" first, then the variant's keys in declaration order; optional keys are left
// out when absent except Cancel's "reason" (null). Reading: required keys name themselves when
// missing, optional keys read null or absence as none, "chunkSize" takes 67108864 and
// "dataChannelSupported" false when missing (null refused), unknown keys are skipped, the tag may
// stand anywhere. The bytes of Chunk, InitiateWithData and Delta (`data`) are not JSON; the codec
// (transfer_codec.h) carries them after the JSON.
//
// Answers: "success", the data variant's keys, then "error", "resumeFromChunk",
// "dataChannelOffer", "negotiatedParams" when present. Reading hands every key other than those
// five to the data reader, which tries Ready, ChunkAck, Completed, Verifying, Status and Empty in
// this order; Empty takes anything.
//
// Debug forms never show a data channel's session token; request payloads are not part of them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/codec/codec.h"
#include "core/codec/peer_capabilities.h"
#include "core/config/transfer_tuning.h"

namespace tarnbeck::protocols {

namespace asio = boost::asio;
using cloud::SyncTransferContext;
using codec::PeerCapabilities;
using config::NegotiatedParams;

inline constexpr std::uint32_t kDefaultChunkSize = 67108864;

// ---------------------------------------------------------------- requests

struct TransferInitiate {
  std::string transfer_id;
  std::string source_path;
  std::string dest_share_id;
  std::string dest_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = kDefaultChunkSize;
  std::uint32_t total_chunks = 0;
  std::string checksum;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> sender_public_key;
  // The bundle manifest as its own JSON text.
  std::optional<std::string> bundle_manifest;
  bool data_channel_supported = false;
  std::optional<PeerCapabilities> sender_capabilities;
  std::optional<std::vector<std::string>> sender_dc_addrs;
  // Three states: none, false, true.
  std::optional<bool> supports_async_complete;
  std::optional<SyncTransferContext> sync_context;
  bool operator==(const TransferInitiate&) const = default;
};
EP_RECORD(TransferInitiate, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(source_path, "sourcePath"), EP_FIELD(dest_share_id, "destShareId"),
          EP_FIELD(dest_path, "destPath"), EP_FIELD(file_name, "fileName"),
          EP_FIELD(file_size, "fileSize"), EP_FIELD(chunk_size, "chunkSize").defaulted(),
          EP_FIELD(total_chunks, "totalChunks"), EP_FIELD(checksum, "checksum"),
          EP_FIELD(mtime, "mtime").defaulted().skip_if_none(),
          EP_FIELD(sender_public_key, "senderPublicKey").defaulted().skip_if_none(),
          EP_FIELD(bundle_manifest, "bundleManifest").defaulted().skip_if_none(),
          EP_FIELD(data_channel_supported, "dataChannelSupported").defaulted(),
          EP_FIELD(sender_capabilities, "senderCapabilities").defaulted().skip_if_none(),
          EP_FIELD(sender_dc_addrs, "senderDcAddrs").defaulted().skip_if_none(),
          EP_FIELD(supports_async_complete, "supportsAsyncComplete").defaulted().skip_if_none(),
          EP_FIELD(sync_context, "syncContext").defaulted().skip_if_none());

struct TransferChunk {
  std::string transfer_id;
  std::uint32_t chunk_index = 0;
  std::string checksum;
  // Carried beside the JSON: the chunk's bytes, and (from the bulk stream) whether they are
  // zstd output.
  Bytes data;
  bool compressed = false;
  bool operator==(const TransferChunk&) const = default;
};
EP_RECORD(TransferChunk, EP_FIELD(transfer_id, "transferId"), EP_FIELD(chunk_index, "chunkIndex"),
          EP_FIELD(checksum, "checksum"));

struct TransferComplete {
  std::string transfer_id;
  std::string checksum;
  bool operator==(const TransferComplete&) const = default;
};
EP_RECORD(TransferComplete, EP_FIELD(transfer_id, "transferId"), EP_FIELD(checksum, "checksum"));

struct TransferEnableDirectPack {
  std::string transfer_id;
  std::uint32_t total_chunks = 0;
  bool operator==(const TransferEnableDirectPack&) const = default;
};
EP_RECORD(TransferEnableDirectPack, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(total_chunks, "totalChunks"));

struct TransferInitiateWithData {
  std::string transfer_id;
  std::string source_path;
  std::string dest_share_id;
  std::string dest_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string checksum;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> sender_public_key;
  // "zstd" when the payload is zstd output; a receiver decompresses only for exactly that word.
  std::optional<std::string> compressed;
  std::optional<std::string> bundle_manifest;
  std::optional<SyncTransferContext> sync_context;
  Bytes data;
  bool operator==(const TransferInitiateWithData&) const = default;
};
EP_RECORD(TransferInitiateWithData, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(source_path, "sourcePath"), EP_FIELD(dest_share_id, "destShareId"),
          EP_FIELD(dest_path, "destPath"), EP_FIELD(file_name, "fileName"),
          EP_FIELD(file_size, "fileSize"), EP_FIELD(checksum, "checksum"),
          EP_FIELD(mtime, "mtime").defaulted().skip_if_none(),
          EP_FIELD(sender_public_key, "senderPublicKey").defaulted().skip_if_none(),
          EP_FIELD(compressed, "compressed").defaulted().skip_if_none(),
          EP_FIELD(bundle_manifest, "bundleManifest").defaulted().skip_if_none(),
          EP_FIELD(sync_context, "syncContext").defaulted().skip_if_none());

struct TransferDelta {
  std::string transfer_id;
  std::string source_path;
  std::string dest_share_id;
  std::string dest_path;
  std::string file_name;
  std::uint64_t new_file_size = 0;
  std::uint64_t old_file_size = 0;
  std::string new_checksum;
  std::optional<std::int64_t> mtime;
  std::uint64_t delta_size = 0;
  std::optional<std::string> sender_public_key;
  std::optional<std::string> compressed;
  std::optional<SyncTransferContext> sync_context;
  Bytes data;
  bool operator==(const TransferDelta&) const = default;
};
EP_RECORD(TransferDelta, EP_FIELD(transfer_id, "transferId"), EP_FIELD(source_path, "sourcePath"),
          EP_FIELD(dest_share_id, "destShareId"), EP_FIELD(dest_path, "destPath"),
          EP_FIELD(file_name, "fileName"), EP_FIELD(new_file_size, "newFileSize"),
          EP_FIELD(old_file_size, "oldFileSize"), EP_FIELD(new_checksum, "newChecksum"),
          EP_FIELD(mtime, "mtime").defaulted().skip_if_none(), EP_FIELD(delta_size, "deltaSize"),
          EP_FIELD(sender_public_key, "senderPublicKey").defaulted().skip_if_none(),
          EP_FIELD(compressed, "compressed").defaulted().skip_if_none(),
          EP_FIELD(sync_context, "syncContext").defaulted().skip_if_none());

struct TransferCancel {
  std::string transfer_id;
  // Written as null when absent; the array form needs both elements.
  std::optional<std::string> reason;
  bool operator==(const TransferCancel&) const = default;
};
EP_RECORD(TransferCancel, EP_FIELD(transfer_id, "transferId"), EP_FIELD(reason, "reason"));

struct TransferStatusRequest {
  std::string transfer_id;
  bool operator==(const TransferStatusRequest&) const = default;
};
EP_RECORD(TransferStatusRequest, EP_FIELD(transfer_id, "transferId"));

struct TransferRequest
    : std::variant<TransferInitiate, TransferChunk, TransferComplete, TransferEnableDirectPack,
                   TransferInitiateWithData, TransferDelta, TransferCancel, TransferStatusRequest> {
  using variant::variant;
};
EP_TAGGED_UNION(TransferRequest, "action", EP_CASE(TransferInitiate, "initiate", "Initiate"),
                EP_CASE(TransferChunk, "chunk", "Chunk"),
                EP_CASE(TransferComplete, "complete", "Complete"),
                EP_CASE(TransferEnableDirectPack, "enabledirectpack", "EnableDirectPack"),
                EP_CASE(TransferInitiateWithData, "initiatewithdata", "InitiateWithData"),
                EP_CASE(TransferDelta, "delta", "Delta"),
                EP_CASE(TransferCancel, "cancel", "Cancel"),
                EP_CASE(TransferStatusRequest, "status", "Status"));

// Whether the variant carries bytes after its JSON (Chunk, InitiateWithData, Delta).
bool carries_payload(const TransferRequest& request);
// The request's bytes; null for variants without.
Bytes* payload_of(TransferRequest& request);
const Bytes* payload_of(const TransferRequest& request);
const std::string& transfer_id_of(const TransferRequest& request);

// Reads the JSON of one request (the payload stays empty). Errors: Errc::kCorrupt with the
// reader's text, ending in " at line L column C".
Result<TransferRequest> parse_transfer_request(std::string_view json);

// ---------------------------------------------------------------- answers

enum class TransferStatus : std::uint8_t {
  kPending,
  kInProgress,
  kVerifying,
  kCompleted,
  kFailed,
  kCancelled
};
EP_ENUM(TransferStatus, {kPending, "pending"}, {kInProgress, "inprogress", "InProgress"},
        {kVerifying, "verifying"}, {kCompleted, "completed"}, {kFailed, "failed"},
        {kCancelled, "cancelled"});

struct TransferReady {
  bool ready = false;
  bool operator==(const TransferReady&) const = default;
};
EP_RECORD(TransferReady, EP_FIELD(ready, "ready"));

struct TransferChunkAck {
  std::uint32_t chunk_index = 0;
  bool received = false;
  bool operator==(const TransferChunkAck&) const = default;
};
EP_RECORD(TransferChunkAck, EP_FIELD(chunk_index, "chunkIndex"), EP_FIELD(received, "received"));

struct TransferCompleted {
  bool completed = false;
  // Written as null when absent.
  std::optional<std::string> final_checksum;
  bool operator==(const TransferCompleted&) const = default;
};
EP_RECORD(TransferCompleted, EP_FIELD(completed, "completed"),
          EP_FIELD(final_checksum, "finalChecksum"));

struct TransferVerifying {
  bool verifying = false;
  bool operator==(const TransferVerifying&) const = default;
};
EP_RECORD(TransferVerifying, EP_FIELD(verifying, "verifying"));

struct TransferStatusData {
  TransferStatus status = TransferStatus::kPending;
  std::uint32_t completed_chunks = 0;
  std::uint32_t total_chunks = 0;
  bool operator==(const TransferStatusData&) const = default;
};
EP_RECORD(TransferStatusData, EP_FIELD(status, "status"),
          EP_FIELD(completed_chunks, "completedChunks"), EP_FIELD(total_chunks, "totalChunks"));

struct TransferEmpty {
  bool operator==(const TransferEmpty&) const = default;
};
EP_RECORD(TransferEmpty);

struct TransferResponseData : std::variant<TransferReady, TransferChunkAck, TransferCompleted,
                                           TransferVerifying, TransferStatusData, TransferEmpty> {
  using variant::variant;
  TransferResponseData() : variant(TransferEmpty{}) {}
};
EP_UNTAGGED_UNION(TransferResponseData, EP_UNTAGGED_STRUCT_CASE(TransferReady, "Ready"),
                  EP_UNTAGGED_STRUCT_CASE(TransferChunkAck, "ChunkAck"),
                  EP_UNTAGGED_STRUCT_CASE(TransferCompleted, "Completed"),
                  EP_UNTAGGED_STRUCT_CASE(TransferVerifying, "Verifying"),
                  EP_UNTAGGED_STRUCT_CASE(TransferStatusData, "Status"),
                  EP_UNTAGGED_STRUCT_CASE(TransferEmpty, "Empty"));

// Debug form of a secret text: "<redacted>".
void debug_redacted(codec::DebugWriter& d, const std::string& v);

// The receiver's offer of a direct data channel. The one snake_case record of the protocol.
// Each address is "a.b.c.d:port" or "[v6]:port"; readers refuse any other element.
struct DataChannelOffer {
  std::vector<std::string> addrs;
  std::vector<std::string> tcp_addrs;
  std::uint64_t num_connections = 0;
  std::string session_token;
  bool operator==(const DataChannelOffer&) const = default;
};
EP_RECORD(DataChannelOffer, EP_FIELD(addrs, "addrs"), EP_FIELD(tcp_addrs, "tcp_addrs").defaulted(),
          EP_FIELD(num_connections, "num_connections"),
          EP_FIELD(session_token, "session_token").debug_with(&debug_redacted));

// A socket address text as the data channel writes it; none for anything else ("1.2.3.4"
// without port, a host name, "[::1]" without port, a port above 65535).
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// Reads an offer (object or array form) and checks every address. Errors: Errc::kCorrupt;
// a bad address gives "invalid socket address syntax".
Result<DataChannelOffer> parse_data_channel_offer(std::string_view json);

struct TransferResponse {
  bool success = false;
  TransferResponseData data;
  std::optional<std::string> error;
  std::optional<std::uint32_t> resume_from_chunk;
  std::optional<DataChannelOffer> data_channel_offer;
  std::optional<NegotiatedParams> negotiated_params;
  bool operator==(const TransferResponse&) const = default;
};
EP_RECORD(TransferResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FLATTEN(data),
          EP_FIELD(error, "error"), EP_FIELD(resume_from_chunk, "resumeFromChunk"),
          EP_FIELD(data_channel_offer, "dataChannelOffer"),
          EP_FIELD(negotiated_params, "negotiatedParams"));

// A failure answer: success false, Empty, |text| in "error", nothing else.
TransferResponse transfer_error_response(std::string text);

// Reads one answer (the offer's addresses checked). Errors: Errc::kCorrupt.
Result<TransferResponse> deserialize_transfer_response(std::string_view json);

// ---------------------------------------------------------------- carried records

// The answer of the bulk protocol and of a direct data-channel stream.
struct BulkResponse {
  bool success = false;
  std::optional<std::string> error;
  std::uint32_t chunks_received = 0;
  bool operator==(const BulkResponse&) const = default;
};
EP_RECORD(BulkResponse, codec::kSkipNone, EP_FIELD(success, "success"), EP_FIELD(error, "error"),
          EP_FIELD(chunks_received, "chunksReceived"));

// One file of a direct pack.
struct PackManifestEntry {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const PackManifestEntry&) const = default;
};
EP_RECORD(PackManifestEntry, EP_FIELD(path, "path"), EP_FIELD(size, "size"));

// A pack manifest: a JSON array of entries in pack order, from text or from a JSON value. The
// first bad element fails the whole read. Errors: Errc::kCorrupt.
Result<std::vector<PackManifestEntry>> read_pack_manifest(std::string_view json);
Result<std::vector<PackManifestEntry>> read_pack_manifest_value(const nlohmann::json& value);

}  // namespace tarnbeck::protocols
