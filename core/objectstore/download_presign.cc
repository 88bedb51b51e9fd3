#include "core/objectstore/download_presign.h"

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
