#include "core/sharelink/archive_put.h"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <thread>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_response.h"
#include "core/cloud/http_body_pipe.h"
#include "core/config/rate_limiter.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBodyPiece = 4096;
}  // namespace

asio::awaitable<std::optional<std::pair<std::string, bool>>> put_archive_once(
    std::shared_ptr<cloud::HttpClient> client, std::shared_ptr<BlockingPool> pool, fs::path file,
    std::uint64_t size, std::string url) {
  auto open = [file]() -> Result<platform::ConfinedFile> {
    auto opened = platform::ConfinedDir::open(file.parent_path());
    if (!opened) return std::move(opened).error();
    return opened->open_file(file.filename().native());
  };
  Result<platform::ConfinedFile> source = co_await pool->run(std::move(open));
  if (!source) {
    co_return std::make_pair(
        fmt::format("Failed to open zip for upload: {}", source.error().message), true);
  }
  auto limiter = config::acquire_rate_limit(false, 0);
  co_await config::rate_limiter_acquire(limiter, size);

  auto pipe = std::make_shared<cloud::HttpBodyPipe>(64);
  auto reader = std::make_shared<platform::ConfinedFile>(std::move(*source));
  auto feed = [pipe, reader] {
    std::array<std::uint8_t, kBodyPiece> buffer{};
    for (;;) {
      auto got = reader->read(buffer);
      if (!got) {
        pipe->fail(got.error().message);
        return;
      }
      if (*got == 0) break;
      if (!pipe->push(std::string(reinterpret_cast<const char*>(buffer.data()), *got))) return;
    }
    pipe->finish();
  };
  // The feeder shares only the pipe and the file. It is let go rather than joined: the event loop
  // never waits for a read, and a request that ends for any reason closes the pipe, which ends
  // the feeder at its next piece.
  try {
    std::thread(std::move(feed)).detach();
  } catch (const std::system_error& e) {
    co_return std::make_pair(
        fmt::format("Failed to open zip for upload: cannot start its reader: {}", e.what()), true);
  }
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kPut;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/zip"}};
  request.stream_body = cloud::HttpRequest::StreamBody{pipe, size};
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  pipe->close();
  if (!outcome) {
    co_return std::make_pair(transfer::relay_unreachable_error(outcome.error()).text, true);
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) co_return std::nullopt;
  const bool permanent = status >= 400 && status <= 499 && status != 408 && status != 429;
  co_return std::make_pair(fmt::format("HTTP {}", cloud::status_with_standard_reason(status)),
                           !permanent);
}

}  // namespace tarnbeck::sharelink
