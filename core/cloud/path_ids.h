// OVERVIEW: putting caller-supplied values (the cloud's ids) into request paths and query
// strings, and checked counts for the integers the cloud API carries.
//
// An id becomes one path segment or one query value: it is refused when it could change what the
// request names ("/", "?", "#", "%", "..", white space, control characters, ".", or empty), and
// otherwise percent-encoded (every byte other than ASCII letters, digits and "-", ".", "_",
// "~"), so the cloud's own ids (letters, digits, "-", "_") go out unchanged.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/cloud/api_error.h"

namespace tarnbeck::cloud {

// |text| with every byte other than A-Z, a-z, 0-9, "-", ".", "_", "~" written as "%XX"
// (upper-case hexadecimal).
std::string percent_encode_component(std::string_view text);

// The percent-encoded form of |id|, or the API error "invalid <what>: ..." (nothing is sent).
// |what| names the value in the error ("transfer id").
ApiResult<std::string> encode_path_id(std::string_view what, std::string_view id);

// The number of chunks of |chunk_size| bytes that hold |file_size| bytes (0 for an empty file),
// or an error when that number does not fit the 32-bit count the cloud carries.
// REQUIRES: chunk_size > 0 (a zero chunk size is refused as an error too).
std::expected<std::uint32_t, std::string> checked_chunk_count(std::uint64_t file_size,
                                                              std::uint64_t chunk_size);

// |count| as a 32-bit chunk or part count, or an error naming |what| when it does not fit.
std::expected<std::uint32_t, std::string> checked_count(std::string_view what, std::uint64_t count);

}  // namespace tarnbeck::cloud
