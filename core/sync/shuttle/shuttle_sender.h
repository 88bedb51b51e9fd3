// OVERVIEW: one sender run of a shuttle pair: decide whether anything must be published, plan
// the source folder (reusing the last published manifest while it is fresh), read the changed
// files once, upload every chunk and micro-pack the store does not hold yet, publish the new
// manifest version and collect what it no longer references.
//
// The run is one coroutine. Planning, the one-pass chunker and every chunk-index call (another
// holder of the index file may keep the run waiting on its lock) run on the blocking pool; each
// chunk and micro-pack upload is a task of its own that reports back to the run, which alone
// touches the counters and the manifest. The first error ends the run: the upload tasks still
// running are aborted and awaited, the chunker is stopped and awaited, and the error returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/base/result.h"
#include "core/sync/shuttle/send_params.h"

namespace tarnbeck::shuttle {

struct ShuttleSendOutcome {
  std::string fingerprint;  // of the manifest that describes the source now
  std::uint64_t version = 0;
  std::uint64_t files = 0;     // manifest entries, files and directories
  std::uint64_t uploaded = 0;  // chunks uploaded, standalone or inside micro-packs
  std::uint64_t skipped = 0;   // chunks known to be stored already
  std::uint64_t bytes = 0;     // stored (unsealed) bytes of the uploaded chunks
  bool published = false;      // false: the manifest did not change since the last publish
};

// Errors: the index's; "manifest plan task panicked: <text>"; "plan manifest for source
// folder" and "validate source manifest" over their causes; the spool's; "micro-pack spool was
// not initialized"; "check uploaded chunk <12 chars>" over the index's; the presign's and the
// uploads'; "duplicate completed micro-pack <id>"; "micro-pack presign batcher panicked: <text>";
// "one-pass chunker task panicked: <text>"; the chunker's; the publish's.
// REQUIRES: params.api, object_http, index and pool set; called on the agent's runtime.
boost::asio::awaitable<Result<ShuttleSendOutcome>> run_shuttle_sender(
    const ShuttleSendParams& params, std::uint64_t version);

}  // namespace tarnbeck::shuttle
