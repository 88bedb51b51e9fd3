// OVERVIEW: DaemonApiState, the running agent's services as the local pipe sees them.
//
// The daemon builds one context during start-up, before start_pipe_server, and shares it
// (std::shared_ptr<const DaemonApiState>) with the pipe server; every pipe connection reads
// it. The members are set once and not changed afterwards; what changes while the agent runs
// sits behind its own lock or atomic inside a shared object. Every pointer member may be null
// where noted: the pipe then answers as a fresh agent without that service would.
//
//   auto ctx = std::make_shared<pipe::DaemonApiState>();
//   ctx->node = std::make_shared<p2p::TarnNode>(node);
//   ctx->cloud_standing = standing;  // the daemon's, swapped with the token
//   ...
//   auto server = pipe::start_pipe_server(executor, config.config_path, ctx);
//
// Thread-safety: the context is read from many coroutines at once; nothing in it may be
// modified after it was handed to the pipe server.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/endpoint/agent/pipe/cloud_standing.h"
#include "apps/endpoint/agent/pipe/open_transfer_marks.h"
#include "apps/endpoint/agent/pipe/transfer_tasks.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/peer.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/endpoint_keys.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "core/transfer/backends/data_channel_connector.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/sender/routine/data_channel_plug.h"

namespace tarnbeck::p2p {
class TarnNode;
}  // namespace tarnbeck::p2p

namespace tarnbeck::agent::pipe {

// What the pipe reads of the running daemon besides the members of the context: the pipe
// declares it, the daemon implements it (apps/endpoint/agent/daemon/local_services.cc), so the
// pipe needs nothing of the daemon's own types. Each read takes that piece's own lock and
// releases it before returning. The defaults stand for a service that is not running: the
// daemon overrides what it has.
class StatusSources {
 public:
  virtual ~StatusSources() = default;
  // The signaling connection's connected flag.
  virtual boost::asio::awaitable<bool> signaling_connected();
  // The heartbeat's connectivity as the status shows it at |now|, read under its lock; none
  // when no heartbeat runs.
  virtual boost::asio::awaitable<std::optional<web::ConnectivityStatus>> connectivity(
      SteadyTime now);
  // The web-UI updater's announced update ("build", "sha256", "size", "commitDate") and its
  // download status ("build", "downloaded", "total", "failed" only when true, "error").
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> ui_update_available();
  virtual boost::asio::awaitable<std::optional<updater::UiDownloadProgress>> ui_download();
  // Live sync runs before completion, after the registry's lease-expiry pass.
  virtual boost::asio::awaitable<std::uint64_t> count_active_sync_runs();
  // The latest UDP buffer sizing of the process; none until a data-channel UDP socket was
  // sized.
  virtual std::optional<datachannel::UdpBufferOptimizationStatus> udp_buffer_status();
};

// The key-pinning side of the cloud task handler: the request verifier and its two flags.
class EpkControl {
 public:
  virtual ~EpkControl() = default;
  // Installs the verifier for |org_public_key| (base64), or removes it when none.
  virtual boost::asio::awaitable<void> update_epk_verifier(
      std::optional<std::string> org_public_key) = 0;
  virtual boost::asio::awaitable<void> log_epk_pending_accept(bool pending) = 0;
  virtual boost::asio::awaitable<void> log_epk_removal_pending(bool pending) = 0;
  // The handler's removal-pending flag (the cloud removed the key, the device still holds it).
  virtual boost::asio::awaitable<bool> epk_removal_pending();
};

// Opens a peer-to-peer link to another endpoint of the account (the signaling-coordinated
// connect of the NAT coordinator). Success once the node has an open connection to |peer|;
// otherwise an Error whose message is the reason text ("direct QUIC peer connection timed
// out", ...).
class PeerConnector {
 public:
  virtual ~PeerConnector() = default;
  virtual boost::asio::awaitable<Result<void>> connect_peer(cloud::Endpoint target,
                                                            p2p::PeerId peer,
                                                            std::vector<p2p::Multiaddr> addrs,
                                                            std::chrono::milliseconds limit) = 0;
};

// The daemon's update-hint text; read as a copy under |mu|, never held across an await.
struct UpdateHint {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};

// Why the web interface is not being served (its port held by another program, say); none
// while it serves.
struct WebInterfaceProblem {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};

// The nonce last handed out over the pipe for the desktop window, which the web server's status
// answers name until the next one replaces it.
struct WebWindowNonce {
  std::mutex mu;
  std::optional<std::string> nonce;  // guarded by mu
};

struct DaemonApiState {
  // --- identity and configuration ---
  std::string api_url;                        // cloud API base URL
  std::filesystem::path config_path;          // config.toml; changes go through its lock
  std::filesystem::path ui_dir;               // installed web interface (".build" marker)
  std::filesystem::path pending_update_path;  // pending-update.json; update-notice.json beside it
  std::filesystem::path update_slots_dir;     // update-state.json; empty: no slot root known
  SteadyTime started_at = std::chrono::steady_clock::now();  // uptime base

  // --- services ---
  std::shared_ptr<p2p::TarnNode> node;  // required for browse, checksum, remove, transfers
  // The API client with the token in force and the endpoint id: read them through this at the
  // start of each request, one copy for the request (the daemon swaps them with the token).
  std::shared_ptr<CloudStanding> cloud_standing = std::make_shared<CloudStanding>();
  std::shared_ptr<PeerConnector> peer_connector;  // null: dial the peer's known addresses
  std::shared_ptr<EpkControl> epk;                // null: key-pinning changes are saved only
  std::shared_ptr<StatusSources> status_sources;  // null: StatusSources defaults
  // File work of the handlers (listings, checksums, removals, sizing a source). Required.
  std::shared_ptr<BlockingPool> blocking_pool = std::make_shared<BlockingPool>(2, 64);
  // The endpoint's device signing key; the agent always sets it (signed transfer initiation).
  std::shared_ptr<const crypto::Ed25519SigningKey> signing_key;
  // The agent's transfer tuning: automatic values, then configuration, then environment.
  std::optional<config::TransferTuning> transfer_tuning;
  // The direct data channel of peer-to-peer sends: the backend's context and the launcher of
  // the channel's writers. Null: sends run over the transfer protocol alone.
  std::shared_ptr<transfer::DataChannelConnector> data_channel_connector;
  std::shared_ptr<transfer::DataChannelLauncher> data_channel_launcher;

  // --- progress ---
  // Sends progress to the cloud over the signaling connection; null: no cloud progress.
  std::shared_ptr<transfer::ProgressReporter> progress_reporter;
  // The agent's in-process progress state (latest record per transfer id). Required.
  std::shared_ptr<transfer::SharedProgress> shared_progress =
      std::make_shared<transfer::SharedProgress>();
  // Send tasks started over the pipe; the daemon drains them at shutdown.
  std::shared_ptr<TransferTasks> transfer_tasks = std::make_shared<TransferTasks>();
  // Marks of pipe sends whose cloud record is open, with those an earlier run left behind.
  // Null: sends leave no marks and the transfer monitor closes no records.
  std::shared_ptr<OpenTransferMarks> open_transfers;
  // Told, after a reconcile pass that read the cloud's active-transfer list whole, the ids of
  // the active transfers of this endpoint. Null: nobody is told.
  std::function<void(std::set<std::string, std::less<>>)> active_transfers_listed;

  // --- daemon state read by the status ---
  std::shared_ptr<std::atomic<std::uint64_t>> running_transfer_count =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> draining_for_update =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<UpdateHint> update_hint_state = std::make_shared<UpdateHint>();
  std::shared_ptr<WebInterfaceProblem> web_interface_problem =
      std::make_shared<WebInterfaceProblem>();
  std::shared_ptr<WebWindowNonce> web_window_nonce = std::make_shared<WebWindowNonce>();

  // --- notifications to the daemon (one permit each) ---
  std::shared_ptr<Notify> shutdown_signal = std::make_shared<Notify>();      // request shutdown
  std::shared_ptr<Notify> logout_signal = std::make_shared<Notify>();        // epk_decline
  std::shared_ptr<Notify> key_pinning_changed = std::make_shared<Notify>();  // epk accept/reset

  // The cloud web application's download page, quoted to clients too old for this agent.
  std::string download_page_url;

  // An agent that is not paired yet (the first-pairing setup server runs instead of the
  // daemon): the pipe answers ping, get_status, web_nonce and shutdown, and every other request
  // with an error, for none of the daemon's services runs.
  bool unpaired = false;
};

}  // namespace tarnbeck::agent::pipe
