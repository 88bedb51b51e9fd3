// OVERVIEW: the records of the agent's pipe: the request a client sends (DaemonRequest, with
// EndpointPairing inside "set_endpoint_pairing"), the answers the agent writes (DaemonResponse,
// DaemonBrowseResponse with BrowseEntry), and the cloud wrapper Envelope.
//
// Every record is one JSON object on one line, told apart by its "type" member (written first,
// read wherever it stands). Reading: members a kind does not define are skipped, a repeated
// member is refused ("duplicate field `x`"), a missing required one too ("missing field `x`"),
// optional members may be absent or null; integers are width-checked. Errors carry " at line L
// column C". Writing: compact JSON, members in declaration order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"

namespace tarnbeck::agent::pipe {

// ---- requests ----

// "transfer" (kRecursive false) and "folder_transfer" (true): the same five members.
template <bool kRecursive>
struct TransferFieldsOf {
  std::string source_path;
  std::string dest_uri;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint64_t> concurrency;
  std::optional<std::uint64_t> bwlimit;
  bool operator==(const TransferFieldsOf&) const = default;
};
using TransferReq = TransferFieldsOf<false>;
using FolderTransferReq = TransferFieldsOf<true>;

struct BrowseReq {
  std::optional<std::string> endpoint_name;
  std::string share_name;
  std::string sub_path;  // empty when absent
  bool operator==(const BrowseReq&) const = default;
};
struct ChecksumReq {
  std::string share_name;
  std::string path;
  bool operator==(const ChecksumReq&) const = default;
};
struct RemoveReq {
  std::string share_name;
  std::string path;
  bool operator==(const RemoveReq&) const = default;
};
struct PingReq {
  bool operator==(const PingReq&) const = default;
};
struct GetStatusReq {
  bool operator==(const GetStatusReq&) const = default;
};
struct ShutdownReq {
  bool operator==(const ShutdownReq&) const = default;
};
struct EpkAcceptReq {
  std::optional<std::string> expected_fingerprint;
  bool operator==(const EpkAcceptReq&) const = default;
};
struct EpkResetReq {
  bool operator==(const EpkResetReq&) const = default;
};
struct EpkDeclineReq {
  bool operator==(const EpkDeclineReq&) const = default;
};
struct ApiProxyReq {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
  bool operator==(const ApiProxyReq&) const = default;
};

// The credential and identity of this endpoint as the cloud issued them to a client.
// |endpoint_token| is a secret: it is stored in config.toml only, never logged or shown (its
// debug form is redacted).
struct EndpointPairing {
  std::string endpoint_token;
  std::string endpoint_id;
  std::optional<std::string> endpoint_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  bool operator==(const EndpointPairing&) const = default;
};
struct SetEndpointPairingReq {
  EndpointPairing pairing;
  bool operator==(const SetEndpointPairingReq&) const = default;
};
struct GetTransferProgressReq {
  std::string transfer_id;
  bool operator==(const GetTransferProgressReq&) const = default;
};
// The supervisor's drain before it stops the agent for an update.
struct PrepareShutdownReq {
  bool operator==(const PrepareShutdownReq&) const = default;
};
// The desktop window's proof that the server on the web port is this agent: a fresh nonce that
// the agent's web server names in its status answers.
struct WebNonceReq {
  bool operator==(const WebNonceReq&) const = default;
};
// The answer header of GET /api/status that names the nonce.
inline constexpr char kWindowNonceHeader[] = "X-TarnBeck-Window-Nonce";

struct DaemonRequest
    : std::variant<TransferReq, FolderTransferReq, BrowseReq, ChecksumReq, RemoveReq, PingReq,
                   GetStatusReq, ShutdownReq, EpkAcceptReq, EpkResetReq, EpkDeclineReq, ApiProxyReq,
                   SetEndpointPairingReq, GetTransferProgressReq, PrepareShutdownReq, WebNonceReq> {
  using variant::variant;
};

// ---- answers ----

struct ProgressResp {
  std::optional<std::string> transfer_id;
  std::uint32_t completed_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t total_bytes = 0;
  double speed = 0;  // written as null when not finite
  bool operator==(const ProgressResp&) const = default;
};
struct CompletedResp {
  std::optional<std::string> transfer_id;
  double elapsed_secs = 0;  // written as null when not finite
  std::uint64_t bytes_transferred = 0;
  bool operator==(const CompletedResp&) const = default;
};
struct ErrorResp {
  std::string message;
  bool operator==(const ErrorResp&) const = default;
};
struct PongResp {
  bool operator==(const PongResp&) const = default;
};
struct StatusResp {
  nlohmann::json snapshot;
  bool operator==(const StatusResp&) const = default;
};
struct ApiResponseResp {
  std::uint16_t status = 0;
  nlohmann::json body;
  bool operator==(const ApiResponseResp&) const = default;
};
struct ShutdownAckResp {
  bool operator==(const ShutdownAckResp&) const = default;
};
struct EpkActionAckResp {
  bool operator==(const EpkActionAckResp&) const = default;
};
struct EndpointTokenSavedResp {
  bool operator==(const EndpointTokenSavedResp&) const = default;
};
struct TransferProgressResp {
  std::string source;
  nlohmann::json body;
  bool operator==(const TransferProgressResp&) const = default;
};
// Drain mode is on; the work still running (active_transfers counts the sync runs too).
struct DrainingResp {
  std::uint64_t active_transfers = 0;
  std::uint64_t active_sync_runs = 0;
  bool operator==(const DrainingResp&) const = default;
};
struct WebNonceResp {
  std::string nonce;
  bool operator==(const WebNonceResp&) const = default;
};

struct DaemonResponse
    : std::variant<ProgressResp, CompletedResp, ErrorResp, PongResp, StatusResp, ApiResponseResp,
                   ShutdownAckResp, EpkActionAckResp, EndpointTokenSavedResp, TransferProgressResp,
                   DrainingResp, WebNonceResp> {
  using variant::variant;
};

struct BrowseEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // none for directories
  bool operator==(const BrowseEntry&) const = default;
};
struct BrowseEntriesResp {
  std::vector<BrowseEntry> entries;
  bool operator==(const BrowseEntriesResp&) const = default;
};
struct DaemonBrowseResponse : std::variant<BrowseEntriesResp, ErrorResp> {
  using variant::variant;
};

// ---- functions ----

// One request line (already trimmed). Errors: kCorrupt with the reader's text, e.g.
// "missing field `type` at line 1 column 2".
Result<DaemonRequest> deserialize_daemon_request(std::string_view text);
Result<EndpointPairing> deserialize_endpoint_pairing(const nlohmann::json& value);

// Compact JSON without line break; "type" first; non-finite numbers as null.
std::string serialize_daemon_response(const DaemonResponse& response);
std::string serialize_daemon_browse_response(const DaemonBrowseResponse& response);

// The client side: a request as one compact JSON line (without the line feed), and the answers
// read back by the same rules as above.
std::string serialize_daemon_request(const DaemonRequest& request);
Result<DaemonResponse> deserialize_daemon_response(std::string_view text);
Result<DaemonBrowseResponse> deserialize_daemon_browse_response(std::string_view text);
// The debug form of an answer: "Pong", "Error { message: \"x\" }", ...
std::string debug_daemon_response(const DaemonResponse& response);

// The "type" name of a request, e.g. "folder_transfer".
std::string_view request_kind(const DaemonRequest& request);

}  // namespace tarnbeck::agent::pipe
