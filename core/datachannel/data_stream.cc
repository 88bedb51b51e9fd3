#include "core/datachannel/data_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/datachannel/transport_settings.h"
#include "platform/large_buffer.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kDataStreamLogTarget = "tarnbeck::datachannel";
// The payload piece of a chunk frame read in pieces.
constexpr std::size_t kStreamedFramePiece = 4 * 1024 * 1024;

// What a frame task ends with: its failure text, none when the frame was handled.
using FrameOutcome = std::optional<std::string>;
using ChunkCounter = std::atomic<std::uint32_t>;

// Hands one frame to the transfer; the error is the frame's failure text.
asio::awaitable<Result<void>> handle_frame(std::string transfer_id, DataFrame frame,
                                           ReceiverTransfers& transfers) {
  const std::uint32_t index = frame.chunk_index;
  if (frame.manifest)
    co_return co_await transfers.deliver_pack(std::move(transfer_id), std::move(frame));
  auto delivered = co_await transfers.deliver_chunk(std::move(transfer_id), std::move(frame));
  if (!delivered) {
    co_return Error(Errc::kProtocol,
                    fmt::format("chunk {} failed: {}", index, delivered.error().message));
  }
  co_return ok();
}

// |held| is the frame's share of the process budget: given back as soon as the frame is
// handled, not when the stream comes to collect the outcome.
asio::awaitable<Result<FrameOutcome>> run_frame_task(std::string transfer_id, DataFrame frame,
                                                     std::shared_ptr<ReceiverTransfers> transfers,
                                                     std::shared_ptr<ChunkCounter> chunks,
                                                     FrameBudget::Hold held) {
  auto handled = co_await handle_frame(std::move(transfer_id), std::move(frame), *transfers);
  held.held.release();
  if (!handled) co_return FrameOutcome(std::move(handled).error().message);
  chunks->fetch_add(1);
  co_return FrameOutcome();
}

// The end of a frame read in pieces: its outcome once the transfer has recorded it or not. A
// copy that was not taken is not counted, so the reply never acknowledges a chunk that is
// missing.
asio::awaitable<Result<FrameOutcome>> run_streamed_frame_end(
    std::shared_ptr<StreamedChunkFrame> frame, DataFrameTail tail,
    std::shared_ptr<ChunkCounter> chunks) {
  auto ended = co_await frame->finish(std::move(tail));
  frame.reset();
  if (!ended) co_return FrameOutcome(std::move(ended).error().message);
  if (*ended) chunks->fetch_add(1);
  co_return FrameOutcome();
}

// The piece buffers of a frame read in pieces with the process budget they hold: both go once
// the last user of the buffers lets them go (the buffers first).
struct BudgetedPieces {
  BudgetedPieces(FrameBudget::Hold h, std::size_t piece) : held(std::move(h)), buffers(piece) {}
  FrameBudget::Hold held;
  PieceBuffers buffers;
};

struct RunningFrame {
  TaskHandle<FrameOutcome> task;
  std::uint64_t permits = 0;  // the budget bytes the frame holds until its task ends
};

// Turns the outcome of a finished frame task into an entry of |errors|.
void collect_chunk_result(const Result<FrameOutcome>& outcome, std::vector<std::string>& errors) {
  if (!outcome) {
    std::string text = "Chunk handler panicked: " + outcome.error().to_string();
    EP_LOG_WARN(kDataStreamLogTarget, "[DataChannel] {}", text);
    errors.push_back(std::move(text));
  } else if (*outcome) {
    EP_LOG_WARN(kDataStreamLogTarget, "[DataChannel] Chunk handler failed: {}", **outcome);
    errors.push_back(**outcome);
  }
}

// Waits for the oldest running frame, collects its outcome and gives back its permits.
asio::awaitable<void> finish_oldest(std::deque<RunningFrame>& running, std::uint64_t& in_flight,
                                    std::vector<std::string>& errors) {
  RunningFrame oldest = std::move(running.front());
  running.pop_front();
  auto outcome = co_await oldest.task.join();
  in_flight -= oldest.permits;
  collect_chunk_result(outcome, errors);
}

// Collects, without waiting, every frame task that has already ended.
asio::awaitable<void> collect_finished(std::deque<RunningFrame>& running, std::uint64_t& in_flight,
                                       std::vector<std::string>& errors) {
  for (auto it = running.begin(); it != running.end();) {
    if (!it->task.is_finished()) {
      ++it;
      continue;
    }
    auto outcome = co_await it->task.join();
    in_flight -= it->permits;
    collect_chunk_result(outcome, errors);
    it = running.erase(it);
  }
}

}  // namespace

FrameBudget::FrameBudget(std::uint64_t capacity)
    : capacity_(std::clamp<std::uint64_t>(capacity, 1, kMaxStreamBudget)),
      semaphore_(std::make_shared<ByteSemaphore>(capacity_)) {}

asio::awaitable<Result<FrameBudget::Hold>> FrameBudget::take(std::uint64_t bytes) {
  const std::uint64_t wanted = std::min(bytes, capacity_);
  // Free now: the stream goes on reading without giving way to other work first.
  if (auto now = semaphore_->try_acquire(wanted)) co_return Hold{semaphore_, std::move(*now)};
  auto held = co_await semaphore_->acquire(wanted);
  if (!held) co_return std::move(held).error();
  co_return Hold{semaphore_, std::move(*held)};
}

asio::awaitable<Result<protocols::BulkResponse>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::shared_ptr<FrameBudget> process_budget,
    std::string_view read_frame_label) {
  const std::string& id = header.transfer_id;
  const auto ex = co_await asio::this_coro::executor;
  // The frames of a stream are alike in size: each written chunk's memory serves a later frame,
  // so its pages are faulted in once per stream, not once per frame.
  platform::LargeBytesRecycling recycling;
  const std::uint32_t max_payload = transfers->max_frame_len();
  // The receiver's own offer divides the budget: a sender that announces fewer connections than
  // it opens would otherwise give each stream the whole of it.
  const std::uint64_t budget =
      per_connection_budget(transfers->inflight_budget(), offered_connections, max_payload);
  auto chunks = std::make_shared<ChunkCounter>(0);
  std::vector<std::string> errors;
  std::deque<RunningFrame> running;
  std::uint64_t in_flight = 0;
  for (;;) {
    co_await collect_finished(running, in_flight, errors);
    if (!errors.empty()) break;

    auto head = co_await read_data_frame_head(s, max_payload);
    if (head && !*head) break;  // the clean end of the stream
    if (head) {
      // Refused on its head: none of its payload is read, and the stream is read no further.
      if (std::optional<std::string> refused = transfers->refuse_frame(id, **head)) {
        EP_LOG_WARN(kDataStreamLogTarget, "[DataChannel] Chunk handler failed: {}", *refused);
        errors.push_back(std::move(*refused));
        break;
      }
    }
    std::optional<DataFrame> frame;
    std::shared_ptr<StreamedChunkFrame> streamed;
    std::optional<DataFrameTail> streamed_tail;
    std::uint64_t permits = 0;
    FrameBudget::Hold held;
    if (head) streamed = transfers->stream_chunk(id, **head);
    if (head && streamed) {
      // Read in pieces: only the piece buffers hold payload, so the stream's own budget is not
      // drawn on; the process budget is, for the two pieces.
      auto taken = co_await process_budget->take(2 * kStreamedFramePiece);
      if (!taken) {
        head = std::move(taken).error();
      } else {
        held = std::move(*taken);
      }
    }
    if (head && streamed) {
      transfers->touch_transfer(id);
      const std::uint32_t index = (*head)->chunk_index;
      ReceiverTransfers& t = *transfers;
      PayloadProgress progress = [&t, &id, index](std::uint64_t read_so_far) {
        t.note_chunk_bytes(id, index, read_so_far);
      };
      // Held for this frame only: a stream waiting for its next frame holds no pieces.
      auto pieces = std::make_shared<BudgetedPieces>(std::move(held), kStreamedFramePiece);
      auto tail = co_await read_data_frame_streamed(
          s, **head, streamed, std::shared_ptr<PieceBuffers>(pieces, &pieces->buffers), progress);
      pieces.reset();
      if (!tail) {
        head = std::move(tail).error();
      } else {
        streamed_tail = std::move(*tail);
      }
    } else if (head) {
      // The frame's bytes count against the budget from the moment they are read, so a stream
      // never holds more than its budget (one frame past it is never read ahead).
      permits = std::min<std::uint64_t>(budget, (*head)->payload_len);
      while (!running.empty() && in_flight + permits > budget) {
        co_await finish_oldest(running, in_flight, errors);
      }
      // And against the process's, shared with every other stream, from the same moment until
      // the frame's task has handled it.
      auto taken = co_await process_budget->take((*head)->payload_len);
      if (!taken) {
        head = std::move(taken).error();
      } else {
        held = std::move(*taken);
      }
    }
    if (head && !streamed) {
      transfers->touch_transfer(id);
      const std::uint32_t index = (*head)->chunk_index;
      ReceiverTransfers& t = *transfers;
      PayloadProgress progress = [&t, &id, index](std::uint64_t read_so_far) {
        t.note_chunk_bytes(id, index, read_so_far);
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
      transfers->stream_failed(id, failed.to_string());
      for (auto& r : running) r.task.abort();
      for (auto& r : running) (void)co_await r.task.join();
      co_return failed;
    }

    if (streamed) {
      RunningFrame started{
          spawn_task(ex,
                     run_streamed_frame_end(std::move(streamed), std::move(*streamed_tail), chunks),
                     "data-channel frame"),
          0};
      running.push_back(std::move(started));
      continue;
    }
    in_flight += permits;
    RunningFrame started{
        spawn_task(ex, run_frame_task(id, std::move(*frame), transfers, chunks, std::move(held)),
                   "data-channel frame"),
        permits};
    running.push_back(std::move(started));
  }
  while (!running.empty()) co_await finish_oldest(running, in_flight, errors);
  if (!errors.empty()) transfers->stream_failed(id, errors.front());
  co_return data_channel_reply(chunks->load(), errors);
}

}  // namespace tarnbeck::datachannel
