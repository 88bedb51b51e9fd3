// OVERVIEW: the texts the node's run loop uses for each request protocol: the word that names it
// in log lines and its failure texts (RequestNames), the error answer of a share request it
// cannot serve (error_response_of), and a transfer request's label in log lines.
#pragma once

#include <string>
#include <string_view>

#include "core/p2p/request_response.h"
#include "core/protocols/codecs.h"

namespace tarnbeck::p2p {

// Per-protocol names used in log lines and failure texts.
template <class RR>
struct RequestNames;
template <>
struct RequestNames<RequestResponse<protocols::BrowseCodec>> {
  static constexpr std::string_view word = "browse";
  static constexpr std::string_view failed = "Browse request failed: {}";
  static constexpr std::string_view send_failed = "Failed to send browse response: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::CommandCodec>> {
  static constexpr std::string_view word = "command";
  static constexpr std::string_view failed = "Command request failed: {}";
  static constexpr std::string_view send_failed = "Failed to send command response: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::DownloadCodec>> {
  static constexpr std::string_view word = "download";
  static constexpr std::string_view failed = "Download request failed: {}";
  static constexpr std::string_view send_failed = "Failed to send download response: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::FileOpsCodec>> {
  static constexpr std::string_view word = "fileops";
  static constexpr std::string_view failed = "FileOps request failed: {}";
  static constexpr std::string_view send_failed = "Failed to send fileops response: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::TransferCodec>> {
  static constexpr std::string_view failed = "Transfer request failed: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::BulkCodec>> {
  static constexpr std::string_view failed = "Bulk transfer failed: {}";
};
template <>
struct RequestNames<RequestResponse<protocols::FolderSyncCodec>> {
  static constexpr std::string_view failed = "Folder sync request failed: {}";
};

protocols::BrowseResponse error_response_of(const protocols::BrowseRequest&, std::string text);
protocols::CommandResponse error_response_of(const protocols::CommandRequest&, std::string text);
protocols::DownloadResponse error_response_of(const protocols::DownloadRequest&, std::string text);
protocols::FileOpsResponse error_response_of(const protocols::FileOpsRequest&, std::string text);

// "Initiate {id} ({file})", "Chunk {id}/{index}" and so on.
std::string transfer_label(const protocols::TransferRequest& request);

}  // namespace tarnbeck::p2p
