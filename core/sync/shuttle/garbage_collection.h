// OVERVIEW: best-effort garbage collection after a publish: the pair's chunk and micro-pack
// objects that the index lists as uploaded but the new manifest no longer references are
// deleted through the cloud (batches of at most 2,000 ids, chunks before packs) and then
// forgotten in the index, each batch only after the cloud accepted it. Every failure is logged
// and ends the collection, never the run. Runs with a payload prefix collect nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/chunk_upload.h"

namespace tarnbeck::shuttle {

inline constexpr std::size_t kGcBatch = 2000;

// Returns the number of chunks collected.
boost::asio::awaitable<std::uint64_t> collect_garbage(const CasManifest& manifest,
                                                      const UploadContext& ctx,
                                                      std::string endpoint_id);

}  // namespace tarnbeck::shuttle
