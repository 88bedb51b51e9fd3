// OVERVIEW: the receiver's assembly of one file: its chunks, in order, go into a temporary
// sibling of the destination while a running BLAKE3 hash follows them; the file is then
// flushed, given its modification time and renamed into place. A receive checkpoint in the
// chunk index (saved after every 64 MiB or 2 s, always after a flush) lets an interrupted
// receive of the same manifest version go on after the last checkpointed chunk, once the
// temporary file is proven to hold exactly the checkpointed bytes.
//
// Every file operation works beneath the destination root through confined handles: a link on
// the way is refused, a link planted at the temporary name is removed and never written
// through. Runs on the caller's executor; file work is done inline as blocking calls.
//
// Log lines: info "[Shuttle] resuming pair=<p> peer=<e> v=<n> path=<p> chunk=<i> bytes=<n>";
// debug "[Shuttle] checkpoint pair=<p> path=<p> chunk=<i> bytes=<n>"; warn "[Shuttle] remove
// completed receive checkpoint failed: <error>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/chunk_index.h"
#include "core/sync/shuttle/fetched_chunk.h"

namespace tarnbeck::shuttle {

struct FileJob {
  std::string path;  // relative manifest path
  CasFile entry;
};

// Gives one chunk's verified body. Called once per chunk the file still needs; several calls
// may be in flight at once (up to the window).
using ChunkFetch = std::function<boost::asio::awaitable<Result<ChunkBody>>(std::string chunk_id)>;
// Progress of a file being written: bytes so far (none at the start).
using AssemblyProgress = std::function<void(const std::string& path, std::optional<std::uint64_t>)>;

struct AssemblyContext {
  std::filesystem::path root;
  ChunkIndex* index = nullptr;
  std::string pair_id;
  std::string peer_id;
  std::uint64_t version = 0;
  ChunkFetch fetch;
  std::size_t window = 1;
  AssemblyProgress progress;  // optional
  std::uint64_t checkpoint_bytes = 67'108'864;
  std::chrono::milliseconds checkpoint_interval{2000};
  // Where the file work (opening, writing, flushing, renaming, the checkpoint rows) runs; inline
  // without one.
  BlockingPool* pool = nullptr;
};

struct AssembledFile {
  std::string path;
  std::filesystem::path destination;
  std::uint64_t size = 0;
  std::uint64_t chunks_fetched = 0;  // taken from memory in this run
  std::uint64_t bytes_fetched = 0;
  std::uint64_t resumed_bytes = 0;
};

// True when the error's full text, lower-cased, holds "chunk hash mismatch", "decrypt chunk",
// "assembled file size/chunk mismatch", " 400", " 401", " 403" or " 404": the chunk's data or
// object is bad, so its file must start over.
bool is_chunk_data_error(const Error& error);

// Builds |job| under ctx.root. Errors carry "apply <path>" over the cause: "invalid manifest
// path ...", "create parent directory <dir>", "invalid destination file name for <path>", the
// index's "load/save Shuttle receive checkpoint", "resume tmp <tmp>", "create tmp <tmp>", the
// chunk's own error, "write chunk to <tmp>", "fsync checkpoint <tmp>", "assembled file
// size/chunk mismatch for <path>: <n> bytes, <i> of <n> chunks", "fsync tmp <tmp>", "rename
// <tmp> -> <destination>". On failure the temporary file is cut back to the last checkpoint
// (kept for a resume), or removed with its checkpoint when is_chunk_data_error holds or no
// checkpoint exists.
boost::asio::awaitable<Result<AssembledFile>> assemble_received_file(const AssemblyContext& ctx,
                                                                     FileJob job);

}  // namespace tarnbeck::shuttle
