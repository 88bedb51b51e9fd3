/*
 * Uploads a transfer to an object store through presigned URLs, while the cloud API holds the
 * metadata, resume state and final status. Control runs from initiate, which publishes metadata
 * and returns the first chunk to send, through the chunk uploads to complete, which marks the
 * transfer ready. Chunks go out whole from memory or, with sealing configured, as encrypted frames
 * that a separate thread reads from source files and pushes through a pipe. Prepared URLs and
 * known uploaded ranges are shared state, each behind its own mutex. Chunk failures are marked
 * retryable or permanent for the caller.
 */
#include "core/transfer/backends/object_store/r2_backend.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/ascii.h"
#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/cloud/api_error.h"
#include "core/cloud/api_response.h"
#include "core/cloud/http_body_pipe.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/records/transfer.h"
#include "core/cloud/transfer_ops.h"
#include "platform/file_reader.h"

namespace tarnbeck::transfer {
namespace {

using namespace std::chrono_literals;
using config::RetryError;
using config::RetryResult;

constexpr std::size_t kSealedPipeFrames = 4;
// Fills the checksum field of presign requests made by prepare_chunk_urls and send_streaming,
// which have no checksum of the body at that point. send_chunk passes its caller's checksum
// instead.
const std::string kZeroChecksum(64, '0');

// Allows one second per started 32 KiB, with a floor of 120 seconds. The floor applies up to
// 3932160 bytes (120 * 32768); a 16 MiB body gets 16777216 / 32768 = 512 seconds.
std::chrono::milliseconds upload_timeout(std::uint64_t bytes) {
  std::uint64_t secs = std::max<std::uint64_t>(120, (bytes + 32767) / 32768);
  return std::chrono::seconds(secs);
}

// Client errors count as final, except 408 (request timeout) and 429 (too many requests), which
// waiting can cure. So 404 is permanent, while 429 and 503 leave room for another attempt.
bool permanent_status(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// The display text of a failed cloud answer that carried no usable data.
std::string envelope_text(const cloud::ApiDataError& failure) { return failure.message; }

Error failure(std::string text) { return Error(Errc::kUnavailable, std::move(text)); }

// Removes every http(s) URL from |text|, so that no presigned URL leaves this backend.
std::string strip_urls(std::string text) {
  for (std::string_view scheme : {"https://", "http://"}) {
    std::size_t at;
    // The inserted marker contains neither scheme, so each pass leaves one match fewer and the
    // loop ends. Stopping at quotes, commas and closing parentheses keeps the punctuation around
    // the URL in the message.
    while ((at = text.find(scheme)) != std::string::npos) {
      std::size_t end = at;
      while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
             text[end] != ')' && text[end] != ',') {
        ++end;
      }
      text.replace(at, end - at, "<url>");
    }
  }
  return text;
}

// The thread that reads and seals a chunk into an HTTP body pipe. Destroying it (when the
// upload is over, or when the upload's coroutine is dropped) closes the pipe, which refuses the
// thread's next push, and joins the thread, so no sealer outlives its upload.
class SealerThread {
 public:
  SealerThread(std::shared_ptr<cloud::HttpBodyPipe> pipe, std::thread thread)
      : pipe_(std::move(pipe)), thread_(std::move(thread)) {}
  SealerThread(const SealerThread&) = delete;
  SealerThread& operator=(const SealerThread&) = delete;
  ~SealerThread() {
    // Closing has to come before the join: the thread may be in the middle of pushing frames that
    // nobody will read any more, and joining it first could wait forever.
    pipe_->close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Shared with the sealing thread and the HTTP request, so the pipe still exists for the close
  // after either of them has let go of it.
  std::shared_ptr<cloud::HttpBodyPipe> pipe_;
  std::thread thread_;
};

}  // namespace

// Ceiling division: the number of frame counters reserved for each chunk. A chunk size of 10 with
// frames of 4 gives 3, so chunk 2 starts at counter 6. Zero sizes are raised to 1, which keeps the
// division defined.
std::uint64_t sealed_frames_per_chunk(std::uint32_t chunk_size, std::uint32_t frame_size) {
  std::uint64_t fs = std::max<std::uint32_t>(frame_size, 1);
  std::uint64_t cs = std::max<std::uint32_t>(chunk_size, 1);
  return (cs + fs - 1) / fs;
}

// Each started frame adds 16 bytes to the plaintext. With frames of 4, 10 bytes make 3 frames and
// 10 + 48 = 58 bytes; empty plaintext gives 0. send_streaming announces this as the body length,
// so it must equal the sum of the frames that seal_chunk_frames pushes.
std::uint64_t sealed_length(std::uint64_t plaintext_len, std::uint32_t frame_size) {
  std::uint64_t fs = std::max<std::uint32_t>(frame_size, 1);
  return plaintext_len + 16 * ((plaintext_len + fs - 1) / fs);
}

// The variable counts MiB, while default_bytes and the result are in bytes: "16" and "+16" both
// give 16777216. An empty value, zero, a minus sign, a space or a number beyond 32 bits falls back
// to the default with a warning.
std::uint32_t env_chunk_mib(const char* name, std::uint32_t default_bytes) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return default_bytes;
  std::string_view value(raw);
  // A value that is not text at all is treated as unset, without a warning.
  if (!is_valid_utf8(value)) return default_bytes;
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the 64-bit accumulator from wrapping on a long digit string,
    // since it never grows past ten times the 32-bit maximum plus 9.
    if (number > 0xFFFFFFFFull) {
      valid = false;
      break;
    }
  }
  if (!valid || number == 0) {
    EP_LOG_WARN(kR2LogTarget, "[R2Backend] Ignoring invalid {}={}; using {} MiB", name, value,
                default_bytes / 1048576);
    return default_bytes;
  }
  // 4095 MiB is 4293918720 bytes and still fits. 4096 MiB would be 4294967296, one more than 32
  // bits hold, so from there on the result is clamped to 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(number * 1048576ull, 0xFFFFFFFFull));
}

// Turns the answer into a map from chunk index to URL, but only if it covers the request exactly.
// For a request of 3 and 5, answers holding just 3, 3 twice, or 3 and 7 all fail, while 5 before 3
// passes because order does not matter. Callers can therefore rely on finding each requested index
// with a non-empty URL.
Result<std::map<std::uint32_t, std::string>> validate_upload_presign_answer(
    const std::vector<std::uint32_t>& requested, std::vector<cloud::BatchPresignUrl> urls) {
  std::set<std::uint32_t> wanted(requested.begin(), requested.end());
  // The set drops repeats, so a smaller set reveals a repeated index. Without this test a request
  // of 3 and 3 could never satisfy the count comparison at the end, and the error would blame the
  // answer.
  if (wanted.size() != requested.size()) {
    return Error(Errc::kProtocol, "Duplicate chunk index in upload presign request");
  }
  std::map<std::uint32_t, std::string> out;
  for (auto& entry : urls) {
    if (!wanted.contains(entry.index)) {
      return Error(
          Errc::kProtocol,
          fmt::format("Upload presign response returned unrequested chunk {}", entry.index));
    }
    if (entry.url.empty()) {
      return Error(
          Errc::kProtocol,
          fmt::format("Upload presign response returned an empty URL for chunk {}", entry.index));
    }
    // Tested before the insertion because emplace keeps the existing entry and would silently drop
    // the second URL.
    if (out.contains(entry.index)) {
      return Error(Errc::kProtocol,
                   fmt::format("Upload presign response returned duplicate chunk {}", entry.index));
    }
    out.emplace(entry.index, std::move(entry.url));
  }
  // Every entry kept by now was requested and is unique, so equal counts mean that none is
  // missing.
  if (out.size() != requested.size()) {
    return Error(Errc::kProtocol,
                 fmt::format("Upload presign response returned {}/{} requested URLs", out.size(),
                             requested.size()));
  }
  return out;
}

// The floor of one nanosecond keeps the division defined when the clock has not advanced. 16777216
// bytes in 2 seconds give 8.0.
double upload_rate_mib_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 1e-9);
  return static_cast<double>(bytes) / secs / 1048576.0;
}

// Every result is retryable. Failed connections and time-outs get a fixed text with a code in
// front, while other errors carry the client's own words. Those words pass through strip_urls
// because a presigned URL grants access to whoever holds it.
ChunkError relay_unreachable_error(const cloud::HttpError& error) {
  // A read or send that the operating system gave up on as timed out is a time-out too, even
  // when the client reports it as a failed transfer.
  const bool os_timed_out = error.os_error == static_cast<int>(std::errc::timed_out);
  if (error.kind == cloud::HttpErrorKind::kConnect ||
      error.kind == cloud::HttpErrorKind::kTimeout || os_timed_out) {
    return ChunkError::retry(
        "[code:relay_unreachable] Unable to reach the TarnBeck transfer network. It may be "
        "restricted by your network or firewall policy. Try switching this transfer to P2P "
        "(direct) mode.");
  }
  return ChunkError::retry("TarnBeck transfer network error: " + strip_urls(error.to_string()));
}

// Places the caller's manifest under "files" and adds the sizes and format around it. The
// encryption member appears only with sealing, and of the sealing state just ephemeral_pub and
// frame_size are written; the cipher and ledger stay out. The checksum member is left out
// entirely, not written as null, when none is given.
Result<std::string> build_wrapped_manifest(const std::optional<R2Sealing>& sealing,
                                           std::string_view manifest_json, std::uint64_t total_size,
                                           std::uint32_t total_chunks, std::uint32_t chunk_size,
                                           const std::optional<std::string>& checksum) {
  // nlohmann::json keeps object members in a std::map: byte order, as the manifest wants.
  nlohmann::json files = nlohmann::json::parse(manifest_json, nullptr, false);
  if (files.is_discarded()) {
    // The reader's own message, without exceptions: parse again through the SAX checker.
    std::string reason = "syntax error";
    try {
      // Throws here; a cast to void does not quiet g++'s unused-result warning, a name does.
      const nlohmann::json unreachable = nlohmann::json::parse(manifest_json);
      (void)unreachable;
    } catch (const nlohmann::json::exception& e) {
      reason = e.what();
    }
    return Error(Errc::kInvalidInput, "Invalid manifest JSON: " + reason);
  }
  nlohmann::json wrapped = nlohmann::json::object();
  if (checksum) wrapped["checksum"] = *checksum;
  wrapped["chunk_size"] = chunk_size;
  if (sealing) {
    wrapped["encryption"] = {{"ephemeral_pub", sealing->ephemeral_pub},
                             {"frame_size", sealing->frame_size}};
  }
  wrapped["files"] = std::move(files);
  wrapped["format"] = "bundle";
  wrapped["total_chunks"] = total_chunks;
  wrapped["total_size"] = total_size;
  // A text member that is not UTF-8 (only a caller's checksum or key text can be) makes the
  // strict writer throw: that is a failure of this manifest, not of the upload's task.
  try {
    // An indent of -1 gives compact output on one line, and the false leaves non-ASCII names as
    // UTF-8 instead of escaping them.
    return wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(Errc::kInvalidInput,
                 std::string("Failed to serialize wrapped manifest: ") + e.what());
  }
}

namespace {

// The object store's own HTTP client (it shares no connections with the cloud API client):
// 120 s per whole request, 10 s to connect, at most 64 idle connections closed after 90 s,
// HTTP/1.1 only. When these settings cannot be built, the default client; null only when even
// that fails.
std::shared_ptr<cloud::HttpClient> build_r2_http_client() {
  cloud::HttpClientOptions http;
  http.request_timeout = 120s;
  http.connect_timeout = 10s;
  http.idle_timeout = 90s;
  http.max_idle_connections = 64;
  http.http1_only = true;
  if (auto ca = cloud::ca_file_from_environment()) http.ca_file = *ca;
  auto client = cloud::HttpClient::create(http);
  // A second try with plain defaults means that an option the client cannot accept does not by
  // itself leave the backend without a client.
  if (!client) client = cloud::HttpClient::create(cloud::HttpClientOptions{});
  if (!client) return nullptr;
  return std::move(*client);
}

}  // namespace

// upload_client_ may end up null and construction still succeeds. The three upload paths,
// send_chunk, send_streaming and put_wrapped_manifest, therefore test it before they send.
R2Backend::R2Backend(cloud::ApiClient api, std::optional<R2Sealing> sealing, Options options)
    : api_(std::move(api)),
      sealing_(std::move(sealing)),
      options_(std::move(options)),
      upload_client_(build_r2_http_client()) {
  // Only send_streaming uses the pool, and it returns early without sealing, so a plain backend
  // can leave the pointer null.
  if (sealing_) pool_ = std::make_shared<BlockingPool>(2, 64);
}

// Builds a backend without sealing: send_streaming refuses to run on it, and initiate always asks
// the cloud for a resume point.
std::shared_ptr<R2Backend> R2Backend::create(cloud::ApiClient api, Options options) {
  return std::shared_ptr<R2Backend>(
      new R2Backend(std::move(api), std::nullopt, std::move(options)));
}

// The cipher and the ledger are built from the same content_key, so a claim in the ledger speaks
// for the very key that seals the frames. Both are held by shared pointers because the binding job
// and the sealing thread keep their own references while they work.
std::shared_ptr<R2Backend> R2Backend::new_sealed(cloud::ApiClient api,
                                                 const crypto::Key32& content_key,
                                                 std::string ephemeral_pub,
                                                 std::uint32_t frame_size, bool resumable,
                                                 Options options,
                                                 std::optional<SealKeyJournal> key_journal) {
  R2Sealing sealing;
  sealing.ephemeral_pub = std::move(ephemeral_pub);
  sealing.cipher = std::make_shared<const crypto::SealingCipher>(content_key);
  // send_streaming divides by this value without a guard of its own, and a frame of size zero
  // could never fill, so zero must not get past this point.
  sealing.frame_size = std::max<std::uint32_t>(frame_size, 1);
  sealing.resumable = resumable;
  sealing.ledger = std::make_shared<SealLedger>(content_key, std::move(key_journal));
  return std::shared_ptr<R2Backend>(
      new R2Backend(std::move(api), std::move(sealing), std::move(options)));
}

// One try at publishing. Every failure, whether the call itself or a refusal in the answer, is
// retryable, so the schedule in initiate is what ends the tries. A reply counts as success only if
// it carries usable data.
boost::asio::awaitable<config::AttemptResult<bool, std::string>> R2Backend::publish_attempt(
    TransferDescriptor d) {
  auto reply = co_await cloud::publish_transfer_metadata(
      api_, d.transfer_id, d.file_size, d.total_chunks, d.chunk_size, std::nullopt);
  if (!reply) {
    co_return RetryError<std::string>::retryable(cloud::describe_api_error(reply.error()));
  }
  auto data = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
  if (!data) co_return RetryError<std::string>::retryable(envelope_text(data.error()));
  co_return true;
}

// Returns the index of the first chunk to send. Publishing must succeed, since the receiver
// depends on it. The resume probe may fail, which only costs starting again from chunk 0, except
// when staging has expired: that ends the transfer with an error. Each successful publish also
// resets the ranges that completed_ranges reports, so call this before choosing which chunks to
// skip.
boost::asio::awaitable<Result<std::uint32_t>> R2Backend::initiate(TransferDescriptor d) {
  EP_LOG_INFO(kR2LogTarget, "[R2Backend] Initiate transfer {} ({} chunks, folder={}, size={})",
              d.transfer_id, d.total_chunks, d.is_folder_bundle, d.file_size);

  // The lambda borrows d, which is a by-value parameter and so stays in this coroutine's frame
  // until the awaited retries are over. Each try receives its own copy of the descriptor.
  auto publish_once = [this, &d] { return publish_attempt(d); };
  config::RetrySchedule publish_delays = config::secs_to_durations({2, 5, 10});
  config::JitterFn jitter = options_.jitter;
  auto published = co_await config::retry_with_schedule<bool, std::string>(
      std::move(publish_delays), publish_once, std::move(jitter));
  if (published.index() == 1) {
    co_return failure(fmt::format(
        "Failed to publish transfer metadata for {} (the receiver cannot start without it): {}",
        d.transfer_id, std::get<1>(published)));
  }

  {
    // Cleared before the resume answer is known, so that the later returns of 0 leave no ranges
    // behind from an earlier run. The lock is released before the next co_await.
    std::unique_lock lock(ranges_mu_);
    uploaded_ranges_.clear();
  }
  // A sealed backend that is not resumable skips the probe. It reports chunk 0 with no completed
  // ranges, so nothing uploaded earlier is counted as done.
  if (sealing_ && !sealing_->resumable) {
    if (d.total_chunks > 0) {
      EP_LOG_INFO(kR2LogTarget,
                  "[R2Backend] Streaming E2E enabled for {}; restarting upload from chunk 0",
                  d.transfer_id);
    }
    co_return 0u;
  }

  auto probe = co_await cloud::get_r2_resume(api_, d.transfer_id);
  if (!probe) {
    EP_LOG_WARN(kR2LogTarget, "[R2Backend] r2-resume request failed, starting from 0: {}",
                cloud::describe_api_error(probe.error()));
    co_return 0u;
  }
  auto answer = cloud::take_api_data(std::move(*probe));
  if (!answer) {
    const std::string lower = ascii_lower(answer.error().message);
    // The message text is what tells this case apart, so it is lower-cased and both spellings are
    // looked for. The code in front of the returned text lets it be told apart in turn.
    if (lower.find("staging_expired") != std::string::npos ||
        lower.find("staging expired") != std::string::npos) {
      co_return failure(
          "[code:staging_expired] Shuttle staging expired after 7 days; restart the transfer.");
    }
    EP_LOG_DEBUG(kR2LogTarget, "[R2Backend] r2-resume returned error, starting from 0: {}",
                 answer.error().message);
    co_return 0u;
  }
  // The answer is weighed against this transfer's own chunk count. From here on the plan's values
  // are used, and the raw prefix appears only in the warning.
  cloud::R2ResumePlan plan = cloud::plan_r2_resume(*answer, d.total_chunks);
  if (plan.resume_prefix_ignored) {
    EP_LOG_WARN(kR2LogTarget, "[R2Backend] Ignoring invalid resume prefix {} for {} chunks",
                answer->resume_from_chunk, d.total_chunks);
  }
  {
    std::unique_lock lock(ranges_mu_);
    uploaded_ranges_.clear();
    for (const auto& r : plan.uploaded) {
      // Ranges are half-open: start 2 with end 5 covers chunks 2, 3 and 4. The narrowing casts
      // rely on the plan keeping its ranges within the transfer's chunk count.
      uploaded_ranges_.push_back(
          {static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end_exclusive)});
    }
  }
  if (plan.resume_from_chunk != 0 || plan.uploaded_chunks != 0) {
    EP_LOG_INFO(kR2LogTarget,
                "[R2Backend] Resuming transfer {} from chunk {} ({} uploaded chunks known)",
                d.transfer_id, plan.resume_from_chunk, plan.uploaded_chunks);
  }
  co_return plan.resume_from_chunk;
}

// Returns a copy made under a shared lock, so readers do not block each other and a later initiate
// cannot change a list already handed out.
std::vector<ChunkRange> R2Backend::completed_ranges() const {
  std::shared_lock lock(ranges_mu_);
  return uploaded_ranges_;
}

// Requests an upload URL for one chunk. The flag matters only when the answer lists no URL: with
// check_answer false that is retryable, with true it reaches the validator and becomes permanent.
// An answer for another index or with an empty URL is permanent either way.
boost::asio::awaitable<ChunkResult<std::string>> R2Backend::presign_one(std::string transfer_id,
                                                                        std::uint32_t chunk_index,
                                                                        std::string checksum,
                                                                        bool check_answer) {
  std::vector<cloud::BatchPresignChunk> chunks{{chunk_index, std::move(checksum)}};
  auto reply = co_await cloud::presign_r2_upload(api_, transfer_id, chunks, false, false);
  if (!reply) {
    co_return chunk_failure(ChunkError::retry("Failed to get presigned URL: " +
                                              cloud::describe_api_error(reply.error())));
  }
  if (!reply->success) {  // a refusal the client handed back as an envelope
    co_return chunk_failure(ChunkError::retry("Failed to get presigned URL: " +
                                              reply->error.value_or("Unknown error")));
  }
  auto* data = reply->payload();
  if (data == nullptr) co_return chunk_failure(ChunkError::retry("Missing batch presign data"));
  if (!check_answer && data->urls.empty()) {
    co_return chunk_failure(ChunkError::retry("No presigned URL returned"));
  }
  // The chunk goes only to the URL issued for its own index.
  auto checked = validate_upload_presign_answer({chunk_index}, std::move(data->urls));
  if (!checked) co_return chunk_failure(ChunkError::permanent(checked.error().message));
  // Validation of a one-index request leaves exactly one entry in the map, so begin() is valid
  // here.
  co_return std::move(checked->begin()->second);
}

// Uploads one chunk held in memory. It presigns on each call and does not touch the prepared URLs,
// so a retry by the caller starts with a new URL.
boost::asio::awaitable<ChunkResult<void>> R2Backend::send_chunk(std::string transfer_id,
                                                                std::uint32_t chunk_index,
                                                                SharedBytes data,
                                                                std::string checksum) {
  auto url = co_await presign_one(transfer_id, chunk_index, std::move(checksum), false);
  if (!url) co_return chunk_failure(std::move(url.error()));
  if (!upload_client_)
    co_return chunk_failure(ChunkError::retry("TarnBeck transfer network error: no HTTP client"));

  // The clock starts after presigning, so the logged time and rate cover the upload alone.
  auto started = std::chrono::steady_clock::now();
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = std::move(*url);
  // The request owns its body, so this is a second buffer as large as the chunk, alive beside
  // data. send_streaming avoids that by sending frames as they are sealed.
  request.body = std::string(reinterpret_cast<const char*>(data.data()), data.size());
  request.timeout = upload_timeout(data.size());
  auto outcome = co_await upload_client_->send(std::move(request));
  if (!outcome) co_return chunk_failure(relay_unreachable_error(outcome.error()));
  if (outcome->status >= 200 && outcome->status <= 299) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EP_LOG_INFO(kR2LogTarget, "[R2Backend] Chunk {} uploaded: {}KB in {}ms ({:.1f} MB/s)",
                chunk_index, data.size() / 1024,
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                upload_rate_mib_per_s(data.size(), elapsed));
    co_return chunk_ok();
  }
  std::string text =
      "R2 upload returned status " + cloud::status_with_standard_reason(outcome->status);
  co_return chunk_failure(permanent_status(outcome->status) ? ChunkError::permanent(text)
                                                            : ChunkError::retry(text));
}

// One try at setting the status to "ready" together with the final checksum. The attempt number
// starts at 1 and affects logging only: a retryable failure is logged from the second try on.
boost::asio::awaitable<config::AttemptResult<bool, std::string>> R2Backend::ready_attempt(
    std::string transfer_id, std::string checksum, std::uint32_t attempt) {
  // The view points into the by-value checksum, which the coroutine frame keeps alive until the
  // call has finished.
  std::optional<std::string_view> sum(checksum);
  auto reply = co_await cloud::update_transfer_status_with_checksum(
      api_, transfer_id, "ready", std::nullopt, std::nullopt, sum);
  if (!reply) {
    const auto& e = reply.error();
    std::string shown = cloud::describe_api_error(e);
    std::string text = "Failed to mark R2 transfer ready: " + shown;
    using K = cloud::ApiError::Kind;
    // Waiting does not cure these four kinds, so they end the retries at once instead of using up
    // the whole schedule.
    if (e.is(K::kUnauthorized) || e.is(K::kForbidden) || e.is(K::kNotFound) ||
        e.is(K::kIncompatibleApiVersion)) {
      co_return RetryError<std::string>::permanent(std::move(text));
    }
    if (attempt >= 2) {
      EP_LOG_WARN(kR2LogTarget, "[R2Backend] complete retry {} failed for {}: {}", attempt,
                  transfer_id, shown);
    }
    co_return RetryError<std::string>::retryable(std::move(text));
  }
  auto data = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
  if (data) co_return true;
  std::string text = "Cloud rejected R2 ready update: " + data.error().message;
  // The cloud did answer here, so its status decides: 409 ends the retries, while 429 and 500
  // allow another one.
  if (permanent_status(data.error().status)) {
    co_return RetryError<std::string>::permanent(std::move(text));
  }
  if (attempt >= 2) {
    EP_LOG_WARN(kR2LogTarget, "[R2Backend] complete retry {} rejected by cloud for {}: {}", attempt,
                transfer_id, data.error().message);
  }
  co_return RetryError<std::string>::retryable(std::move(text));
}

// Retries the ready update until it succeeds, fails permanently or runs out of delays. An empty
// checksum is refused before any request is made, and on success the same checksum is handed back.
boost::asio::awaitable<Result<std::string>> R2Backend::complete(std::string transfer_id,
                                                                std::string checksum) {
  if (checksum.empty()) co_return failure("R2 complete missing final checksum");
  // Kept behind a shared pointer so that copies of the lambda advance one common count. The
  // increment comes before the use, which makes the first try number 1.
  auto attempt = std::make_shared<std::uint32_t>(0);
  auto mark_ready = [this, &transfer_id, &checksum, attempt] {
    return ready_attempt(transfer_id, checksum, ++*attempt);
  };
  config::RetrySchedule ready_delays = config::secs_to_durations({1, 3, 10, 30, 60, 120});
  config::JitterFn jitter = options_.jitter;
  auto result = co_await config::retry_with_schedule<bool, std::string>(
      std::move(ready_delays), mark_ready, std::move(jitter));
  if (result.index() == 1) co_return failure(std::get<1>(std::move(result)));
  EP_LOG_INFO(kR2LogTarget, "[R2Backend] Transfer {} marked ready for receiver", transfer_id);
  co_return checksum;
}

// Sends a whole transfer as chunk 0: initiate, upload, complete, stopping at the first error. The
// resume index from initiate is not used, so chunk 0 is uploaded in any case.
boost::asio::awaitable<Result<std::string>> R2Backend::send_single(TransferDescriptor descriptor,
                                                                   SharedBytes payload,
                                                                   std::string checksum) {
  // Copied out first, because the descriptor is moved into initiate on the next line and the id is
  // needed twice more.
  std::string transfer_id = descriptor.transfer_id;
  auto started = co_await initiate(std::move(descriptor));
  if (!started) co_return std::move(started.error());
  // send_chunk consumes its checksum, so it gets a copy and the original remains for complete.
  std::string chunk_checksum = checksum;
  auto sent = co_await send_chunk(transfer_id, 0, std::move(payload), std::move(chunk_checksum));
  if (!sent) co_return failure(std::move(sent.error().text));
  co_return co_await complete(std::move(transfer_id), std::move(checksum));
}

// Fetches upload URLs for a batch of chunks ahead of time, for send_streaming to pick up. A
// successful answer replaces the stored set as a whole, so unused URLs of an earlier batch are
// dropped; on failure the earlier set stays. An empty list clears the set without a request.
boost::asio::awaitable<ChunkResult<void>> R2Backend::prepare_chunk_urls(
    std::string transfer_id, std::vector<std::uint32_t> chunk_indices) {
  if (chunk_indices.empty()) {
    replace_prepared_chunk_urls({});
    co_return chunk_ok();
  }
  std::vector<cloud::BatchPresignChunk> chunks;
  chunks.reserve(chunk_indices.size());
  for (std::uint32_t index : chunk_indices) chunks.push_back({index, kZeroChecksum});
  auto reply = co_await cloud::presign_r2_upload(api_, transfer_id, chunks, false, false);
  if (!reply) {
    co_return chunk_failure(ChunkError::retry("Failed to batch presign uploads: " +
                                              cloud::describe_api_error(reply.error())));
  }
  if (!reply->success) {  // a refusal the client handed back as an envelope
    co_return chunk_failure(ChunkError::retry("Failed to batch presign uploads: " +
                                              reply->error.value_or("Unknown error")));
  }
  auto* data = reply->payload();
  if (data == nullptr) {
    co_return chunk_failure(ChunkError::retry("Missing batch upload presign data"));
  }
  // All or nothing: if one URL of the batch is missing or wrong, none is stored. The failure is
  // permanent, as it is in presign_one.
  auto checked = validate_upload_presign_answer(chunk_indices, std::move(data->urls));
  if (!checked) co_return chunk_failure(ChunkError::permanent(checked.error().message));
  replace_prepared_chunk_urls(std::move(*checked));
  co_return chunk_ok();
}

void R2Backend::replace_prepared_chunk_urls(std::map<std::uint32_t, std::string> urls) {
  std::lock_guard lock(urls_mu_);
  chunk_urls_ = std::move(urls);
}

// Hands out each stored URL at most once. Finding, moving and erasing happen under one lock, so
// two uploads of the same chunk cannot both receive it; the second gets nullopt and presigns for
// itself.
std::optional<std::string> R2Backend::take_prepared_url(std::uint32_t chunk_index) {
  std::lock_guard lock(urls_mu_);
  auto it = chunk_urls_.find(chunk_index);
  if (it == chunk_urls_.end()) return std::nullopt;
  std::string url = std::move(it->second);
  chunk_urls_.erase(it);
  return url;
}

namespace {

// What an upload reports when the reader of its body fails with |text|.
std::string body_read_failure(std::string text) {
  // Imitates a request whose body could not be read, so that a source failing during binding is
  // worded like one failing during the upload. The kind is neither a connection failure nor a
  // time-out, which selects the general text over the unreachable one.
  cloud::HttpError error;
  error.kind = cloud::HttpErrorKind::kRequest;
  error.message = "error sending request body";
  error.causes.push_back(std::move(text));
  return relay_unreachable_error(error).text;
}

// Reads the chunk's source pieces in stream order, |on_bytes| for each piece read (at most
// |max| bytes at a time). Stops early when |on_bytes| returns false. Error texts as the sealed
// stream reports them.
template <class OnBytes>
Result<bool> read_segments(const std::vector<FileSegment>& segments, std::size_t max,
                           OnBytes&& on_bytes) {
  // At least one byte: a read into an empty buffer returns 0, which the loop below would mistake
  // for a file that ended too soon.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(max, 1));
  for (const auto& segment : segments) {
    auto file = open_segment_file(segment);
    if (!file) return std::move(file.error());
    EP_TRY(file->seek(segment.offset));
    std::uint64_t left = segment.length;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto n = file->read(std::span<std::uint8_t>(buffer.data(), want));
      if (!n) return std::move(n.error());
      // Nothing read while bytes are still due means that the file has become shorter. Without
      // this exit the loop would never end, since left would stop shrinking.
      if (*n == 0) {
        return Error(Errc::kIo, fmt::format("short read on {}: file changed mid-transfer",
                                            segment.source_path.string()));
      }
      left -= *n;
      // A result of false says that the consumer asked to stop, not that reading failed; read
      // failures are returned as errors.
      if (!on_bytes(std::span<const std::uint8_t>(buffer.data(), *n))) return false;
    }
  }
  return true;
}

// The BLAKE3 digest of every |frame_size| frame of the chunk's source pieces, and their length.
struct ChunkPrint {
  std::vector<Blake3Digest> frames;
  std::uint64_t length = 0;
};

// Cuts frames from the joined stream, ignoring segment borders: with frames of 4, two segments of
// 3 bytes give one digest over the first 4 bytes and one over the last 2. seal_chunk_frames must
// cut in the same way, because it compares its frames with these digests one by one.
Result<ChunkPrint> print_chunk(const std::vector<FileSegment>& segments, std::uint32_t frame_size) {
  ChunkPrint print;
  Blake3Hasher hasher;
  std::uint64_t in_frame = 0;
  auto read = read_segments(segments, frame_size, [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(frame_size - in_frame, bytes.size()));
      hasher.update(bytes.first(take));
      bytes = bytes.subspan(take);
      in_frame += take;
      print.length += take;
      if (in_frame == frame_size) {
        print.frames.push_back(hasher.finalize());
        hasher.reset();
        in_frame = 0;
      }
    }
    return true;
  });
  if (!read) return std::move(read.error());
  // Covers a short last frame. A length that is an exact multiple of frame_size leaves nothing to
  // add, and a chunk without bytes has no digests at all.
  if (in_frame > 0) print.frames.push_back(hasher.finalize());
  return print;
}

// The reading and sealing thread of one chunk: it ends after the last frame, at its first
// error, or at its next push once the request is over; the caller's SealerThread closes the pipe
// and joins it on every way out. Every frame is checked against the bound chunk (|expected|)
// before it is sealed, so bytes that changed since the binding never go out under its counters.
void seal_chunk_frames(std::shared_ptr<cloud::HttpBodyPipe> pipe,
                       std::shared_ptr<const crypto::SealingCipher> cipher,
                       std::vector<FileSegment> segments, std::uint32_t fs,
                       std::uint64_t first_counter, std::uint32_t chunk_index,
                       std::vector<Blake3Digest> expected) {
  std::vector<std::uint8_t> frame;
  frame.reserve(fs);
  std::uint64_t counter = first_counter;
  bool stopped = false;
  auto seal_and_push = [&]() -> bool {
    // k is the frame's place within the chunk. It is tested against the size first, so that
    // expected is not read past its end.
    const std::uint64_t k = counter - first_counter;
    if (k >= expected.size() || blake3(std::string_view(reinterpret_cast<const char*>(frame.data()),
                                                        frame.size())) != expected[k]) {
      pipe->fail(
          fmt::format("chunk {} changed while it was being sealed: file changed "
                      "mid-transfer",
                      chunk_index));
      return false;
    }
    auto sealed = crypto::seal_frame(*cipher, frame, counter);
    if (!sealed) {
      pipe->fail(sealed.error().message);
      return false;
    }
    // Advances only after a frame has been sealed, so frame k of the chunk uses first_counter + k
    // and no counter serves two frames of this run.
    ++counter;
    frame.clear();
    // Gives false once the pipe has been closed. Nobody reads the body then, so the thread just
    // ends and reports nothing.
    return pipe->push(std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  };
  auto read = read_segments(segments, fs, [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // Takes no more than the frame still lacks. The rest of the read goes into the next frame,
      // and a partly filled frame carries over into the next segment.
      std::size_t take = std::min<std::size_t>(fs - frame.size(), bytes.size());
      frame.insert(frame.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (frame.size() == fs && !seal_and_push()) {
        stopped = true;
        return false;
      }
    }
    return true;
  });
  if (!read) {
    pipe->fail(read.error().message);
    return;
  }
  // Either a check failed and has already been reported to the pipe, or the pipe refused a push.
  // Both must end the thread without reaching finish, which would present the body as complete.
  if (stopped) return;
  if (!frame.empty() && !seal_and_push()) return;
  // Each frame sent has matched its digest, but the stream may still have ended early. finish is
  // reached only when every bound frame was sent.
  if (counter - first_counter != expected.size()) {
    pipe->fail(
        fmt::format("chunk {} changed while it was being sealed: file changed "
                    "mid-transfer",
                    chunk_index));
    return;
  }
  pipe->finish();
}

}  // namespace

// Seals and uploads one chunk without holding it whole in memory. The order is fixed: check the
// counter range, obtain a URL, bind the key to the chunk's bytes, start the sealing thread, send.
// The source is read twice, once for the digests and once for sealing, and the second reading is
// checked against the first. On success it returns the plaintext length.
boost::asio::awaitable<ChunkResult<std::uint64_t>> R2Backend::send_streaming(
    std::string transfer_id, std::uint32_t chunk_index, std::uint32_t chunk_size,
    std::vector<FileSegment> segments, std::uint64_t plaintext_len) {
  if (!sealing_) {
    co_return chunk_failure(
        ChunkError::permanent("send_chunk_streaming called on a non-encrypted R2 backend"));
  }
  const std::uint32_t fs = sealing_->frame_size;
  // Gives each chunk its own block of counters. With 16 MiB chunks and 1 MiB frames there are 16
  // per chunk, so chunk 3 uses 48 to 63 and chunk 4 starts at 64.
  const std::uint64_t first_counter =
      static_cast<std::uint64_t>(chunk_index) * sealed_frames_per_chunk(chunk_size, fs);
  const std::uint64_t length = sealed_length(plaintext_len, fs);

  // Counters of this chunk must stay below the next chunk's first counter.
  const std::uint64_t frames = (plaintext_len + fs - 1) / fs;
  // With a chunk size of 8 and frames of 4, two counters are reserved. A chunk of 10 bytes would
  // need three, and its third would be the first of the next chunk. A shorter last chunk passes
  // and leaves some counters unused.
  if (frames > sealed_frames_per_chunk(chunk_size, fs)) {
    co_return chunk_failure(ChunkError::permanent(
        fmt::format("Chunk {} holds {} bytes, more than its chunk size {}; refusing to seal it "
                    "under the next chunk's nonces",
                    chunk_index, plaintext_len, chunk_size)));
  }

  // The prepared URL is used up by this attempt however it ends: a retry presigns afresh.
  bool prepared = false;
  std::string url;
  if (auto taken = take_prepared_url(chunk_index)) {
    url = std::move(*taken);
    prepared = true;
  } else {
    // The sealed body does not exist yet, so the placeholder checksum goes into the request.
    auto fresh = co_await presign_one(transfer_id, chunk_index, kZeroChecksum, true);
    if (!fresh) co_return chunk_failure(std::move(fresh.error()));
    url = std::move(*fresh);
  }

  // Bind the key to these bytes before the first frame is sealed: AES-GCM under a reused nonce
  // with other plaintext would give both away, on this attempt or any later one.
  auto ledger = sealing_->ledger;
  // Everything is captured by value, because the job runs on a pool thread and must not depend on
  // this coroutine's frame. segments is copied here and moved into the sealing thread later.
  auto bind_job = [ledger, segments, fs, chunk_size, chunk_index,
                   plaintext_len]() -> Result<std::vector<Blake3Digest>> {
    auto print = print_chunk(segments, fs);
    // The source failing to read here is reported as it is when it fails under the upload.
    if (!print) return Error(Errc::kIo, body_read_failure(print.error().message));
    // The request announces a body length computed from plaintext_len, so a chunk of another size
    // has to stop here, before it is claimed and before anything is sent.
    if (print->length != plaintext_len) {
      return Error(Errc::kIo, fmt::format("chunk {} has {} bytes in its source pieces, expected {}",
                                          chunk_index, print->length, plaintext_len));
    }
    // The claim ties chunk size, frame size, index and content together. An error leaves the job
    // here, so no frame is sealed for a chunk whose claim failed.
    EP_TRY(ledger->claim(chunk_size, fs, chunk_index, chunk_print_digest(print->frames)));
    return std::move(print->frames);
  };
  // Hashing reads files and blocks, so it runs on the pool and leaves the coroutine's own thread
  // free meanwhile.
  auto bound = co_await pool_->run(std::move(bind_job));
  if (!bound) {
    // kInvalidInput is the one code treated as final. The read and length failures raised in the
    // job above use kIo, so another attempt may follow them.
    if (bound.error().code == Errc::kInvalidInput) {
      co_return chunk_failure(ChunkError::permanent(bound.error().message));
    }
    co_return chunk_failure(ChunkError::retry(bound.error().message));
  }
  // Runs between binding and sealing, which lets a test change a source file in exactly the gap
  // that the per-frame digest check covers.
  if (options_.after_bind_for_testing) options_.after_bind_for_testing(chunk_index);

  if (!upload_client_)
    co_return chunk_failure(ChunkError::retry("TarnBeck transfer network error: no HTTP client"));

  auto pipe = std::make_shared<cloud::HttpBodyPipe>(kSealedPipeFrames);
  auto cipher = sealing_->cipher;
  std::thread sealer(seal_chunk_frames, pipe, cipher, std::move(segments), fs, first_counter,
                     chunk_index, std::move(*bound));
  // Takes over the thread at once: destroying a std::thread that is still joinable terminates the
  // program, so no return may come between the two statements. Declared before the request is
  // sent, it closes the pipe and joins the thread on each return below.
  SealerThread joined(pipe, std::move(sealer));

  auto started = std::chrono::steady_clock::now();
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = std::move(url);
  request.timeout = upload_timeout(length);
  // The length is that of the sealed body, not of the plaintext. It is announced before the frames
  // exist, which is why the frame count and sizes are settled beforehand.
  request.stream_body = cloud::HttpRequest::StreamBody{pipe, length};
  auto outcome = co_await upload_client_->send(std::move(request));
  if (!outcome) co_return chunk_failure(relay_unreachable_error(outcome.error()));
  if (outcome->status >= 200 && outcome->status <= 299) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    EP_LOG_INFO(kR2LogTarget,
                "[R2Backend] Chunk {} sealed+uploaded: {}KB plaintext → {}KB ciphertext in {}ms",
                chunk_index, plaintext_len / 1024, length / 1024, ms);
    // Counts source bytes; the 16 bytes added per frame are left out.
    co_return plaintext_len;
  }
  std::string text =
      "R2 streaming upload returned status " + cloud::status_with_standard_reason(outcome->status);
  bool permanent = permanent_status(outcome->status);
  // A prepared URL may simply have expired: a retry presigns afresh.
  if (prepared && (outcome->status == 401 || outcome->status == 403)) permanent = false;
  co_return chunk_failure(permanent ? ChunkError::permanent(text) : ChunkError::retry(text));
}

// Presigns with an empty chunk list and the manifest flag set, then uploads the JSON to the URL
// returned. The early flag is passed on to the cloud and changes nothing else here. There is no
// retry inside, so the first failure goes to the caller.
boost::asio::awaitable<Result<void>> R2Backend::put_wrapped_manifest(std::string transfer_id,
                                                                     std::string wrapped,
                                                                     bool early) {
  std::vector<cloud::BatchPresignChunk> none;
  auto reply = co_await cloud::presign_r2_upload(api_, transfer_id, none, true, early);
  if (!reply) {
    co_return failure("Manifest presign failed: " + cloud::describe_api_error(reply.error()));
  }
  if (!reply->success) {  // a refusal the client handed back as an envelope
    co_return failure("Manifest presign failed: " + reply->error.value_or("Unknown error"));
  }
  auto* data = reply->payload();
  if (data == nullptr) co_return failure("Missing presign data");
  if (!data->manifest_url) co_return failure("No manifest URL returned");
  if (!upload_client_) co_return failure("TarnBeck transfer network error: no HTTP client");
  // Unlike the chunk uploads, this request sets no time-out of its own and leaves that to the
  // client's configuration.
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = *data->manifest_url;
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(wrapped);
  auto outcome = co_await upload_client_->send(std::move(request));
  if (!outcome) co_return failure(relay_unreachable_error(outcome.error()).text);
  if (outcome->status >= 200 && outcome->status <= 299) co_return ok();
  co_return failure("Manifest upload returned status " +
                    cloud::status_with_standard_reason(outcome->status));
}

// Wraps and uploads the manifest with the checksum, if the caller has one. Wrapping comes first,
// so a manifest that is not valid JSON fails before any request is made.
boost::asio::awaitable<Result<void>> R2Backend::upload_manifest(
    std::string transfer_id, std::string manifest_json, std::uint64_t total_size,
    std::uint32_t total_chunks, std::uint32_t chunk_size, std::optional<std::string> checksum) {
  auto wrapped = build_wrapped_manifest(sealing_, manifest_json, total_size, total_chunks,
                                        chunk_size, checksum);
  if (!wrapped) co_return std::move(wrapped.error());
  // Taken before the text is moved away, because the log line after the upload still needs the
  // size.
  std::size_t bytes = wrapped->size();
  std::string body = std::move(*wrapped);
  auto put = co_await put_wrapped_manifest(std::move(transfer_id), std::move(body), false);
  if (!put) co_return std::move(put.error());
  EP_LOG_INFO(kR2LogTarget, "[R2Backend] Manifest uploaded ({} bytes, {} chunks)", bytes,
              total_chunks);
  co_return ok();
}

// Follows the same path as upload_manifest, but marks the presign request as early and passes no
// checksum, so the wrapped manifest has no checksum member.
boost::asio::awaitable<Result<void>> R2Backend::upload_early_manifest(std::string transfer_id,
                                                                      std::string manifest_json,
                                                                      std::uint64_t total_size,
                                                                      std::uint32_t total_chunks,
                                                                      std::uint32_t chunk_size) {
  auto wrapped = build_wrapped_manifest(sealing_, manifest_json, total_size, total_chunks,
                                        chunk_size, std::nullopt);
  if (!wrapped) co_return std::move(wrapped.error());
  std::size_t bytes = wrapped->size();
  std::string body = std::move(*wrapped);
  auto put = co_await put_wrapped_manifest(std::move(transfer_id), std::move(body), true);
  if (!put) co_return std::move(put.error());
  EP_LOG_INFO(kR2LogTarget,
              "[R2Backend] Early manifest uploaded ({} bytes, {} chunks) — receiver can pipeline",
              bytes, total_chunks);
  co_return ok();
}

// Reads the environment on every call, so the value is not fixed at construction. Unset, it is 16
// MiB.
std::uint32_t R2Backend::default_chunk_size() const {
  return env_chunk_mib("TARNBECK_R2_BASE_CHUNK_MB", 16777216);
}

// Above 2 GiB the large size applies and requested is ignored; at exactly 2147483648 bytes or
// below, the greater of requested and base wins. With both variables unset, a 1 GiB file with 4
// MiB requested gets 16 MiB, and a 3 GiB file gets 32 MiB even if 64 MiB was requested.
std::uint32_t R2Backend::chunk_size_for(std::uint64_t file_size, std::uint32_t requested) const {
  std::uint32_t base = env_chunk_mib("TARNBECK_R2_BASE_CHUNK_MB", 16777216);
  std::uint32_t large = env_chunk_mib("TARNBECK_R2_LARGE_CHUNK_MB", 33554432);
  if (file_size > 2147483648ull) return large;
  return std::max(requested, base);
}

}  // namespace tarnbeck::transfer
