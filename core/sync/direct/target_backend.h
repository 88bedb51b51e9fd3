// OVERVIEW: the peer-to-peer transfer backend through which a direct sync run sends a file larger
// than 64 MiB to the other endpoint: built from the file's transfer task (its target peer), with
// this machine's automatic transfer tuning; over the direct data channel when the run has one
// and the target carries an X25519 key, else over the node's streams alone.
//
// Synchronous; no I/O besides reading the machine's processor count and memory.
#pragma once

#include <memory>

#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/node/peer_transport.h"
#include "core/sync/serving/send_back.h"
#include "core/transfer/backends/p2p_backend.h"

namespace tarnbeck::sync {

// Errors: "Target peer has no peer_id", "Invalid peer ID: <why>".
Result<std::shared_ptr<transfer::P2pBackend>> peer_for_sync_transfer(
    std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task);

// The backend for |task| over the run's data channel |channel| (with the channel's tuning), for a
// target that carries an X25519 key. Errors: those of peer_for_sync_transfer.
Result<std::shared_ptr<transfer::P2pBackend>> require_target_peer_id(
    std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task,
    const SyncDataChannelContext& channel);

}  // namespace tarnbeck::sync
