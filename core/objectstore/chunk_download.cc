#include "core/objectstore/chunk_download.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/objectstore/decimal.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/ranged_download.h"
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

// The state of one chunk download that lives across its attempts.
struct ChunkState {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;        // plaintext offset of the chunk's first byte
  std::uint64_t expected_len = 0;  // plaintext bytes of the chunk
  std::uint64_t object_len = 0;    // bytes of the stored object (sealed or plain)
  std::uint64_t received = 0;      // object bytes taken so far
  std::uint64_t written = 0;       // plaintext bytes written (plain chunks)
  std::optional<FrameDecryptor> decryptor;
};

// Decrypts or copies |body| into the destination, refusing anything past the chunk's end.
// Runs on a pool thread.
Expected<void, std::string> take_body(ChunkState& st, const ChunkTaskInputs& in,
                                      const std::string& body) {
  const std::uint64_t chunk_end = st.offset + st.expected_len;
  PlaintextSink bounded = [&](std::uint64_t at,
                              std::span<const std::uint8_t> bytes) -> Expected<void, std::string> {
    if (at < st.offset || at > chunk_end || bytes.size() > chunk_end - at) {
      return std::unexpected(
          fmt::format("Invalid chunk {}: plaintext at {} ({} bytes) runs past the chunk's end {}",
                      st.index, at, bytes.size(), chunk_end));
    }
    return in.destination(at, bytes);
  };
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(body.data()),
                                     body.size());
  if (st.decryptor) return st.decryptor->push_ciphertext(data, bounded);
  if (auto r = bounded(st.offset + st.written, data); !r) return r;
  st.written += data.size();
  return {};
}

void restart_chunk(ChunkState& st, const ChunkTaskInputs& in) {
  st.received = 0;
  st.written = 0;
  if (in.decryption) st.decryptor.emplace(*in.decryption, st.index, st.offset);
}

asio::awaitable<Expected<std::uint64_t, std::string>> download_chunk(const ChunkTaskInputs& in,
                                                                     ChunkState& st) {
  ChunkWaitState wait = new_chunk_wait_state(in.poller, in.index, in.timing, in.env);
  const auto budget =
      std::chrono::duration_cast<std::chrono::milliseconds>(r2_download_timeout(in.chunk_size));
  std::uint32_t attempt = 0;
  bool fresh = false;
  for (;;) {
    ++attempt;
    BodyAttemptStats stats(in.timing.now());
    std::shared_ptr<cloud::HttpClient> client = in.client;
    if (fresh) {
      auto built = fresh_r2_client();
      if (!built) co_return std::unexpected(std::move(built).error());
      client = std::move(*built);
    }
    const std::uint64_t resume_at = st.received;
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kGet;
    request.url = *in.url;
    request.timeout = budget;
    if (resume_at > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_at));
    if (fresh) {
      request.headers.emplace_back("Connection", "close");
      request.fresh_connection = true;
    }
    cloud::HttpOutcome outcome = co_await client->send(std::move(request));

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
      auto again = co_await retry_after_request_error(wait, std::move(text));
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }

    const std::uint16_t status = response.status;
    if (status == 403 || status == 404) {
      wait.consecutive_request_errors = 0;
      auto again = co_await wait_chunk_available(wait);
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
                                              transfer::status_with_reason(status)));
      }
      auto again =
          co_await retry_after_request_error(wait, "HTTP " + transfer::status_with_reason(status));
      if (!again) co_return std::unexpected(std::move(again).error());
      continue;
    }

    wait.consecutive_request_errors = 0;
    if (resume_at > 0) {
      if (status == 206) {
        if (auto ok = check_range_start(response.headers, resume_at); !ok) {
          co_return std::unexpected(std::move(ok).error());
        }
        EP_LOG_INFO(kLogTarget, "[R2Receiver] Chunk {} range resume accepted at byte {}", in.index,
                    resume_at);
      } else if (status == 200) {
        EP_LOG_INFO(kLogTarget,
                    "[R2Receiver] Chunk {} range resume at {} was not honored; restarting body "
                    "from byte 0",
                    in.index, resume_at);
        restart_chunk(st, in);
      }
    }
    // The answer must describe an object of this chunk's size before anything is written.
    if (status == 206) {
      auto range = parse_content_range(response.headers);
      if (range && range->total != st.object_len) {
        co_return std::unexpected(
            fmt::format("Invalid chunk {}: the stored object holds {} bytes, expected {}", in.index,
                        range->total, st.object_len));
      }
    }
    std::optional<std::uint64_t> expected_total;
    if (auto len = content_length(response.headers)) expected_total = st.received + *len;
    if (expected_total && *expected_total > st.object_len) {
      co_return std::unexpected(
          fmt::format("Invalid chunk {}: the answer would hold {} bytes, expected {}", in.index,
                      *expected_total, st.object_len));
    }
    if (st.received + response.body.size() > st.object_len) {
      co_return std::unexpected(fmt::format(
          "Invalid chunk {}: the body runs past the object's {} bytes", in.index, st.object_len));
    }
    record_body_progress(stats, in.timing.now(), response.body.size());
    if (in.shared) add_bytes_received(*in.shared, response.body.size());

    std::string body = std::move(response.body);
    auto job = [&st, &in, &body] { return take_body(st, in, body); };
    Expected<void, std::string> taken = co_await in.pool->run(std::move(job));
    if (!taken) co_return std::unexpected(std::move(taken).error());
    st.received += body.size();

    if (stream_error) {
      if (!expected_total || st.received < *expected_total) {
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

    std::uint64_t written = st.written;
    if (st.decryptor) {
      const std::uint64_t chunk_end = st.offset + st.expected_len;
      auto finish = [&st, &in, chunk_end]() -> Expected<std::uint64_t, std::string> {
        PlaintextSink bounded =
            [&](std::uint64_t at,
                std::span<const std::uint8_t> bytes) -> Expected<void, std::string> {
          if (at < st.offset || at > chunk_end || bytes.size() > chunk_end - at) {
            return std::unexpected(fmt::format(
                "Invalid chunk {}: plaintext at {} ({} bytes) runs past the chunk's end {}",
                st.index, at, bytes.size(), chunk_end));
          }
          return in.destination(at, bytes);
        };
        return st.decryptor->finish_frames(bounded);
      };
      auto done = co_await in.pool->run(std::move(finish));
      if (!done) co_return std::unexpected(std::move(done).error());
      written = *done;
    }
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
  ChunkState st;
  st.index = in.index;
  st.offset = std::uint64_t{in.index} * in.chunk_size;
  st.expected_len = *expected;
  st.object_len =
      in.decryption ? transfer::sealed_length(*expected, in.decryption->frame_size) : *expected;
  if (in.decryption) st.decryptor.emplace(*in.decryption, in.index, st.offset);
  auto written = co_await download_chunk(in, st);
  if (!written) co_return std::unexpected(std::move(written).error());
  if (auto ok = check_plaintext_length(in.index, *expected, *written); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  co_return ChunkDone{in.index, *written};
}

}  // namespace tarnbeck::objectstore
