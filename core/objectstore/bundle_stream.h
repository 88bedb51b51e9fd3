// OVERVIEW: receive_streaming_bundle, the folder receive of a bundle whose entry sizes add up to
// its size: every chunk is written straight into the files it covers inside the staging
// directory "<dest>/.tb-<id>.tmp", whose sidecar ".tarnbeck.progress" records the chunks that
// arrived. Once all are in, the sender's checksum is checked over the staged files, the cloud is
// asked once more whether the commit may go ahead, and the staged files are moved into place.
//
// An interrupted receive keeps the staging directory and its sidecar, and the next receive of
// the same transfer fetches only the missing chunks. A terminal error removes the staging
// directory; nothing at the destination is touched before every file has been verified.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/expected.h"
#include "core/objectstore/frame_decryptor.h"
#include "core/objectstore/receive_context.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::objectstore {

struct StreamingBundleInputs {
  std::string transfer_id;
  std::filesystem::path destination_dir;  // the parent of the folder; entry paths are below it
  std::vector<transfer::BundleEntry> entries;
  std::uint64_t total_size = 0;  // equal to the sum of the entry sizes
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::optional<FrameDecryptParams> decryption;
  std::optional<std::string> manifest_checksum;
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
};

// Returns the number of files placed. Errors: the geometry texts of validate_r2_metadata, the
// entry path texts, the disk-space text, the staging texts of prepare_staged_bundle, the chunk
// texts of download_missing_chunks, the checksum wait's texts, "Shuttle integrity check failed:
// expected {}, got {}", the commit check's texts and those of finalize_staged_bundle.
boost::asio::awaitable<Expected<std::size_t, std::string>> receive_streaming_bundle(
    const R2ReceiveContext& ctx, StreamingBundleInputs in);

}  // namespace tarnbeck::objectstore
