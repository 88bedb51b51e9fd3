#include "core/objectstore/chunk_download.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>

#include "core/base/async/semaphore.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_response.h"
#include "core/objectstore/decimal.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/ranged_download.h"
#include "core/objectstore/receive_job.h"
#include "core/objectstore/receive_progress.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

namespace {

bool retryable_status(std::uint16_t s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

std::optional<std::uint64_t> content_length(const cloud::HeaderList& headers) {
  const std::string* v = cloud::find_header(headers, "Content-Length");
  if (v == nullptr) return std::nullopt;
  return parse_plus_decimal_u64(*v);
}

// Plain chunks are written through a buffer of this size: a few large positioned writes.
constexpr std::size_t kWriteBuffer = 1'048'576;

// The state of one chunk download that lives across its attempts. While an attempt's body
// arrives the HTTP client's worker thread writes through it (the chunk's coroutine waits for
// the exchange meanwhile); otherwise only the coroutine and the pool jobs it awaits touch it.
// Shared, so that an exchange still running never outlives what it writes into.
struct ChunkState {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;        // plaintext offset of the chunk's first byte
  std::uint64_t expected_len = 0;  // plaintext bytes of the chunk
  std::uint64_t object_len = 0;    // bytes of the stored object (sealed or plain)
  std::uint64_t received = 0;      // object bytes taken so far
  std::uint64_t written = 0;       // plaintext bytes written (plain chunks)
  std::string pending;             // plaintext taken but not written yet (plain chunks)
  std::optional<FrameDecryptor> decryptor;
  std::optional<FrameDecryptParams> decryption;
  ChunkDestination destination;
};

// The destination, refusing anything past the chunk's end.
Expected<void, std::string> write_bounded(const ChunkState& st, std::uint64_t at,
                                          std::span<const std::uint8_t> bytes) {
  const std::uint64_t chunk_end = st.offset + st.expected_len;
  if (at < st.offset || at > chunk_end || bytes.size() > chunk_end - at) {
    return std::unexpected(
        fmt::format("Invalid chunk {}: plaintext at {} ({} bytes) runs past the chunk's end {}",
                    st.index, at, bytes.size(), chunk_end));
  }
  return st.destination(at, bytes);
}

// Writes what the buffer holds at the chunk's write position.
Expected<void, std::string> flush_pending(ChunkState& st) {
  if (st.pending.empty()) return {};
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(st.pending.data()), st.pending.size());
  if (auto r = write_bounded(st, st.offset + st.written, bytes); !r) return r;
  st.written += bytes.size();
  st.pending.clear();
  return {};
}

// Takes one piece of the object: decrypts the frames it completes (sealed), or buffers it and
// writes the buffer once it holds 1 MiB (plain). Blocking file work; never on an event-loop
// thread.
Expected<void, std::string> take_piece(ChunkState& st, std::string_view piece) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                           piece.size());
  if (st.decryptor) {
    ChunkDestination bounded = [&st](std::uint64_t at, std::span<const std::uint8_t> bytes) {
      return write_bounded(st, at, bytes);
    };
    return st.decryptor->push_ciphertext(data, bounded);
  }
  if (st.pending.capacity() < kWriteBuffer) st.pending.reserve(kWriteBuffer);
  st.pending.append(piece);
  if (st.pending.size() >= kWriteBuffer) return flush_pending(st);
  return {};
}

void restart_chunk(ChunkState& st) {
  st.received = 0;
  st.written = 0;
  st.pending.clear();
  if (st.decryption) st.decryptor.emplace(*st.decryption, st.index, st.offset);
}

// Writes the decryptor's last frame (sealed) or the rest of the buffer (plain) and answers the
// plaintext bytes of the chunk.
asio::awaitable<Expected<std::uint64_t, std::string>> finish_chunk(const ChunkTaskInputs& in,
                                                                   std::shared_ptr<ChunkState> st) {
  auto finish = [st]() -> Expected<std::uint64_t, std::string> {
    if (!st->decryptor) {
      if (auto flushed = flush_pending(*st); !flushed) return std::unexpected(flushed.error());
      return st->written;
    }
    ChunkDestination bounded = [&st](std::uint64_t at, std::span<const std::uint8_t> bytes) {
      return write_bounded(*st, at, bytes);
    };
    return st->decryptor->finish_frames(bounded);
  };
  co_return co_await run_receive_job(*in.pool, std::move(finish), "chunk write task failed");
}

// Watches one body attempt for a drain-phase slow tail (on the HTTP client's worker thread).
struct BodyWatch {
  std::mutex mu;
  ChunkBodyStats stats;
  std::shared_ptr<SlowTailCoordinator> shared;
  const Clock* clock = nullptr;
  std::optional<std::uint64_t> expected_length;
  std::uint32_t slow_tail_count = 0;
  std::uint64_t seen = 0;
  bool slow_tail = false;

  explicit BodyWatch(SteadyTime now) : stats(now) {}

  bool keep_going(std::uint64_t received) {
    std::lock_guard lock(mu);
    const SteadyTime now = clock->steady_now();
    if (received > seen) {
      record_body_progress(stats, now, received - seen);
      add_bytes_received(*shared, received - seen);
      seen = received;
    }
    if (should_abort_slow_tail(*shared, stats, now, expected_length, slow_tail_count)) {
      slow_tail = true;
      return false;
    }
    return true;
  }
};

// Two chunks of all receives of the process recover in stripes at a time; a third waits for a
// slot without holding anything else.
Semaphore& recovery_slots() {
  static Semaphore slots(2);
  return slots;
}

asio::awaitable<Result<Expected<std::string, std::string>>> stripe_task(StripeRequest request,
                                                                        ReceiveTiming timing) {
  Expected<std::string, std::string> out =
      co_await fetch_striped_range(std::move(request), std::move(timing));
  co_return out;
}

// A failed recovery: |ends_chunk| for decryption and write errors, which are not retried.
struct RecoveryError {
  std::string text;
  bool ends_chunk = false;
};

// Fetches object bytes [st.received, end) as 2 MiB stripes, four at a time on a new client,
// and writes them in order. Answers the bytes recovered.
asio::awaitable<Expected<std::uint64_t, RecoveryError>> striped_recovery(
    const ChunkTaskInputs& in, std::shared_ptr<ChunkState> st, std::uint64_t end) {
  const auto stripes = stripe_ranges(st->received, end, kStripeSize);
  EP_LOG_INFO(kLogTarget,
              "[R2Receiver] Chunk {} starting striped range recovery: start={} total={} "
              "stripes={} concurrency={}",
              in.index, st->received, end, stripes.size(), 4);
  Result<Semaphore::Permit> slot = co_await recovery_slots().acquire();
  if (!slot) co_return std::unexpected(RecoveryError{slot.error().to_string()});
  auto client = fresh_r2_client();
  if (!client) co_return std::unexpected(RecoveryError{std::move(client).error()});
  auto executor = co_await asio::this_coro::executor;
  std::deque<TaskHandle<Expected<std::string, std::string>>> running;
  std::size_t next = 0;
  auto start_one = [&] {
    const auto [first, last] = stripes[next++];
    StripeRequest r{*in.url, *client, first, last, end, std::chrono::milliseconds(15000)};
    auto op = stripe_task(std::move(r), in.timing);
    running.push_back(spawn_task(executor, std::move(op), "r2 stripe"));
  };
  std::uint64_t recovered = 0;
  while (next < stripes.size() && running.size() < 4) start_one();
  while (!running.empty()) {
    auto head = std::move(running.front());
    running.pop_front();
    auto got = co_await head.join();
    std::optional<std::string> failure;
    if (!got) {
      failure = got.error().to_string();
    } else if (!*got) {
      failure = std::move(*got).error();
    }
    if (failure) {
      for (auto& other : running) other.abort();
      for (auto& other : running) (void)co_await other.join();
      co_return std::unexpected(RecoveryError{std::move(*failure)});
    }
    std::string bytes = std::move(**got);
    if (in.shared) add_bytes_received(*in.shared, bytes.size());
    auto job = [st, &bytes] { return take_piece(*st, bytes); };
    Expected<void, std::string> taken =
        co_await run_receive_job(*in.pool, std::move(job), "chunk write task failed");
    if (!taken) {
      for (auto& other : running) other.abort();
      for (auto& other : running) (void)co_await other.join();
      co_return std::unexpected(RecoveryError{std::move(taken).error(), true});
    }
    st->received += bytes.size();
    recovered += bytes.size();
    if (next < stripes.size()) start_one();
  }
  co_return recovered;
}

// What one attempt's answer does to the chunk while it arrives, on the HTTP client's worker
// thread: its head is checked before any of its body is taken, and every piece of a 2xx body
// goes through the chunk's buffer or decryptor at once.
struct AttemptTake {
  std::shared_ptr<ChunkState> st;
  std::shared_ptr<BodyWatch> watch;  // with a coordinator
  std::uint64_t resume_at = 0;
  std::uint64_t taken = 0;             // body bytes of this answer taken
  std::optional<std::string> refusal;  // a head that does not fit the chunk
  std::optional<std::string> failure;  // a write or decryption error

  // The head of the final answer. Only a 2xx answer's body is taken.
  bool head(std::uint16_t status, const cloud::HeaderList& headers) {
    if (status < 200 || status > 299) return true;
    ChunkState& s = *st;
    if (resume_at > 0 && status == 206) {
      if (auto ok = check_range_start(headers, resume_at); !ok) {
        refusal = std::move(ok).error();
        return false;
      }
    } else if (resume_at > 0 && status == 200) {
      restart_chunk(s);  // the whole object follows
    }
    // The answer must describe an object of this chunk's size before anything is written.
    if (status == 206) {
      auto range = parse_content_range(headers);
      if (range && range->total != s.object_len) {
        refusal = fmt::format("Invalid chunk {}: the stored object holds {} bytes, expected {}",
                              s.index, range->total, s.object_len);
        return false;
      }
    }
    const std::optional<std::uint64_t> length = content_length(headers);
    if (length && s.received + *length > s.object_len) {
      refusal = fmt::format("Invalid chunk {}: the answer would hold {} bytes, expected {}",
                            s.index, s.received + *length, s.object_len);
      return false;
    }
    if (watch) {
      std::lock_guard lock(watch->mu);
      watch->expected_length = length;  // the slow-tail check judges this answer by its length
    }
    return true;
  }

  bool piece(std::string_view bytes) {
    ChunkState& s = *st;
    if (s.received + bytes.size() > s.object_len) {
      failure = fmt::format("Invalid chunk {}: the body runs past the object's {} bytes", s.index,
                            s.object_len);
      return false;
    }
    try {
      if (auto taken_piece = take_piece(s, bytes); !taken_piece) {
        failure = std::move(taken_piece).error();
        return false;
      }
    } catch (const std::exception& e) {
      failure = fmt::format("Chunk {} write failed: {}", s.index, e.what());
      return false;
    }
    s.received += bytes.size();
    taken += bytes.size();
    return true;
  }
};

asio::awaitable<Expected<std::uint64_t, std::string>> download_r2_chunk(
    const ChunkTaskInputs& in, std::shared_ptr<ChunkState> st) {
  ChunkWaitState wait = new_chunk_wait_state(in.poller, in.index, in.timing, in.env);
  const auto budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(r2_download_timeout(in.chunk_size));
  std::uint32_t attempt = 0;
  std::uint32_t slow_tail_count = 0;
  bool fresh = false;
  for (;;) {
    ++attempt;
    ChunkBodyStats stats(in.timing.now());
    std::shared_ptr<cloud::HttpClient> client = in.client;
    if (fresh) {
      auto built = fresh_r2_client();
      if (!built) co_return std::unexpected(std::move(built).error());
      client = std::move(*built);
    }
    const std::uint64_t resume_at = st->received;
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kGet;
    request.url = *in.url;
    request.timeout = budget;
    if (resume_at > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_at));
    if (fresh) {
      request.headers.emplace_back("Connection", "close");
      request.fresh_connection = true;
    }
    std::shared_ptr<BodyWatch> watch;
    if (in.shared) {
      watch = std::make_shared<BodyWatch>(in.timing.now());
      watch->shared = in.shared;
      watch->clock = in.timing.clock;
      watch->slow_tail_count = slow_tail_count;
      request.body_watch = [watch](std::uint64_t received) { return watch->keep_going(received); };
    }
    auto take = std::make_shared<AttemptTake>();
    take->st = st;
    take->watch = watch;
    take->resume_at = resume_at;
    request.head_watch = [take](std::uint16_t status, const cloud::HeaderList& headers) {
      return take->head(status, headers);
    };
    request.body_sink = [take](std::string_view piece) { return take->piece(piece); };
    cloud::HttpOutcome outcome = co_await client->send(std::move(request));
    if (watch) {
      std::lock_guard lock(watch->mu);
      stats = watch->stats;
    }
    // A success answer whose head does not fit the chunk, or a piece that could not be written
    // or decrypted, ends the chunk; a retry would not help.
    if (take->refusal) co_return std::unexpected(std::move(*take->refusal));
    if (take->failure) co_return std::unexpected(std::move(*take->failure));

    std::optional<std::string> stream_error;
    cloud::HttpResponse response;
    if (outcome) {
      response = std::move(*outcome);
    } else if (outcome.error().in_body && outcome.error().partial) {
      response = std::move(*outcome.error().partial);
      stream_error = transfer::relay_unreachable_error(outcome.error()).text;
    } else {
      EP_LOG_WARN(kLogTarget, "{}",
                  format_body_attempt("failed", in.index, attempt,
                                      snapshot_body_attempt(stats, in.timing.now()), "request"));
      std::string text = transfer::relay_unreachable_error(outcome.error()).text;
      auto again = co_await pause_after_retryable_error(wait, std::move(text));
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }

    const std::uint16_t status = response.status;
    if (status == 403 || status == 404) {
      wait.consecutive_request_errors = 0;
      auto again = co_await wait_while_not_available(wait);
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }
    if (status < 200 || status > 299) {
      EP_LOG_WARN(
          kLogTarget, "{}",
          format_body_attempt("failed", in.index, attempt,
                              snapshot_body_attempt(stats, in.timing.now()), "http_status"));
      if (!retryable_status(status)) {
        co_return std::unexpected(fmt::format("Chunk {} download returned {}", in.index,
                                              cloud::status_with_standard_reason(status)));
      }
      std::string text = "HTTP " + cloud::status_with_standard_reason(status);
      auto again = co_await pause_after_retryable_error(wait, std::move(text));
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }

    wait.consecutive_request_errors = 0;
    if (resume_at > 0) {
      if (status == 206) {
        EP_LOG_INFO(kLogTarget, "[R2Receiver] Chunk {} range resume accepted at byte {}", in.index,
                    resume_at);
      } else if (status == 200) {
        // The chunk started again from its first byte when the answer's head came in.
        EP_LOG_INFO(kLogTarget,
                    "[R2Receiver] Chunk {} range resume at {} was not honored; restarting body "
                    "from byte 0",
                    in.index, resume_at);
      }
    }
    std::optional<std::uint64_t> expected_total;
    if (auto len = content_length(response.headers)) {
      expected_total = (status == 200 ? 0 : resume_at) + *len;
    }
    if (!watch) record_body_progress(stats, in.timing.now(), take->taken);
    const CdnDiagnostics edge = cdn_diagnostics(response.headers);

    if (watch && watch->slow_tail) {
      ++slow_tail_count;
      log_slow_tail_abort(in.index, attempt, snapshot_body_attempt(stats, in.timing.now()), edge,
                          st->received);
      fresh = true;
      if (!expected_total || st->received >= *expected_total) {
        std::string error =
            fmt::format("chunk {} attempt {} was a drain-phase slow tail", in.index, attempt);
        auto again = co_await retry_after_body_error(wait, std::move(error), true);
        if (!again) co_return std::unexpected(std::move(again).error());
        continue;
      }
      const SteadyTime recovery_start = in.timing.now();
      const std::uint64_t recovery_from = st->received;
      auto recovered = co_await striped_recovery(in, st, *expected_total);
      if (!recovered) {
        RecoveryError failed = std::move(recovered).error();
        if (failed.ends_chunk) co_return std::unexpected(std::move(failed.text));
        std::string error = std::move(failed.text);
        EP_LOG_WARN(kLogTarget,
                    "[R2Receiver] Chunk {} striped range recovery failed after byte {}: {}",
                    in.index, recovery_from, redact_secrets(error));
        auto again = co_await retry_after_body_error(wait, std::move(error), true);
        if (!again) co_return std::unexpected(std::move(again).error());
        continue;
      }
      auto done = co_await finish_chunk(in, st);
      if (!done) co_return std::unexpected(std::move(done).error());
      const auto elapsed = in.timing.now() - recovery_start;
      if (in.shared) {
        record_chunk_throughput(*in.shared, *recovered,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
      }
      EP_LOG_INFO(kLogTarget,
                  "[R2Receiver] Chunk {} striped range recovery complete: bytes={} elapsed_ms={}",
                  in.index, *recovered,
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      co_return *done;
    }

    if (stream_error) {
      if (!expected_total || st->received < *expected_total) {
        EP_LOG_WARN(kLogTarget, "{}",
                    format_body_attempt("failed", in.index, attempt,
                                        snapshot_body_attempt(stats, in.timing.now()), "body"));
        fresh = true;
        auto again = co_await retry_after_body_error(wait, *stream_error, false);
        if (!again) co_return std::unexpected(std::move(again).error());
        continue;
      }
      EP_LOG_INFO(kLogTarget,
                  "[R2Receiver] Chunk {} body complete before the stream error ({}); finishing "
                  "without a re-GET",
                  in.index, redact_secrets(*stream_error));
    }

    auto done = co_await finish_chunk(in, st);
    if (!done) co_return std::unexpected(std::move(done).error());
    const std::uint64_t written = *done;
    const auto snap = snapshot_body_attempt(stats, in.timing.now());
    if (in.shared) record_chunk_throughput(*in.shared, snap.bytes, snap.elapsed);
    EP_LOG_INFO(kLogTarget, "{}", format_body_attempt("complete", in.index, attempt, snap, {}));
    co_return written;
  }
}

}  // namespace

asio::awaitable<Expected<ChunkDone, std::string>> run_chunk_task(ChunkTaskInputs in) {
  if (!in.url) co_return std::unexpected(fmt::format("No presigned URL for chunk {}", in.index));
  auto expected = r2_chunk_length(in.file_size, in.chunk_size, in.total_chunks, in.index);
  if (!expected) co_return std::unexpected(std::move(expected).error());
  auto st = std::make_shared<ChunkState>();
  st->index = in.index;
  st->offset = std::uint64_t{in.index} * in.chunk_size;
  st->expected_len = *expected;
  st->object_len =
      in.decryption ? transfer::sealed_length(*expected, in.decryption->frame_size) : *expected;
  st->decryption = in.decryption;
  st->destination = in.destination;
  if (in.decryption) st->decryptor.emplace(*in.decryption, in.index, st->offset);
  auto written = co_await download_r2_chunk(in, st);
  if (!written) co_return std::unexpected(std::move(written).error());
  if (auto ok = check_plaintext_length(in.index, *expected, *written); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  co_return ChunkDone{in.index, *written};
}

}  // namespace tarnbeck::objectstore
