#include "core/sharelink/upload_flow.h"

#include <fmt/format.h>

#include "core/base/hex.h"
#include "core/sharelink/file_multipart.h"
#include "core/sharelink/folder_upload.h"
#include "core/sharelink/legacy_chunks.h"
#include "core/sharelink/share_path.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::expected<std::optional<std::string>, UploadError> decode_share_link_key(
    const std::optional<std::string>& key_text) {
  if (!key_text) return std::optional<std::string>();
  Result<Bytes> key = hex_decode(*key_text);
  if (!key) return std::unexpected(permanent_error("Invalid encryption key: not valid hex"));
  if (key->size() != 32) {
    return std::unexpected(permanent_error("Invalid encryption key: expected 32 bytes"));
  }
  return std::optional<std::string>(std::string(key->begin(), key->end()));
}

asio::awaitable<std::optional<UploadError>> upload_share_link(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::string share_root, config::ProgressHandle clock, ShareReader reader) {
  auto resolve = [root = share_root, path = request.path, reader] {
    return resolve_share_upload_path(root, path, reader);
  };
  std::expected<fs::path, std::string> source = co_await ctx->pool->run(std::move(resolve));
  if (!source) {
    // A path that leaves the share never becomes acceptable: retrying it would only repeat the
    // refusal at every replay.
    // Copied, not moved: once the text is known, GCC 12 at -O2 reports a move of it as out of
    // bounds.
    if (source.error() == kPathTraversalText || source.error() == kNotReadableText) {
      co_return permanent_error(source.error());
    }
    co_return share_link_error(std::move(source).error());
  }
  auto key = decode_share_link_key(request.encryption_key);
  if (!key) co_return std::move(key).error();

  std::optional<crypto::Key32> part_key;
  if (key->has_value()) {
    part_key.emplace();
    std::copy((*key)->begin(), (*key)->end(), part_key->begin());
  }
  if (request.is_folder) {
    fs::path folder = *source;
    auto uploading = upload_share_folder(std::move(ctx), std::move(request), std::move(folder),
                                         part_key, std::move(clock), std::move(reader));
    co_return co_await std::move(uploading);
  }
  // A single file is opened once, beneath the share and never through a link; everything after
  // (the checks against the task, the reads) uses that handle only.
  const bool multipart = request.multipart.has_value();
  // Legacy chunks go out as they are on disk: a keyed link must never see plaintext.
  if (!multipart && key->has_value()) co_return permanent_error(std::string(kLegacyKeyedText));
  auto open = [root = share_root, file = *source, reader] {
    return open_share_file(root, file, reader);
  };
  Result<platform::ConfinedFile> opened = co_await ctx->pool->run(std::move(open));
  if (!opened) {
    // The share's own refusals (outside it, or beyond its account's rights) stay refused; the
    // other failures to open are judged by their text.
    if (opened.error().code == Errc::kPermission) {
      co_return permanent_error(std::move(opened).error().message);
    }
    if (opened.error().code == Errc::kInvalidInput && multipart) {
      co_return permanent_error(std::move(opened).error().message);
    }
    co_return share_link_error(std::move(opened).error().message);
  }
  auto file = std::make_shared<platform::ConfinedFile>(std::move(*opened));
  if (multipart) {
    auto uploading = upload_single_file_multipart(std::move(ctx), std::move(request),
                                                  std::move(file), part_key, std::move(clock));
    co_return co_await std::move(uploading);
  }
  if (request.source_mtime_ms) {
    auto stat_job = [file] { return file->status(); };
    Result<platform::EntryInfo> info = co_await ctx->pool->run(std::move(stat_job));
    if (!info) {
      co_return share_link_error(fmt::format("Failed to open file: {}", info.error().message));
    }
    auto now_ms = source_mtime_ms(request.path, file_status_of(*info));
    if (!now_ms) co_return share_link_error(std::move(now_ms).error());
    if (*now_ms != *request.source_mtime_ms) {
      co_return share_link_error(fmt::format("source file changed before upload (mtime {} → {})",
                                             *request.source_mtime_ms, *now_ms));
    }
  }
  auto legacy =
      upload_legacy_chunks(std::move(ctx), std::move(request), std::move(file), std::move(clock));
  co_return co_await std::move(legacy);
}

}  // namespace tarnbeck::sharelink
