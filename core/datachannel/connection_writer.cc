#include "core/datachannel/connection_writer.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/datachannel/chunk_sealing.h"
#include "core/datachannel/connection_outcomes.h"
#include "core/datachannel/tcp_sender.h"
#include "core/datachannel/wire_format.h"

namespace tarnbeck::datachannel {

const WriterTexts kQuicWriterTexts{
    "conn[{}] write: {}",
    "conn[{}] encrypt: {}",
    "conn[{}] finish: {}",
    "conn[{}] response: {}",
    "conn[{}] reopen: {}",
    "conn[{}] resend chunk {}: {}",
    "[DataChannel] conn[{}] lost its stream ({}); opening it again in {} ms to send its {} "
    "chunks once more",
    "[DataChannel] Connection {} done: sent={}, received={}",
};

const WriterTexts kTcpWriterTexts{
    "tcp conn[{}] write chunk: {}",
    "tcp conn[{}] encrypt: {}",
    "tcp conn[{}] shutdown: {}",
    "tcp conn[{}] response: {}",
    "tcp conn[{}] reopen: {}",
    "tcp conn[{}] resend chunk {}: {}",
    "[TcpDataChannel] conn[{}] lost its stream ({}); opening it again in {} ms to send its {} "
    "chunks once more",
    "[TcpDataChannel] conn[{}] writer done: sent={}, received={}",
};

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = Result<std::uint32_t>;
constexpr std::string_view kWriterLogTarget = "tarnbeck::datachannel";

std::string text(std::string_view form, std::uint32_t i, std::string_view why) {
  return fmt::format(fmt::runtime(form), i, why);
}

// What became of one frame's write.
enum class Written : std::uint8_t { kOk, kStreamLost, kFailed };

struct FrameWrite {
  Written how = Written::kOk;
  std::optional<Error> error;
  std::uint64_t bytes = 0;  // payload and manifest, as counted for the reply's time limit
};

// The writer's state across its streams.
class Writer {
 public:
  explicit Writer(ConnectionWriter w) : w_(std::move(w)), texts_(*w_.texts) {
    if (w_.key) cipher_.emplace(crypto::new_aes_gcm(*w_.key));
  }

  asio::awaitable<Outcome> run() {
    link_started_ = Clock::now();
    for (;;) {
      // Chunks a lost stream carried go first on the new one.
      std::vector<std::uint32_t> again = std::exchange(carried_, {});
      bool lost = false;
      for (std::uint32_t index : again) {
        auto chunk = co_await read_again(index);
        if (!chunk) co_return std::move(chunk).error();
        FrameWrite done = co_await write_frame(*chunk);
        spare_ = std::move(chunk->data);
        if (done.how == Written::kFailed) co_return std::move(*done.error);
        if (done.how == Written::kStreamLost) {
          if (auto answer = co_await answer_of_failed_write()) co_return std::move(*answer);
          auto next = co_await stream_lost(&*done.error, nullptr, &again, index);
          if (!next) co_return std::move(next).error();
          lost = true;
          break;
        }
      }
      if (lost) continue;
      // The queue, chunk by chunk.
      for (;;) {
        auto [ec, chunk] = co_await w_.queue->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // closed and drained
        FrameWrite done = co_await write_frame(chunk);
        if (done.how == Written::kFailed) co_return std::move(*done.error);
        if (done.how == Written::kStreamLost) {
          if (auto answer = co_await answer_of_failed_write()) co_return std::move(*answer);
          auto next = co_await stream_lost(&*done.error, &chunk, nullptr, 0);
          if (!next) co_return std::move(next).error();
          lost = true;
          break;
        }
      }
      if (lost) continue;
      // The end of the stream and its reply.
      auto finished = co_await w_.link->finish();
      if (!finished) {
        Error e(finished.error().code, text(texts_.finish, w_.index, finished.error().message));
        auto next = co_await stream_lost(&e, nullptr, nullptr, 0);
        if (!next) co_return std::move(next).error();
        continue;
      }
      auto reply = co_await read_reply();
      if (reply) {
        co_await w_.link->close(WriterLink::End::kAnswered);
        EP_LOG_INFO(kWriterLogTarget, fmt::runtime(texts_.done), w_.index, sent_, *reply);
        co_return *reply;
      }
      if (!lost_on_reply_) {
        co_await w_.link->close(WriterLink::End::kTimedOut);
        co_return std::move(reply).error();
      }
      Error why = std::move(reply).error();
      auto next = co_await stream_lost(&why, nullptr, nullptr, 0);
      if (!next) co_return std::move(next).error();
    }
  }

 private:
  // Writes |chunk| as one frame on the current stream; the chunk's index is then one the stream
  // carried.
  asio::awaitable<FrameWrite> write_frame(transfer::DataChannelChunk& chunk) {
    // Sealed a piece at a time in the reader's buffer, each piece handed to the stream as soon
    // as it is sealed: the stream never takes a whole chunk at once.
    ChunkFrameSource source(chunk.data, cipher_ ? &*cipher_ : nullptr, *w_.pool);
    const std::size_t payload_len = source.payload_len();
    auto written = co_await write_data_frame_streamed(w_.link->frames(), chunk.index, payload_len,
                                                      source, chunk.checksum, chunk.pack_manifest);
    FrameWrite out;
    if (written) {
      carried_.push_back(chunk.index);
      ++sent_;
      out.bytes =
          saturating_add(payload_len, chunk.pack_manifest ? chunk.pack_manifest->size() : 0);
      bytes_ = saturating_add(bytes_, out.bytes);
      co_return out;
    }
    const Error& e = written.error();
    if (source.sealing_failed()) {
      out.how = Written::kFailed;
      out.error = Error(Errc::kInternal, text(texts_.encrypt, w_.index, e.message));
    } else if (source.read_failed() || e.code == Errc::kInvalidInput) {
      // The source, or a frame the encoder refuses: another stream would not change it.
      out.how = Written::kFailed;
      out.error = Error(e.code, text(texts_.write, w_.index, e.message));
    } else {
      out.how = Written::kStreamLost;
      out.error = Error(e.code, text(texts_.write, w_.index, e.message));
    }
    co_return out;
  }

  // The receiver's reply within the time limit of what the stream carried. A reply that cannot
  // be read because the stream went (not its own time limit, not a reply saying no) sets
  // lost_on_reply_.
  asio::awaitable<Outcome> read_reply() {
    lost_on_reply_ = false;
    Outcome got = co_await receiver_count_within(w_.link->frames(), reply_deadline(bytes_));
    if (got) co_return got;
    const Errc code = got.error().code;
    const bool own_limit =
        code == Errc::kTimeout && got.error().message.starts_with("timed out after ");
    lost_on_reply_ = !own_limit && code != Errc::kProtocol && code != Errc::kCorrupt &&
                     code != Errc::kInvalidInput;
    co_return Error(code, text(texts_.response, w_.index, got.error().message));
  }

  // After a frame write failed: the receiver may have stopped reading the stream with its
  // answer on the way (a frame it could not take), which is then the writer's end. None when
  // no answer comes because the stream went.
  asio::awaitable<std::optional<Outcome>> answer_of_failed_write() {
    Outcome got = co_await read_reply();
    if (got || lost_on_reply_) co_return std::nullopt;
    co_await w_.link->close(WriterLink::End::kTimedOut);
    co_return std::optional<Outcome>(std::move(got));
  }

  // A chunk of a lost stream, read again into the spare buffer.
  asio::awaitable<Result<transfer::DataChannelChunk>> read_again(std::uint32_t index) {
    auto job = [refetch = w_.refetch, index, reuse = std::move(spare_)]() mutable {
      return refetch(index, std::move(reuse));
    };
    Result<transfer::DataChannelChunk> chunk = co_await w_.pool->run(std::move(job));
    if (!chunk) {
      co_return Error(
          chunk.error().code == Errc::kIo ? Errc::kCorrupt : chunk.error().code,
          fmt::format(fmt::runtime(texts_.resend), w_.index, index, chunk.error().message));
    }
    co_return chunk;
  }

  // The stream went with |lost|: lets it go and opens the connection again, once the wait of this
  // try is over. |holding| (none: nullptr) is the chunk whose write failed (its index goes with
  // the others; its buffer is read into again where its reader is done with it); |unsent| the
  // chunks of a resend after |failed_index| that were not written yet. Ends the writer with the
  // last failure when there are no more tries or no way to send the chunks again. (Pointers, not
  // values: no class-type temporary is made inside the caller's co_await.)
  asio::awaitable<Result<void>> stream_lost(Error* lost, transfer::DataChannelChunk* holding,
                                            const std::vector<std::uint32_t>* unsent,
                                            std::uint32_t failed_index) {
    Error why = std::move(*lost);
    co_await w_.link->close(WriterLink::End::kLost);
    if (holding) {
      carried_.push_back(holding->index);
      if (holding->data.has_filled(holding->data.size())) spare_ = std::move(holding->data);
      holding->data = transfer::ChunkBuffer();
    }
    if (unsent) {
      // The chunk whose resend failed and those after it.
      bool from_here = false;
      for (std::uint32_t index : *unsent) {
        if (index == failed_index) from_here = true;
        if (from_here) carried_.push_back(index);
      }
    }
    if (Clock::now() - link_started_ >= w_.policy.settled) tries_ = 0;
    const bool can_resend = carried_.empty() || w_.refetch;
    for (;;) {
      if (!w_.reopen || !can_resend || tries_ >= w_.policy.delays.size() ||
          reopens_ >= w_.policy.max_reopens) {
        co_return why;
      }
      const std::chrono::milliseconds delay = w_.policy.delays[tries_++];
      ++reopens_;
      EP_LOG_WARN(kWriterLogTarget, fmt::runtime(texts_.lost), w_.index, why.message, delay.count(),
                  carried_.size());
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return why;
      auto reopening = w_.reopen(w_.index);
      auto opened = co_await std::move(reopening);
      if (opened) {
        w_.link = std::move(*opened);
        link_started_ = Clock::now();
        sent_ = 0;
        bytes_ = 0;
        co_return ok();
      }
      why = Error(opened.error().code, text(texts_.reopen, w_.index, opened.error().message));
    }
  }

  ConnectionWriter w_;
  const WriterTexts& texts_;
  std::optional<crypto::SealingCipher> cipher_;
  std::vector<std::uint32_t> carried_;  // the chunks the current stream carried, in order
  transfer::ChunkBuffer spare_;         // memory to read a chunk into again
  std::uint32_t sent_ = 0;              // frames on the current stream
  std::uint64_t bytes_ = 0;             // what the current stream carried
  std::size_t tries_ = 0;               // reopens in a row since a stream last settled
  std::uint32_t reopens_ = 0;           // in all
  Clock::time_point link_started_;
  bool lost_on_reply_ = false;
};

}  // namespace

asio::awaitable<Result<Result<std::uint32_t>>> run_connection_writer(ConnectionWriter w) {
  Writer writer(std::move(w));
  co_return co_await writer.run();
}

}  // namespace tarnbeck::datachannel
