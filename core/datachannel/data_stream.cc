#include "core/datachannel/data_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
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
  held.release();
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

// The piece of a copy whose payload is read only to be dropped.
constexpr std::size_t kDroppedFramePiece = 64 * 1024;

// Before each piece of a frame read whole: once its first piece has come, the frame takes the
// rest of its |whole| budget. When that is not free at once the frame gives back what it holds
// and waits for the whole in line, so no stream waits while it holds part of a frame; the wait
// does not count against its peer's progress (|reading| paused).
asio::awaitable<Result<void>> take_whole_frame(FrameBudget& budget, const std::string& peer,
                                               FrameBudget::Hold& held, bool& whole_taken,
                                               std::uint64_t whole, std::uint64_t read_so_far,
                                               StreamStop* stop, FrameBudget::Reading& reading) {
  if (read_so_far == 0 || whole_taken) co_return ok();
  whole_taken = true;
  if (held.count() >= whole) co_return ok();
  if (auto rest = budget.try_take(peer, whole - held.count(), stop)) {
    held.absorb(std::move(*rest));
    co_return ok();
  }
  held.release();
  reading.pause();
  auto all = co_await budget.take(peer, whole, stop);
  reading.resume();
  if (!all) co_return std::move(all).error();
  held = std::move(*all);
  co_return ok();
}

// Once a frame's manifest length is read: the frame takes its tail charge beside what it holds
// (|payload|, counted whole). It holds its payload while it waits, counted as its waiter's, so the
// wait never depends on other frames that are waiting too; the wait does not count against its
// peer's progress.
asio::awaitable<Result<void>> take_frame_tail(FrameBudget& budget, const std::string& peer,
                                              FrameBudget::Hold& held, std::uint64_t payload,
                                              std::uint32_t manifest_len, StreamStop* stop,
                                              FrameBudget::Reading& reading) {
  const std::uint64_t whole = budget.clamp(payload + frame_tail_charge(manifest_len));
  if (held.count() >= whole) co_return ok();
  const std::uint64_t more = whole - held.count();
  if (auto rest = budget.try_take(peer, more, stop)) {
    held.absorb(std::move(*rest));
    co_return ok();
  }
  reading.pause();
  auto rest = co_await budget.take(peer, more, stop, held.count());
  reading.resume();
  if (!rest) co_return std::move(rest).error();
  held.absorb(std::move(*rest));
  co_return ok();
}

// Before each frame: while |pool| is over its limit, the stream waits for it to come below (a stop
// of the stream ends the wait with its reason).
asio::awaitable<Result<void>> pool_room(BlockingPool* pool, StreamStop& stop) {
  if (pool == nullptr || !pool->over_limit()) co_return ok();
  auto [ec] = co_await pool->async_wait_below_limit(
      asio::bind_cancellation_slot(stop.wait_slot(), asio::as_tuple(asio::use_awaitable)));
  if (!ec) co_return ok();
  if (stop.reason()) co_return *stop.reason();
  co_return Error(Errc::kCancelled, "blocking pool wait cancelled", ec);
}

// The stream as receive_data_frames reads it: each read is noted for the watchdog, and a read
// of a stopped stream fails with the reason.
class WatchedStream final : public ByteStream {
 public:
  WatchedStream(ByteStream& inner, std::shared_ptr<StreamStop> stop)
      : inner_(inner), stop_(std::move(stop)) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (stop_->reason()) co_return *stop_->reason();
    stop_->read_started();
    auto got = co_await inner_.read_some(buf);
    stop_->read_ended(got ? *got : 0);
    if (stop_->reason()) co_return *stop_->reason();
    co_return got;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    co_return co_await inner_.write_some(data);
  }
  asio::awaitable<Result<void>> flush() override { co_return co_await inner_.flush(); }

 private:
  ByteStream& inner_;
  std::shared_ptr<StreamStop> stop_;
};

// Runs on the stream's executor beside its reading until the reading ends (|timer| cancelled):
// stops the stream when a read has waited |idle| for a byte, the transfer has ended, or the
// budget's review of |peer| drops the stream.
asio::awaitable<void> watch_stream(std::shared_ptr<StreamStop> stop,
                                   std::shared_ptr<asio::steady_timer> timer,
                                   std::shared_ptr<bool> reading_ended,
                                   std::shared_ptr<ReceiverTransfers> transfers,
                                   std::string transfer_id, std::shared_ptr<FrameBudget> budget,
                                   std::string peer, std::chrono::milliseconds idle,
                                   std::chrono::milliseconds grace) {
  using std::chrono::milliseconds;
  const milliseconds period =
      std::clamp<milliseconds>(std::min(idle, grace) / 4, milliseconds(1), milliseconds(1000));
  for (;;) {
    timer->expires_after(period);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (*reading_ended || ec || stop->reason()) co_return;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<std::chrono::steady_clock::duration> waiting = stop->read_waiting(now);
    if (!transfers->transfer_live(transfer_id)) {
      stop->stop_here(
          Error(Errc::kCancelled, fmt::format("transfer {} is no longer live", transfer_id)));
    } else if (waiting && *waiting >= idle) {
      stop->stop_here(Error(Errc::kTimeout, fmt::format("stream idle for {} ms", idle.count())));
    } else if (auto verdict = budget->review(peer, *stop, now)) {
      stop->stop_here(std::move(*verdict));
    }
    if (stop->reason()) {
      EP_LOG_WARN(kDataStreamLogTarget, "[DataChannel] Dropping a stream of transfer {}: {}",
                  transfer_id, stop->reason()->message);
      co_return;
    }
  }
}

}  // namespace

void StreamStop::stop(Error why) {
  asio::post(ex_, [self = shared_from_this(), why = std::move(why)]() mutable {
    self->stop_here(std::move(why));
  });
}

void StreamStop::stop_here(Error why) {
  if (!open_ || reason_) return;
  reason_ = std::move(why);
  if (cut_) cut_();
  // A stream waiting for budget reads nothing, so the cut alone would leave it in line.
  wait_cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<Result<DataChannelReply>> receive_data_frames(
    ByteStream& raw, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::shared_ptr<FrameBudget> process_budget,
    std::string_view read_frame_label, StreamBounds bounds) {
  const std::string& id = header.transfer_id;
  const std::string& peer = bounds.peer;
  const auto ex = co_await asio::this_coro::executor;
  // Every read is watched: one that gets no byte for the idle time-out, or a transfer that
  // ends meanwhile, stops the stream.
  std::shared_ptr<StreamStop> stop = bounds.stop;
  if (!stop) stop = std::make_shared<StreamStop>(ex, nullptr);
  auto watch_timer = std::make_shared<asio::steady_timer>(ex);
  auto reading_ended = std::make_shared<bool>(false);
  asio::co_spawn(ex,
                 watch_stream(stop, watch_timer, reading_ended, transfers, id, process_budget, peer,
                              bounds.idle_timeout, bounds.frame_rate_grace),
                 asio::detached);
  WatchedStream s(raw, stop);
  struct StopWatching {
    std::shared_ptr<StreamStop> stop;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> ended;
    ~StopWatching() {
      stop->end();
      *ended = true;
      timer->cancel();
    }
  } stop_watching{stop, watch_timer, reading_ended};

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

    // The frames' blocking work waits in the pool: no more is brought while its queue is long.
    Result<std::optional<DataFrameHead>> head = std::optional<DataFrameHead>();
    if (auto room = co_await pool_room(transfers->blocking_pool(), *stop); !room) {
      head = std::move(room).error();
    } else {
      head = co_await read_data_frame_head(s, max_payload);
    }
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
    std::uint32_t manifest_len = 0;  // of a frame read whole, once its length is read
    FrameBudget::Hold held;
    std::size_t piece = kStreamedFramePiece;
    if (head) streamed = transfers->stream_chunk(id, **head);
    if (head && streamed) {
      // Read in pieces: only the piece buffers hold payload, so the stream's own budget is not
      // drawn on; the process budget is, for the two pieces: no larger than the payload, and
      // small for a copy whose bytes are only read to be dropped.
      piece = streamed->drops_payload()
                  ? kDroppedFramePiece
                  : std::clamp<std::size_t>((*head)->payload_len, 1, kStreamedFramePiece);
      auto taken = co_await process_budget->take(peer, 2 * piece, stop.get());
      if (!taken) {
        head = std::move(taken).error();
      } else {
        held = std::move(*taken);
      }
    }
    // Once its budget is held, to its end, the frame counts in its peer's progress.
    FrameBudget::Reading reading;
    auto start_reading = [&](const DataFrameHead& h) {
      reading = process_budget->start_reading(peer, stop, h.chunk_index, h.payload_len,
                                              bounds.min_frame_rate, bounds.frame_rate_grace);
    };
    if (head && streamed) {
      transfers->touch_transfer(id);
      const std::uint32_t index = (*head)->chunk_index;
      ReceiverTransfers& t = *transfers;
      PayloadProgress progress = [&t, &id, index](std::uint64_t read_so_far) {
        t.note_chunk_bytes(id, index, read_so_far);
      };
      // Held for this frame only: a stream waiting for its next frame holds no pieces.
      auto pieces = std::make_shared<BudgetedPieces>(std::move(held), piece);
      start_reading(**head);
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
      // never holds more than its budget (one frame past it is never read ahead), and so does the
      // task that handles it.
      permits = std::min<std::uint64_t>(budget, (*head)->payload_len + kFrameTaskCharge);
      while (!running.empty() && in_flight + permits > budget) {
        co_await finish_oldest(running, in_flight, errors);
      }
      // And against the process's, shared with every other stream, from the same moment until
      // the frame's task has handled it: the first piece before any payload byte, the rest once
      // that piece has come.
      auto taken = co_await process_budget->take(
          peer, std::min<std::uint64_t>((*head)->payload_len, kPayloadReadPiece), stop.get());
      if (!taken) {
        head = std::move(taken).error();
      } else {
        held = std::move(*taken);
      }
    }
    if (head && !streamed) {
      transfers->touch_transfer(id);
      const std::uint32_t index = (*head)->chunk_index;
      const std::uint64_t whole = process_budget->clamp((*head)->payload_len);
      ReceiverTransfers& t = *transfers;
      PayloadProgress progress = [&t, &id, index](std::uint64_t read_so_far) {
        t.note_chunk_bytes(id, index, read_so_far);
      };
      FrameBudget& b = *process_budget;
      bool whole_taken = false;
      PieceGate gate = [&b, &peer, &held, &whole_taken, whole, raw_stop = stop.get(),
                        &reading](std::uint64_t read_so_far) {
        return take_whole_frame(b, peer, held, whole_taken, whole, read_so_far, raw_stop, reading);
      };
      ManifestGate tail_gate = [&b, &peer, &held, &manifest_len,
                                payload = std::uint64_t{(*head)->payload_len},
                                raw_stop = stop.get(), &reading](std::uint32_t len) {
        manifest_len = len;
        return take_frame_tail(b, peer, held, payload, len, raw_stop, reading);
      };
      start_reading(**head);
      auto body =
          co_await read_data_frame_body(s, **head, progress, std::move(gate), std::move(tail_gate));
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
    // Read to its end: a wait for the stream's budget is not its peer's progress.
    reading = FrameBudget::Reading();
    // Its manifest counts too: the frame is handed over once the stream's budget has room for it.
    permits =
        std::min<std::uint64_t>(budget, frame->payload.size() + frame_tail_charge(manifest_len));
    while (!running.empty() && in_flight + permits > budget) {
      co_await finish_oldest(running, in_flight, errors);
    }
    in_flight += permits;
    RunningFrame started{
        spawn_task(ex, run_frame_task(id, std::move(*frame), transfers, chunks, std::move(held)),
                   "data-channel frame"),
        permits};
    running.push_back(std::move(started));
  }
  if (!errors.empty() && bounds.stop_reading) bounds.stop_reading();
  while (!running.empty()) co_await finish_oldest(running, in_flight, errors);
  if (!errors.empty()) transfers->stream_failed(id, errors.front());
  co_return data_channel_reply(chunks->load(), errors);
}

}  // namespace tarnbeck::datachannel
