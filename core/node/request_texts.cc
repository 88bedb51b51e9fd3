#include "core/node/request_texts.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace tarnbeck::p2p {

protocols::BrowseResponse error_response_of(const protocols::BrowseRequest&, std::string text) {
  return protocols::browse_error_response(std::move(text));
}
protocols::CommandResponse error_response_of(const protocols::CommandRequest&, std::string text) {
  return protocols::command_error_response(std::move(text));
}
protocols::DownloadResponse error_response_of(const protocols::DownloadRequest&, std::string text) {
  return protocols::download_error_response(std::move(text));
}
protocols::FileOpsResponse error_response_of(const protocols::FileOpsRequest&, std::string text) {
  return protocols::file_ops_error_response(std::move(text));
}

std::string transfer_label(const protocols::TransferRequest& request) {
  using namespace protocols;
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, TransferInitiate>) {
          return fmt::format("Initiate {} ({})", r.transfer_id, r.file_name);
        } else if constexpr (std::is_same_v<T, TransferInitiateWithData>) {
          return fmt::format("InitiateWithData {} ({})", r.transfer_id, r.file_name);
        } else if constexpr (std::is_same_v<T, TransferDelta>) {
          return fmt::format("Delta {} ({})", r.transfer_id, r.file_name);
        } else if constexpr (std::is_same_v<T, TransferChunk>) {
          return fmt::format("Chunk {}/{}", r.transfer_id, r.chunk_index);
        } else if constexpr (std::is_same_v<T, TransferEnableDirectPack>) {
          return fmt::format("EnableDirectPack {} ({} chunks)", r.transfer_id, r.total_chunks);
        } else if constexpr (std::is_same_v<T, TransferComplete>) {
          return fmt::format("Complete {}", r.transfer_id);
        } else if constexpr (std::is_same_v<T, TransferCancel>) {
          return fmt::format("Cancel {}", r.transfer_id);
        } else {
          return fmt::format("Status {}", r.transfer_id);
        }
      },
      static_cast<const TransferRequest::variant&>(request));
}

}  // namespace tarnbeck::p2p
