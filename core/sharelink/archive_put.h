// OVERVIEW: put_archive_once, one PUT of a finished archive file to a presigned URL, its body
// streamed from the file in 4096-byte pieces ("Content-Type" "application/zip", the length
// announced). The answer is nothing on a 2xx status, otherwise the error text ("HTTP 403
// Forbidden", "Failed to open zip for upload: …", the relay-unreachable text of a transport
// failure) and whether another attempt may help (not for 4xx other than 408 and 429).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/cloud/http_client.h"

namespace tarnbeck {
class BlockingPool;
}

namespace tarnbeck::sharelink {

// The file is opened on |pool|, never on the event loop.

boost::asio::awaitable<std::optional<std::pair<std::string, bool>>> put_archive_once(
    std::shared_ptr<cloud::HttpClient> client, std::shared_ptr<BlockingPool> pool,
    std::filesystem::path file, std::uint64_t size, std::string url);

}  // namespace tarnbeck::sharelink
