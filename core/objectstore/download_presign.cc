#include "core/objectstore/download_presign.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/cloud/api_error.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/records/unwrap.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

asio::awaitable<Expected<std::string, std::string>> presign_manifest_url(
    const cloud::ApiClient& api, std::string transfer_id, bool early) {
  std::vector<std::uint32_t> none;
  auto reply = co_await cloud::presign_r2_download(api, transfer_id, none, true, early);
  if (!reply) {
    co_return std::unexpected("Failed to presign manifest: " +
                              cloud::describe_api_error(reply.error()));
  }
  auto data = cloud::take_api_data(std::move(*reply));
  if (!data) co_return std::unexpected("Manifest presign failed: " + data.error().message);
  if (!data->manifest_url) co_return std::unexpected(std::string("No manifest URL returned"));
  co_return std::move(*data->manifest_url);
}

namespace {

// One manifest URL as the result of a task of its own; the task holds its own copy of the client.
asio::awaitable<Result<std::string>> manifest_url_task(cloud::ApiClient api,
                                                       std::string transfer_id, bool early) {
  auto url = co_await presign_manifest_url(api, std::move(transfer_id), early);
  if (!url) co_return Error(Errc::kUnavailable, std::move(url).error());
  co_return std::move(*url);
}

}  // namespace

asio::awaitable<Expected<ManifestUrls, std::string>> presign_manifest_urls(
    const cloud::ApiClient& api, std::string transfer_id) {
  const auto ex = co_await asio::this_coro::executor;
  auto early_op = manifest_url_task(api, transfer_id, true);
  TaskHandle<std::string> early = spawn_task(ex, std::move(early_op), "presign early manifest");
  early.set_abort_on_drop(true);
  auto final_op = manifest_url_task(api, std::move(transfer_id), false);
  TaskHandle<std::string> final_url = spawn_task(ex, std::move(final_op), "presign manifest");
  final_url.set_abort_on_drop(true);
  auto early_done = early.async_wait_finished(asio::as_tuple(asio::use_awaitable));
  auto final_done = final_url.async_wait_finished(asio::as_tuple(asio::use_awaitable));
  auto first = co_await select(std::move(early_done), std::move(final_done));
  TaskHandle<std::string>& ended = first.index() == 0 ? early : final_url;
  TaskHandle<std::string>& other = first.index() == 0 ? final_url : early;
  Result<std::string> got = co_await ended.join();
  if (!got) {
    // The pair has failed: the other request stops, and nothing of it outlives the call.
    other.abort();
    (void)co_await other.join();
    co_return std::unexpected(std::move(got).error().message);
  }
  Result<std::string> rest = co_await other.join();
  if (!rest) co_return std::unexpected(std::move(rest).error().message);
  Result<std::string>& early_url = first.index() == 0 ? got : rest;
  Result<std::string>& final_text = first.index() == 0 ? rest : got;
  co_return ManifestUrls{std::move(*early_url), std::move(*final_text)};
}

asio::awaitable<Expected<std::map<std::uint32_t, std::string>, std::string>> presign_chunk_urls(
    const cloud::ApiClient& api, std::string transfer_id, std::vector<std::uint32_t> indices) {
  auto reply = co_await cloud::presign_r2_download(api, transfer_id, indices, false, false);
  if (!reply) {
    co_return std::unexpected("Batch presign download failed: " +
                              cloud::describe_api_error(reply.error()));
  }
  auto data = cloud::take_api_data(std::move(*reply));
  if (!data) co_return std::unexpected("Batch presign failed: " + data.error().message);
  std::map<std::uint32_t, std::string> urls;
  for (auto& u : data->urls) urls[u.index] = std::move(u.url);
  co_return urls;
}

std::vector<std::uint32_t> presign_index_batch(std::uint32_t first, std::uint32_t total) {
  std::uint64_t end = std::uint64_t{first} + kPresignBatch;
  if (end > UINT32_MAX) end = UINT32_MAX;
  if (total < end) end = total;
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = first; i < end; ++i) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

}  // namespace tarnbeck::objectstore
