#include "core/transfer/sender/routine/chunk_compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <string>

#include "core/base/log.h"
#include "core/base/unicode_text.h"
#include "core/transfer/common/source_file.h"
#include "platform/large_buffer.h"

namespace tarnbeck::transfer {
namespace {

constexpr char kTarget[] = "tarnbeck_core::transfer::bulk";

constexpr std::array<std::string_view, 36> kIncompressibleExtensions = {
    "jpg",  "jpeg", "png", "gif", "webp", "avif", "heic",   "heif", "mp4", "mkv",  "avi",  "mov",
    "webm", "flv",  "wmv", "m4v", "mp3",  "aac",  "ogg",    "flac", "wma", "m4a",  "opus", "zip",
    "gz",   "bz2",  "xz",  "zst", "7z",   "rar",  "tar.gz", "tgz",  "pdf", "docx", "xlsx", "pptx"};

struct Scratch {
  ZSTD_CCtx* ctx = nullptr;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { ZSTD_freeCCtx(ctx); }
};

}  // namespace

bool has_incompressible_extension(std::string_view name) {
  // Full lower-casing: a non-ASCII letter may lower-case into an ending's letters (the Kelvin
  // sign becomes "k").
  const std::string lower = unicode_lower(name);
  for (std::string_view ext : kIncompressibleExtensions) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::optional<Bytes> compress_chunk(std::span<const std::uint8_t> data,
                                    std::string_view file_name) {
  if (!file_name.empty() && has_incompressible_extension(file_name)) {
    EP_LOG_DEBUG(kTarget, "[Compress] Skipping incompressible file: {}", file_name);
    return std::nullopt;
  }
  if (data.size() < kMinCompressibleChunk) return std::nullopt;
  // The context is kept per thread: building one for every attempt costs more than the
  // attempt itself. The output goes straight into the buffer that is returned, sized to the
  // largest result worth keeping (saving more than 5 %): an attempt that would not fit is not
  // worth it, and zstd gives up as soon as the output overflows. Nothing chunk-sized stays
  // allocated between attempts.
  thread_local Scratch scratch;
  if (scratch.ctx == nullptr) scratch.ctx = ZSTD_createCCtx();
  if (scratch.ctx == nullptr) {
    EP_LOG_DEBUG(kTarget, "[Compress] Compression failed for {}: {}", file_name, "out of memory");
    return std::nullopt;
  }
  const auto worth = static_cast<std::size_t>(0.95 * static_cast<double>(data.size()));
  Bytes out = platform::reserve_large_bytes(worth + kChunkSpareCapacity);
  out.resize(worth);
  const std::size_t n = ZSTD_compressCCtx(scratch.ctx, out.data(), out.size(), data.data(),
                                          data.size(), kChunkZstdLevel);
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      // zstd stopped once the output passed the keep threshold: the ratio is above it.
      EP_LOG_DEBUG(kTarget, "[Compress] {} not worth compressing (ratio > {:.2})", file_name, 0.95);
      return std::nullopt;
    }
    EP_LOG_DEBUG(kTarget, "[Compress] Compression failed for {}: {}", file_name,
                 ZSTD_getErrorName(n));
    return std::nullopt;
  }
  const double ratio = static_cast<double>(n) / static_cast<double>(data.size());
  EP_LOG_DEBUG(kTarget, "[Compress] {} compressed {:.0f}% ({} → {} bytes)", file_name,
               (1.0 - ratio) * 100.0, data.size(), n);
  out.resize(n);
  return out;
}

}  // namespace tarnbeck::transfer
