// OVERVIEW: UploadError, the one failure value of a share-link upload attempt (the text that is
// logged and sent to the cloud, and whether the task may be tried again), the fixed phrase
// lists that decide that from the text, and the settings of multipart part uploads.
//
//   share_link_error(text)            {text, !is_permanent_share_link_error(text)}
//   is_permanent_share_link_error     lower-cased text starts with a permanent prefix or holds a
//                                     permanent phrase
//   share_part_concurrency()          TARNBECK_SHARE_PART_CONCURRENCY, default 16
//   cap_parts_in_flight(c, size)      parts buffered or uploading at once (<= 256 MiB, >= 1)
//   invalid_part_size_error(size)     the refusal of a zero part size
//
// Pure (the concurrency reads one environment variable); thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/env.h"

namespace tarnbeck::sharelink {

struct UploadError {
  std::string message;
  bool retryable = false;
  bool operator==(const UploadError&) const = default;
};

bool is_permanent_share_link_error(std::string_view text);
UploadError share_link_error(std::string text);
UploadError retryable_error(std::string text);
UploadError permanent_error(std::string text);

// Progress of an upload: (bytes done, total bytes, files done, total files). Called from several
// threads.
using ShareProgressFn =
    std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>;

inline constexpr std::uint64_t kDefaultPartConcurrency = 16;
std::uint64_t share_part_concurrency(const config::EnvLookup& env = config::process_env());
std::uint64_t cap_parts_in_flight(std::uint64_t concurrency, std::uint64_t part_size);
std::optional<std::string> invalid_part_size_error(std::uint64_t part_size);

}  // namespace tarnbeck::sharelink
