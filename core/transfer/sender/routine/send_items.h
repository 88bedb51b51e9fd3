// OVERVIEW: send_items, the one routine that sends a file or a bundle of files to one
// destination through a TransferBackend, from the first request to the verified completion.
//
// Phases, in order: totals and the multi-item decision; the bundle manifest (two or more items,
// a folder, or a backend with a sealing key); the chunk and in-flight plans; the backend's copy
// of the task; the started event and the "pending" report; the sender hash cache (only with a
// confirmed-bytes counter). Then exactly one of:
//   fast path      one item, one chunk, at most 4 MiB (not sealed and non-empty): send_single
//   empty bundle   a bundle of 0 bytes: manifest upload, then send_single with no content
//   full send      initiate, negotiated chunk plan, resume checks, early manifest, "connecting",
//                  then one mode: sealed streaming (backend sealing key), direct data channel
//                  (with direct packing for bundles of small files), streaming bulk (one bulk
//                  stream, optional zstd per chunk), or per-chunk dispatch with retries
// Every long mode ends with the completion sequence: content checksum, final manifest,
// complete(), the completed report.
//
// Reading, hashing, compression and sending run in parallel stages joined by bounded queues
// (the in-flight plan bounds what is held in memory), so a slow receiver slows the reading.
//
// Result: success, or an error whose message is the failure text (a backend's own text passes
// through unchanged). The routine reports no failed status itself; that is the caller's job.
// A send that fails because its source changed while it was read (is_source_change) after the
// receiver took its Initiate first tells the receiver (TransferBackend::cancel, reason
// kSourceChangedReason): what it holds of the transfer could never be finished or resumed.
// Cancellation: the caller may abandon the coroutine at any await; every task the send started
// is then aborted, and reader threads end through their queues.
// Runs on the caller's executor; log lines begin with "[SendItems]".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/transfer/backends/transfer_backend.h"
#include "core/transfer/sender/routine/send_types.h"

namespace tarnbeck::transfer {

inline constexpr std::uint64_t kFastPathLimit = 4'194'304;
inline constexpr char kBundleSuffix[] = ".tarnbeck-bundle";
// What a send whose source changed while it was read tells the receiver.
inline constexpr std::string_view kSourceChangedReason = "source changed during transfer";

boost::asio::awaitable<Result<void>> send_items(std::vector<SendItem> items,
                                                cloud::TransferTask task,
                                                std::shared_ptr<TransferBackend> backend,
                                                SendOptions options = {});

// The descriptor handed to the backend for |task| (exposed for tests): role-independent fields
// copied, file name "<first component of the first item>.tarnbeck-bundle" for multi, sizes and
// plan as given, mtime and source path only for a single item.
TransferDescriptor build_descriptor(const std::vector<SendItem>& items,
                                    const cloud::TransferTask& task, bool multi,
                                    std::uint64_t total_size, std::uint32_t chunk_size,
                                    std::uint32_t total_chunks,
                                    const std::optional<std::string>& manifest);

// Whether |error| says that a source file changed (size, content or modification time) while
// the send read it.
bool is_source_change(const Error& error);

// "1.234567s", "250.5ms", "12µs", "7ns": a duration with its unit and a decimal fraction.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace tarnbeck::transfer
