#include "core/sharelink/part_uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/base/async/semaphore.h"
#include "core/base/async/spawn.h"
#include "core/base/async/thread_bridge.h"
#include "core/config/rate_limiter.h"
#include "core/config/retry.h"
#include "core/crypto/key_agreement.h"
#include "core/sharelink/legacy_chunks.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

constexpr std::array<seconds, 3> kPartPutDelays = {seconds(1), seconds(3), seconds(10)};

struct UploaderState {
  UploaderState(asio::any_io_executor ex, std::size_t permits)
      : strand(asio::make_strand(ex)), slots(permits) {}

  asio::strand<asio::any_io_executor> strand;
  Semaphore slots;
  std::shared_ptr<config::RateLimiter> limiter;
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::deque<asio::cancellation_signal> signals;  // touched on |strand| only

  std::mutex mu;
  std::size_t running = 0;
  std::vector<UploadedPart> done;
  std::optional<std::string> first_error;
  Notify changed;
};

// Asks every part task started so far to stop (on the strand, where the signals live).
void cancel_part_tasks(const std::shared_ptr<UploaderState>& state) {
  asio::post(state->strand, [s = state] {
    for (auto& signal : s->signals) signal.emit(asio::cancellation_type::terminal);
  });
}

// Per attempt: 300 s, or a second per 64 KiB of body when that is longer.
std::chrono::seconds part_request_timeout(std::uint64_t body_len) {
  return std::chrono::seconds(std::max<std::uint64_t>(300, body_len / 65536));
}

struct CancelParts {
  std::shared_ptr<UploaderState> state;
  std::shared_ptr<PartChannel> channel;
  ~CancelParts() {
    // The producer's next send fails once the uploader is gone.
    channel->close();
    cancel_part_tasks(state);
  }
};

struct PartJob {
  std::uint32_t number = 0;
  std::string url;
  std::string bytes;
};

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The bytes a part's PUT sends: its plaintext taken over as is, or sealed with the link's key on
// a blocking thread. While a part is sealed the plaintext and its sealed form are both held; each
// is freed as soon as the next form exists.
asio::awaitable<std::expected<std::shared_ptr<const std::string>, std::string>> part_body(
    const PartUploadRun& run, std::uint32_t number, std::string plaintext) {
  if (!run.key) co_return std::make_shared<const std::string>(std::move(plaintext));
  auto seal = [bytes = std::move(plaintext), key = run.key, number,
               size = run.part_size]() mutable -> Result<std::shared_ptr<const std::string>> {
    Bytes plain(bytes.begin(), bytes.end());
    std::string().swap(bytes);
    Result<Bytes> sealed = crypto::seal_upload_part(std::move(plain), key, number, size);
    if (!sealed) return sealed.error();
    auto out = std::make_shared<std::string>(sealed->begin(), sealed->end());
    Bytes().swap(*sealed);
    return std::shared_ptr<const std::string>(std::move(out));
  };
  Result<Result<std::shared_ptr<const std::string>>> ran =
      co_await run_blocking_job(*run.pool, std::move(seal), "", "share part sealing");
  if (!ran) {
    co_return std::unexpected(
        fmt::format("Encryption task for part {} panicked: {}", number, ran.error().message));
  }
  Result<std::shared_ptr<const std::string>> sealed = std::move(*ran);
  if (!sealed) co_return std::unexpected(sealed.error().message);
  co_return std::move(*sealed);
}

asio::awaitable<std::expected<UploadedPart, std::string>> upload_share_part(
    std::shared_ptr<UploaderState> state, std::shared_ptr<const PartUploadRun> run, PartJob job) {
  const std::uint64_t plain_length = job.bytes.size();
  auto sealing = part_body(*run, job.number, std::move(job.bytes));
  auto sealed_body = co_await std::move(sealing);
  if (!sealed_body) co_return std::unexpected(std::move(sealed_body).error());
  // One body for every attempt: a retry sends the same bytes again, never a copy of them.
  const std::shared_ptr<const std::string> body = std::move(*sealed_body);
  co_await config::rate_limiter_acquire(state->limiter, body->size());
  const auto timeout = part_request_timeout(body->size());

  std::string last_error;
  std::optional<cloud::HttpResponse> answer;
  for (std::size_t attempt = 0;; ++attempt) {
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = job.url;
    request.shared_body = body;
    request.timeout = timeout;
    cloud::HttpOutcome outcome = co_await run->client->send(std::move(request));
    bool retry = true;
    if (outcome) {
      if (outcome->status >= 200 && outcome->status <= 299) {
        answer = std::move(*outcome);
        break;
      }
      last_error = fmt::format("Part {} {}", job.number, chunk_status_text(outcome->status));
      retry = !is_final_chunk_status(outcome->status);
    } else {
      if (outcome.error().kind == cloud::HttpErrorKind::kCancelled) {
        co_return std::unexpected(std::string("upload cancelled"));
      }
      // Without the URL: a presigned query string never reaches a message.
      last_error = transfer::relay_unreachable_error(outcome.error()).text;
    }
    if (!retry || attempt >= kPartPutDelays.size()) {
      co_return std::unexpected(
          fmt::format("Failed to upload part {}: {}", job.number, last_error));
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        config::jittered_delay(kPartPutDelays[attempt]));
    if (run->time_scale > 1.0) {
      wait = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(wait.count()) / run->time_scale));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(std::string("upload cancelled"));
    }
  }
  const std::uint64_t now_total = state->uploaded_bytes.fetch_add(plain_length) + plain_length;
  if (run->progress) {
    run->progress(std::min(run->total_bytes, now_total), run->total_bytes, 0, run->total_files);
  }
  co_return UploadedPart{job.number, clean_etag(cloud::find_header(answer->headers, "etag"))};
}

asio::awaitable<void> part_task(std::shared_ptr<UploaderState> state_arg,
                                std::shared_ptr<const PartUploadRun> run, PartJob job,
                                Semaphore::Permit permit_arg) {
  // The permit points into the state's semaphore. As locals they go in reverse order, the
  // permit first, also when the frame is destroyed unfinished at shutdown; parameters give no
  // such order.
  const std::shared_ptr<UploaderState> state = std::move(state_arg);
  Semaphore::Permit permit = std::move(permit_arg);
  std::expected<UploadedPart, std::string> result = std::unexpected(std::string());
  try {
    result = co_await upload_share_part(state, run, std::move(job));
  } catch (...) {
    // A part task that fails outside its own error paths ends the run like a failed part.
    result = std::unexpected(fmt::format("Upload task panicked: {}",
                                         blocking_job_failure_text(std::current_exception())));
  }
  permit.release();
  {
    std::lock_guard lock(state->mu);
    --state->running;
    if (result) {
      state->done.push_back(std::move(*result));
    } else if (!state->first_error) {
      state->first_error = std::move(result).error();
    }
  }
  state->changed.notify_one();
}

}  // namespace

std::string uploaded_parts_json(const std::vector<UploadedPart>& parts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const UploadedPart& part : parts) {
    nlohmann::ordered_json item;
    item["partNumber"] = part.part_number;
    item["etag"] = part.etag;
    out.push_back(std::move(item));
  }
  return out.dump();
}

PartSender part_sender_of(std::shared_ptr<PartChannel> channel) {
  return [channel](SharePart part) -> std::optional<UploadError> {
    if (!send_from_thread(*channel, std::move(part))) {
      return retryable_error(std::string(kChannelClosedText));
    }
    return std::nullopt;
  };
}

std::vector<std::pair<std::uint32_t, std::string>> number_part_urls(std::vector<std::string> urls) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  out.reserve(urls.size());
  std::uint32_t number = 0;
  for (std::string& url : urls) out.emplace_back(++number, std::move(url));
  return out;
}

std::string clean_etag(const std::string* header) {
  if (!header) return {};
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  std::string_view text = *header;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

asio::awaitable<std::expected<std::vector<UploadedPart>, std::string>> upload_share_link_parts(
    PartUploadRun run_value) {
  // Shared with the part tasks, which may end after this call has returned.
  auto shared = std::make_shared<const PartUploadRun>(std::move(run_value));
  const PartUploadRun& run = *shared;
  const std::size_t in_flight =
      static_cast<std::size_t>(cap_parts_in_flight(run.concurrency, run.part_size));
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<UploaderState>(ex, in_flight);
  state->limiter = config::acquire_rate_limit(false, 0);
  state->uploaded_bytes = std::min(run.total_bytes, run.already_uploaded);
  CancelParts cancel_on_exit{state, run.parts};

  std::map<std::uint32_t, std::string> urls;
  for (auto& [number, url] : run.urls) urls[number] = url;

  for (;;) {
    auto [ec, part] = co_await run.parts->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::unexpected(std::string("upload cancelled"));
      }
      break;  // the producer is done
    }
    Result<Semaphore::Permit> permit = co_await state->slots.acquire();
    if (!permit) co_return std::unexpected(std::string("upload cancelled"));
    auto url = urls.find(part.part_number);
    if (url == urls.end()) {
      permit->release();
      if (run.progress) {
        run.progress(std::min(run.total_bytes, state->uploaded_bytes.load()), run.total_bytes, 0,
                     run.total_files);
      }
      continue;
    }
    {
      std::lock_guard lock(state->mu);
      ++state->running;
    }
    PartJob job{part.part_number, url->second, std::move(part.bytes)};
    // The signal lives on the strand; the task starts there with its slot bound.
    auto start = [state, run_ptr = shared, job = std::move(job),
                  permit = std::move(*permit)]() mutable {
      state->signals.emplace_back();
      auto on_end = [](std::exception_ptr e) {
        if (e) log_task_failure("share-link-part", error_from_exception(e));
      };
      asio::co_spawn(state->strand, part_task(state, run_ptr, std::move(job), std::move(permit)),
                     asio::bind_cancellation_slot(state->signals.back().slot(), std::move(on_end)));
    };
    asio::post(state->strand, std::move(start));
  }

  // After a failed part the others are stopped and waited for: none outlives this call, so a
  // caller that ends its event loop next (a one-shot command) leaves no request running on it.
  bool stopping = false;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->running == 0) {
        if (state->first_error) co_return std::unexpected(*state->first_error);
        break;
      }
      if (state->first_error && !stopping) {
        stopping = true;
        cancel_part_tasks(state);
      }
    }
    auto [ec] = co_await state->changed.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string("upload cancelled"));
  }
  std::vector<UploadedPart> done;
  {
    std::lock_guard lock(state->mu);
    done = std::move(state->done);
  }
  std::sort(done.begin(), done.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
  co_return done;
}

}  // namespace tarnbeck::sharelink
