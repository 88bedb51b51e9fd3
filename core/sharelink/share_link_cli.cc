#include "core/sharelink/share_link_cli.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/http_body_pipe.h"
#include "core/config/rate_limiter.h"
#include "core/config/retry.h"
#include "core/sharelink/archive_put.h"
#include "core/sharelink/package_run.h"
#include "core/sharelink/package_zip_file.h"
#include "core/sharelink/share_link_context.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/confined_dir.h"
#include "platform/files.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// "\r  {files}/{total} files, {bytes}/{total} bytes" on standard error, no line end.
void print_progress(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files,
                    std::uint64_t total_files) {
  write_out(stderr,
            fmt::format("\r  {}/{} files, {}/{} bytes", files, total_files, bytes, total_bytes));
}

std::expected<void, std::string> calculate_zip_size(const ShareLinkCliCommand& command) {
  auto scan = scan_package_folder_default(command.source);
  if (!scan) return std::unexpected(std::move(scan).error());
  write_out(stdout, fmt::format("{{\"zip_size\":{},\"total_bytes\":{},\"total_files\":{}}}\n",
                                scan->archive_size, scan->logical_size, scan->file_count));
  return {};
}

asio::awaitable<std::expected<void, std::string>> upload_single(ShareLinkCliCommand command) {
  auto pool = std::make_shared<BlockingPool>(1, 4);
  auto list_job = [source = command.source] { return scan_files_for_upload(source); };
  auto listed = co_await pool->run(std::move(list_job));
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const std::uint64_t files = listed->files.size();
  const std::uint64_t bytes = listed->total_bytes;
  write_out(stderr, fmt::format("Scanning: {} files, {} bytes\n", files, bytes));

  auto build = [list = std::move(*listed)] {
    ShareProgressFn progress = print_progress;
    return write_package_zip(list.root, list.files, list.total_bytes, list.files.size(), progress);
  };
  Result<std::expected<TempArchive, std::string>> built =
      co_await run_blocking_job(*pool, std::move(build), "", "share-link ZIP creation");
  if (!built) {
    co_return std::unexpected(fmt::format("ZIP creation task panicked: {}", built.error().message));
  }
  std::expected<TempArchive, std::string> made = std::move(*built);
  if (!made) co_return std::unexpected(std::move(made).error());
  const PooledTempArchive archive(pool, std::move(*made));
  auto stat_job = [path = archive.path()] {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    return std::make_pair(size, ec);
  };
  const std::pair<std::uint64_t, std::error_code> stat = co_await pool->run(std::move(stat_job));
  const std::uint64_t zip_size = stat.first;
  if (stat.second) {
    co_return std::unexpected(fmt::format("Failed to stat zip file: {}", stat.second.message()));
  }

  std::shared_ptr<cloud::HttpClient> client = new_transfer_client();
  if (!client)
    co_return std::unexpected(std::string("Failed to upload archive.zip: no HTTP client"));
  const std::array<seconds, 2> delays = {seconds(1), seconds(2)};
  std::optional<std::pair<std::string, bool>> failure;
  for (std::size_t attempt = 0;; ++attempt) {
    failure =
        co_await put_archive_once(client, pool, archive.path(), zip_size, command.presigned_url);
    if (!failure || !failure->second || attempt >= delays.size()) break;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             config::jittered_delay(delays[attempt]));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (failure)
    co_return std::unexpected(fmt::format("Failed to upload archive.zip: {}", failure->first));
  print_progress(bytes, bytes, files, files);
  write_out(
      stdout,
      fmt::format("\n{{\"success\":true,\"zip_size\":{},\"total_bytes\":{},\"total_files\":{}}}\n",
                  zip_size, bytes, files));
  co_return std::expected<void, std::string>();
}

std::expected<std::vector<std::string>, std::string> read_part_urls(const std::string& path) {
  // A folder opens but fails at its read: either way the system's own text is shown.
  Result<std::string> text = platform::read_file(path);
  if (!text) {
    const Error& error = text.error();
    return std::unexpected(fmt::format("Failed to read part URLs file: {}",
                                       error.cause ? error.cause.message() : error.message));
  }
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(std::string("Failed to parse part URLs JSON: not valid JSON"));
  }
  if (!value.is_array()) {
    return std::unexpected(
        std::string("Failed to parse part URLs JSON: expected an array of strings"));
  }
  std::vector<std::string> urls;
  urls.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      return std::unexpected(
          std::string("Failed to parse part URLs JSON: expected an array of strings"));
    }
    urls.push_back(item.get<std::string>());
  }
  return urls;
}

asio::awaitable<std::expected<void, std::string>> upload_multipart(ShareLinkCliCommand command) {
  if (auto refusal = invalid_part_size_error(command.part_size))
    co_return std::unexpected(*refusal);
  auto pool = std::make_shared<BlockingPool>(4, 64);
  auto scan_job = [source = command.source] { return scan_package_folder_default(source); };
  std::expected<PackageScan, std::string> plan = co_await pool->run(std::move(scan_job));
  if (!plan) co_return std::unexpected(std::move(plan).error());
  auto read_job = [path = command.part_urls_file] { return read_part_urls(path); };
  auto urls = co_await pool->run(std::move(read_job));
  if (!urls) co_return std::unexpected(std::move(urls).error());
  const std::uint64_t parts = part_count_of(plan->archive_size, command.part_size);
  if (parts != urls->size()) {
    co_return std::unexpected(fmt::format(
        "Part URL count changed with the authoritative folder plan: expected {}, got {}", parts,
        urls->size()));
  }
  const std::uint64_t files = plan->file_count;
  const std::uint64_t bytes = plan->logical_size;
  write_out(stderr, fmt::format("Scanning: {} files, {} bytes\n", files, bytes));
  write_out(stderr, fmt::format("ZIP: {} bytes, {} parts ({}B each), {} URLs\n", plan->archive_size,
                                parts, command.part_size, urls->size()));

  PackagePartsInput input;
  input.plan = std::move(*plan);
  input.urls = number_part_urls(std::move(*urls));
  input.part_size = command.part_size;
  input.progress = print_progress;
  input.keep_scan_order = true;
  input.concurrency = share_part_concurrency();
  input.client = new_transfer_client();
  input.pool = pool;
  if (!input.client) co_return std::unexpected(std::string("no HTTP client"));
  std::expected<PackagePartsResult, UploadError> result =
      co_await upload_package_parts(std::move(input));
  if (!result) co_return std::unexpected(std::move(result).error().message);
  write_out(stdout,
            fmt::format("\n{{\"success\":true,\"zip_size\":{},\"total_bytes\":{},\"total_files\":{"
                        "},\"part_count\":{},\"parts\":{}}}\n",
                        result->archive_bytes, bytes, files, result->part_count,
                        uploaded_parts_json(result->uploaded_parts)));
  co_return std::expected<void, std::string>();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_share_link_cli(ShareLinkCliCommand command) {
  switch (command.kind) {
    case ShareLinkCliCommand::Kind::kCalculateZipSize: {
      // The scan reads the whole folder: on a worker, never on the loop.
      auto pool = std::make_shared<BlockingPool>(1, 4);
      auto job = [command = std::move(command)] { return calculate_zip_size(command); };
      co_return co_await pool->run(std::move(job));
    }
    case ShareLinkCliCommand::Kind::kUpload:
      co_return co_await upload_single(std::move(command));
    case ShareLinkCliCommand::Kind::kUploadMultipart:
      co_return co_await upload_multipart(std::move(command));
  }
  co_return std::unexpected(std::string("unknown share-link command"));
}

}  // namespace tarnbeck::sharelink
