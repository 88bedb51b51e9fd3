// OVERVIEW: the chunk compression rule of the bulk stream: zstd at level 3, used only where it
// pays off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/bytes.h"

namespace tarnbeck::transfer {

inline constexpr int kChunkZstdLevel = 3;
// Data shorter than this is never compressed.
inline constexpr std::size_t kMinCompressibleChunk = 4096;

// The zstd-compressed form of |data|, or none when compression is not worth it: |file_name| ends
// in an incompressible extension (logged "[Compress] Skipping incompressible file: {}"), |data|
// is shorter than 4,096 bytes, the compressor fails (logged), or the output is larger than 95 %
// of the input. An empty |file_name| applies only the size rules. Thread-safe; CPU-bound, so
// call it off the asynchronous threads.
std::optional<Bytes> compress_chunk(std::span<const std::uint8_t> data, std::string_view file_name);

// True when |name|, lower-cased, ends with one of the name endings of already-compressed media
// and archives (jpg, png, mp4, zip, gz, pdf, docx, ...). No dot is needed before the ending.
bool has_incompressible_extension(std::string_view name);

}  // namespace tarnbeck::transfer
