#include "core/datachannel/data_stream.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "tarnbeck::datachannel";

// Hands one frame to the transfer; the error is the frame's failure text.
asio::awaitable<Result<void>> handle_frame(std::string transfer_id, DataFrame frame,
                                           ReceiverTransfers& transfers) {
  const std::uint32_t index = frame.chunk_index;
  if (frame.manifest) {
    co_return Error(Errc::kProtocol,
                    fmt::format("pack chunk {} unpack: direct packs are not taken", index));
  }
  auto delivered = co_await transfers.deliver_chunk(std::move(transfer_id), std::move(frame));
  if (!delivered) {
    co_return Error(Errc::kProtocol,
                    fmt::format("chunk {} failed: {}", index, delivered.error().message));
  }
  co_return ok();
}

}  // namespace

asio::awaitable<Result<protocols::BulkResponse>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, ReceiverTransfers& transfers,
    std::string_view read_frame_label) {
  const std::string& id = header.transfer_id;
  const std::uint32_t max_payload = transfers.max_frame_len();
  std::uint32_t chunks_received = 0;
  std::vector<std::string> errors;
  while (errors.empty()) {
    auto head = co_await read_data_frame_head(s, max_payload);
    if (head && !*head) break;  // the clean end of the stream
    std::optional<DataFrame> frame;
    if (head) {
      transfers.touch_transfer(id);
      const std::uint32_t index = (*head)->chunk_index;
      PayloadProgress progress = [&transfers, &id, index](std::uint64_t read_so_far) {
        transfers.note_chunk_bytes(id, index, read_so_far);
      };
      auto body = co_await read_data_frame_body(s, **head, progress);
      if (!body) {
        head = std::move(body).error();
      } else {
        frame = std::move(*body);
      }
    }
    if (!head) {
      Error failed = std::move(head).error().wrap(std::string(read_frame_label));
      transfers.stream_failed(id, failed.to_string());
      co_return failed;
    }
    auto handled = co_await handle_frame(id, std::move(*frame), transfers);
    if (handled) {
      ++chunks_received;
    } else {
      EP_LOG_WARN(kLogTarget, "[DataChannel] Chunk handler failed: {}", handled.error().message);
      errors.push_back(handled.error().message);
    }
  }
  if (!errors.empty()) transfers.stream_failed(id, errors.front());
  co_return data_channel_reply(chunks_received, errors);
}

}  // namespace tarnbeck::datachannel
