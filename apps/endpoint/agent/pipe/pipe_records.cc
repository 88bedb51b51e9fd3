/*
 * Binds the request and answer structs to their JSON names through the codec macros, then offers
 * thin functions that hand whole records to the codec for reading, writing and debug text. Each
 * record lists its members once, and that list serves reading, writing and the debug form. The
 * tagged unions then pair each struct with its "type" value. Nothing here keeps state, so the
 * calls need no order. The field lists and case lists have to be kept in step with the structs and
 * variants of the header.
 */
#include "apps/endpoint/agent/pipe/pipe_records.h"

namespace tarnbeck::agent::pipe {

namespace {
// The value parameter is unnamed, so the text it holds cannot reach the debug output; only the
// fixed marker does. The signature takes a std::string, so a secret of another type needs its own
// overload.
void debug_redacted(codec::DebugWriter& d, const std::string&) { d.raw("<redacted>"); }
}  // namespace

// With only chunk_size set to 1024 the line is
// {"type":"transfer","source_path":"a","dest_uri":"b","chunk_size":1024}: the two members that are
// none leave no trace, not even a null.
EP_RECORD_NAMED(TransferReq, "Transfer", EP_FIELD(source_path, "source_path"),
                EP_FIELD(dest_uri, "dest_uri"), EP_FIELD(chunk_size, "chunk_size").skip_if_none(),
                EP_FIELD(concurrency, "concurrency").skip_if_none(),
                EP_FIELD(bwlimit, "bwlimit").skip_if_none());
// A separate instantiation of the same template, so it needs its own binding. A member added to
// the template has to be added to both lists, or one of the two kinds will not carry it.
EP_RECORD_NAMED(FolderTransferReq, "FolderTransfer", EP_FIELD(source_path, "source_path"),
                EP_FIELD(dest_uri, "dest_uri"), EP_FIELD(chunk_size, "chunk_size").skip_if_none(),
                EP_FIELD(concurrency, "concurrency").skip_if_none(),
                EP_FIELD(bwlimit, "bwlimit").skip_if_none());
// {"type":"browse","share_name":"docs"} is a complete request: endpoint_name reads as none and
// sub_path as the empty string. Without the default a missing sub_path would be refused, since its
// type is a plain string.
EP_RECORD_NAMED(BrowseReq, "Browse", EP_FIELD(endpoint_name, "endpoint_name").skip_if_none(),
                EP_FIELD(share_name, "share_name"), EP_FIELD(sub_path, "sub_path").defaulted());
EP_RECORD_NAMED(ChecksumReq, "Checksum", EP_FIELD(share_name, "share_name"),
                EP_FIELD(path, "path"));
EP_RECORD_NAMED(RemoveReq, "Remove", EP_FIELD(share_name, "share_name"), EP_FIELD(path, "path"));
EP_RECORD_NAMED(PingReq, "Ping");
EP_RECORD_NAMED(GetStatusReq, "GetStatus");
EP_RECORD_NAMED(ShutdownReq, "Shutdown");
// The fingerprint may be missing as far as reading goes, so its absence does not surface as a
// parse error; requiring it is left to the handler.
EP_RECORD_NAMED(EpkAcceptReq, "EpkAccept",
                EP_FIELD(expected_fingerprint, "expected_fingerprint").skip_if_none());
EP_RECORD_NAMED(EpkResetReq, "EpkReset");
EP_RECORD_NAMED(EpkDeclineReq, "EpkDecline");
// The body is optional but not marked for skipping, unlike the optional members of the transfer
// records.
EP_RECORD_NAMED(ApiProxyReq, "ApiProxy", EP_FIELD(method, "method"), EP_FIELD(path, "path"),
                EP_FIELD(body, "body"));
// The redaction covers the debug form alone; the JSON form still carries the token, which is how
// it gets to the agent. The token and endpoint_id are plain strings and so required, while the
// five others may be absent or null.
EP_RECORD(EndpointPairing, EP_FIELD(endpoint_token, "endpoint_token").debug_with(&debug_redacted),
          EP_FIELD(endpoint_id, "endpoint_id"), EP_FIELD(endpoint_name, "endpoint_name"),
          EP_FIELD(user_id, "user_id"), EP_FIELD(user_email, "user_email"),
          EP_FIELD(org_id, "org_id"), EP_FIELD(org_name, "org_name"));
// The pairing is a nested object under "pairing", and its debug form keeps the redaction set on
// the inner record.
EP_RECORD_NAMED(SetEndpointPairingReq, "SetEndpointPairing", EP_FIELD(pairing, "pairing"));
EP_RECORD_NAMED(GetTransferProgressReq, "GetTransferProgress",
                EP_FIELD(transfer_id, "transfer_id"));
EP_RECORD_NAMED(PrepareShutdownReq, "PrepareShutdown");
EP_RECORD_NAMED(WebNonceReq, "WebNonce");
// In each case the second argument is the "type" value on the wire and the third the debug name.
// The cases stand in the order of the variant's alternatives, the order request_kind also counts
// on.
EP_TAGGED_UNION(DaemonRequest, "type", EP_CASE(TransferReq, "transfer", "Transfer"),
                EP_CASE(FolderTransferReq, "folder_transfer", "FolderTransfer"),
                EP_CASE(BrowseReq, "browse", "Browse"),
                EP_CASE(ChecksumReq, "checksum", "Checksum"),
                EP_CASE(RemoveReq, "remove", "Remove"), EP_CASE(PingReq, "ping", "Ping"),
                EP_CASE(GetStatusReq, "get_status", "GetStatus"),
                EP_CASE(ShutdownReq, "shutdown", "Shutdown"),
                EP_CASE(EpkAcceptReq, "epk_accept", "EpkAccept"),
                EP_CASE(EpkResetReq, "epk_reset", "EpkReset"),
                EP_CASE(EpkDeclineReq, "epk_decline", "EpkDecline"),
                EP_CASE(ApiProxyReq, "api_proxy", "ApiProxy"),
                EP_CASE(SetEndpointPairingReq, "set_endpoint_pairing", "SetEndpointPairing"),
                EP_CASE(GetTransferProgressReq, "get_transfer_progress", "GetTransferProgress"),
                EP_CASE(PrepareShutdownReq, "prepare_shutdown", "PrepareShutdown"),
                EP_CASE(WebNonceReq, "web_nonce", "WebNonce"));

EP_RECORD_NAMED(ProgressResp, "Progress", EP_FIELD(transfer_id, "transfer_id").skip_if_none(),
                EP_FIELD(completed_chunks, "completed_chunks"),
                EP_FIELD(total_chunks, "total_chunks"),
                EP_FIELD(bytes_transferred, "bytes_transferred"),
                EP_FIELD(total_bytes, "total_bytes"), EP_FIELD(speed, "speed"));
EP_RECORD_NAMED(CompletedResp, "Completed", EP_FIELD(transfer_id, "transfer_id").skip_if_none(),
                EP_FIELD(elapsed_secs, "elapsed_secs"),
                EP_FIELD(bytes_transferred, "bytes_transferred"));
EP_RECORD_NAMED(ErrorResp, "Error", EP_FIELD(message, "message"));
EP_RECORD_NAMED(PongResp, "Pong");
EP_RECORD_NAMED(StatusResp, "Status", EP_FIELD(snapshot, "snapshot"));
EP_RECORD_NAMED(ApiResponseResp, "ApiResponse", EP_FIELD(status, "status"), EP_FIELD(body, "body"));
EP_RECORD_NAMED(ShutdownAckResp, "ShutdownAck");
EP_RECORD_NAMED(EpkActionAckResp, "EpkActionAck");
EP_RECORD_NAMED(EndpointTokenSavedResp, "EndpointTokenSaved");
EP_RECORD_NAMED(TransferProgressResp, "TransferProgress", EP_FIELD(source, "source"),
                EP_FIELD(body, "body"));
EP_RECORD_NAMED(DrainingResp, "Draining", EP_FIELD(active_transfers, "active_transfers"),
                EP_FIELD(active_sync_runs, "active_sync_runs"));
// Shares its tag "web_nonce" with the request; the two cannot be confused because requests and
// answers are read through different unions.
EP_RECORD_NAMED(WebNonceResp, "WebNonce", EP_FIELD(nonce, "nonce"));
EP_TAGGED_UNION(DaemonResponse, "type", EP_CASE(ProgressResp, "progress", "Progress"),
                EP_CASE(CompletedResp, "completed", "Completed"),
                EP_CASE(ErrorResp, "error", "Error"), EP_CASE(PongResp, "pong", "Pong"),
                EP_CASE(StatusResp, "status", "Status"),
                EP_CASE(ApiResponseResp, "api_response", "ApiResponse"),
                EP_CASE(ShutdownAckResp, "shutdown_ack", "ShutdownAck"),
                EP_CASE(EpkActionAckResp, "epk_action_ack", "EpkActionAck"),
                EP_CASE(EndpointTokenSavedResp, "endpoint_token_saved", "EndpointTokenSaved"),
                EP_CASE(TransferProgressResp, "transfer_progress", "TransferProgress"),
                EP_CASE(DrainingResp, "draining", "Draining"),
                EP_CASE(WebNonceResp, "web_nonce", "WebNonce"));

// The wire name is "isDir", not the underscore style of the other members, so clients depend on
// this spelling. A folder has no size and is written as {"name":"a","isDir":true}.
EP_RECORD(BrowseEntry, EP_FIELD(name, "name"), EP_FIELD(is_dir, "isDir"),
          EP_FIELD(size, "size").skip_if_none());
EP_RECORD_NAMED(BrowseEntriesResp, "Entries", EP_FIELD(entries, "entries"));
// The error case is the same record and tag as in DaemonResponse, so an error line looks alike
// whichever answer type the client expects.
EP_TAGGED_UNION(DaemonBrowseResponse, "type", EP_CASE(BrowseEntriesResp, "entries", "Entries"),
                EP_CASE(ErrorResp, "error", "Error"));

Result<DaemonRequest> deserialize_daemon_request(std::string_view text) {
  return codec::read<DaemonRequest>(text);
}

// Starts from JSON that is already parsed. An object there holds one value per key, so a member
// repeated in the source text can no longer be noticed at this point.
Result<EndpointPairing> deserialize_endpoint_pairing(const nlohmann::json& value) {
  return codec::read_json_value<EndpointPairing>(value);
}

std::string serialize_daemon_response(const DaemonResponse& response) {
  return codec::write(response);
}

std::string serialize_daemon_browse_response(const DaemonBrowseResponse& response) {
  return codec::write(response);
}

std::string serialize_daemon_request(const DaemonRequest& request) { return codec::write(request); }

Result<DaemonResponse> deserialize_daemon_response(std::string_view text) {
  return codec::read<DaemonResponse>(text);
}

Result<DaemonBrowseResponse> deserialize_daemon_browse_response(std::string_view text) {
  return codec::read<DaemonBrowseResponse>(text);
}

std::string debug_daemon_response(const DaemonResponse& response) { return codec::debug(response); }

// Looks the name up by the variant's index, without building the JSON. The view points at string
// literals and stays valid after the request is gone.
std::string_view request_kind(const DaemonRequest& request) {
  // One name per alternative, in the order the variant declares them. The array takes its length
  // from this list, so the compiler does not notice a forgotten entry; a new request kind goes at
  // the same position here as in DaemonRequest.
  static constexpr std::string_view kNames[] = {"transfer",
                                                "folder_transfer",
                                                "browse",
                                                "checksum",
                                                "remove",
                                                "ping",
                                                "get_status",
                                                "shutdown",
                                                "epk_accept",
                                                "epk_reset",
                                                "epk_decline",
                                                "api_proxy",
                                                "set_endpoint_pairing",
                                                "get_transfer_progress",
                                                "prepare_shutdown",
                                                "web_nonce"};
  // A RemoveReq is the fifth alternative, so index() is 4 and the answer is "remove".
  return kNames[request.index()];
}

}  // namespace tarnbeck::agent::pipe
