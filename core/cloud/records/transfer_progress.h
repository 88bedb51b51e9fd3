// OVERVIEW: the records of the transfer monitor's two polls (read with the reduced envelope of
// unwrap.h).
//
//   KvBody        a transfer's progress, from GET "/api/progress/{id}": only "transferId" is
//                 required; the other fields take their defaults when absent (null refused)
//   TransferSlim  one element of GET "/api/transfers?active=true&limit=..&offset=.."
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/codec.h"

namespace tarnbeck::cloud {

struct KvBody {
  std::string transfer_id;
  std::uint32_t completed_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::string status;
  std::uint64_t bytes_transferred = 0;
  double speed = 0.0;     // the cloud's unit
  std::uint64_t eta = 0;  // the cloud's unit
  std::optional<std::string> error_message;
  bool operator==(const KvBody&) const = default;
};
EP_RECORD(KvBody, codec::RecordFlags::kCountedTypeError, EP_FIELD(transfer_id, "transferId"),
          EP_FIELD(completed_chunks, "completedChunks").defaulted(),
          EP_FIELD(total_chunks, "totalChunks").defaulted(), EP_FIELD(status, "status").defaulted(),
          EP_FIELD(bytes_transferred, "bytesTransferred").defaulted(),
          EP_FIELD(speed, "speed").defaulted(), EP_FIELD(eta, "eta").defaulted(),
          EP_FIELD(error_message, "errorMessage").defaulted());

struct TransferSlim {
  std::string id;
  std::string status;
  std::string source_endpoint_id;
  std::optional<std::string> target_endpoint_id;
  bool operator==(const TransferSlim&) const = default;
};
EP_RECORD(TransferSlim, codec::RecordFlags::kCountedTypeError, EP_FIELD(id, "id"),
          EP_FIELD(status, "status"), EP_FIELD(source_endpoint_id, "sourceEndpointId"),
          EP_FIELD(target_endpoint_id, "targetEndpointId").defaulted());

}  // namespace tarnbeck::cloud

// Compiled once, in codec_instances_answers.cc (see EP_CODEC_EXTERN in core/codec/codec.h).
EP_CODEC_EXTERN(tarnbeck::cloud::KvBody)
EP_CODEC_EXTERN(tarnbeck::cloud::TransferSlim)
