#include "apps/endpoint/agent/daemon/cloud_transfers.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "apps/endpoint/agent/daemon/nat_peer_link.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/nat/nat_coordinator.h"
#include "core/node/peer_transport.h"
#include "core/objectstore/file_receive.h"
#include "core/objectstore/folder_receive.h"
#include "core/objectstore/receive_context.h"
#include "core/tasks/peer_wait.h"
#include "core/tasks/pending_transfer_journal.h"
#include "core/tasks/pending_transfer_task.h"
#include "core/tasks/sealing_key_journal.h"
#include "core/tasks/send_item_list.h"
#include "core/tasks/task_auth.h"
#include "core/tasks/transfer_report.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/sender/routine/chunk_compression.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::daemon";

std::string transport_of(const cloud::TransferTask& task) {
  return task.transfer_method.value_or("p2p");
}

// The destination of an object-store receipt: destPath without its leading and trailing
// slashes and backslashes, then the file name, resolved inside the share.
Result<fs::path> resolve_receive_destination(const fs::path& share, std::string_view dest_path,
                                             const std::string& file_name) {
  while (!dest_path.empty() && (dest_path.front() == '/' || dest_path.front() == '\\')) {
    dest_path.remove_prefix(1);
  }
  while (!dest_path.empty() && (dest_path.back() == '/' || dest_path.back() == '\\')) {
    dest_path.remove_suffix(1);
  }
  const std::string rel = dest_path.empty() ? file_name : std::string(dest_path) + "/" + file_name;
  return transfer::resolve_share_path(share, rel);
}

// The registered share |id| is still its folder (p2p::still_its_folder, which walks the file
// system, so on |pool|); success when it is not registered (the callers have looked it up
// already).
asio::awaitable<Result<void>> share_still_its_folder(p2p::TarnNode node, std::string id,
                                                     std::shared_ptr<BlockingPool> pool) {
  const std::vector<p2p::LocalShare> shares = co_await node.registered_shares();
  for (const p2p::LocalShare& share : shares) {
    if (share.id != id) continue;
    auto check = [share] { return p2p::still_its_folder(share); };
    co_return co_await run_blocking_result(*pool, std::move(check),
                                           "share folder check task failed");
  }
  co_return ok();
}

// The reader of the registered share |id| (p2p::reader_of); null when it has none or is not
// registered.
asio::awaitable<tasks::Reader> share_reader(p2p::TarnNode node, std::string id) {
  const std::vector<p2p::LocalShare> shares = co_await node.registered_shares();
  for (const p2p::LocalShare& share : shares) {
    if (share.id == id) co_return p2p::reader_of(share);
  }
  co_return nullptr;
}

asio::awaitable<void> peer_connect_wait(DaemonClock clock, std::chrono::seconds d, std::string peer,
                                        std::shared_ptr<Channel<std::string>> out) {
  co_await clock.wait(d);
  auto [ec] = co_await out->async_send(std::move(peer), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> run_receive(objectstore::R2ReceiveContext ctx,
                                  objectstore::FileReceiveInputs file, bool folder) {
  if (folder) {
    objectstore::FolderReceiveInputs in;
    in.transfer_id = std::move(file.transfer_id);
    in.destination = std::move(file.destination);
    in.chunk_size = file.chunk_size;
    in.progress = std::move(file.progress);
    in.on_finished = std::move(file.on_finished);
    (void)co_await objectstore::r2_receive_folder(ctx, std::move(in));
  } else {
    (void)co_await objectstore::r2_receive_file(ctx, std::move(file));
  }
}

asio::awaitable<void> sleep_scaled(DaemonClock clock, std::chrono::seconds d) {
  co_await clock.wait(d);
}

// Every 5 s of daemon time a tick; one the loop has not taken yet makes the next one drop, so
// a late tick is delayed, never repeated.
asio::awaitable<void> tick_every(DaemonClock clock, std::chrono::seconds period,
                                 std::shared_ptr<Channel<std::string>> out) {
  for (;;) {
    co_await clock.wait(period);
    if (!out->is_open()) co_return;
    std::string tick;
    (void)out->try_send(std::move(tick));
  }
}

}  // namespace

CloudTransfers::CloudTransfers(CloudTransferParts parts) : parts_(std::move(parts)) {
  if (!parts_.active_transfer_handles) {
    parts_.active_transfer_handles = std::make_shared<tasks::ActiveTransfers>();
  }
}

bool CloudTransfers::held(const std::string& transfer_id) const {
  for (const auto& [peer, list] : pending_by_peer_) {
    for (const auto& w : list) {
      if (w.task.transfer_id == transfer_id) return true;
    }
  }
  return tasks::transfer_is_active(*parts_.active_transfer_handles, transfer_id);
}

void CloudTransfers::mark_released(const std::string& transfer_id) {
  auto it = active_transfer_ids_.find(transfer_id);
  if (it != active_transfer_ids_.end() && !held(transfer_id)) {
    it->second = std::chrono::steady_clock::now();
  }
}

bool CloudTransfers::recently_dispatched(const std::string& transfer_id) {
  {
    // Sends and receipts that ended since the last look: their hold runs from their end.
    std::lock_guard lock(parts_.active_transfer_handles->mu);
    for (const auto& [id, at] : parts_.active_transfer_handles->ended) {
      auto it = active_transfer_ids_.find(id);
      if (it != active_transfer_ids_.end()) it->second = std::max(it->second, at);
    }
    parts_.active_transfer_handles->ended.clear();
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(active_transfer_ids_, [&](const auto& e) {
    return now - e.second >= parts_.clock.real(kDispatchLinger) && !held(e.first);
  });
  return active_transfer_ids_.contains(transfer_id);
}

bool CloudTransfers::claim_transfer_dispatch(const std::string& transfer_id,
                                             std::string_view source, std::string_view verb) {
  bool queued = false;
  for (const auto& [peer, list] : pending_by_peer_) {
    for (const auto& w : list) queued = queued || w.task.transfer_id == transfer_id;
  }
  if (queued || recently_dispatched(transfer_id) ||
      tasks::transfer_is_active(*parts_.active_transfer_handles, transfer_id)) {
    EP_LOG_DEBUG(kLog, "[{}] Skipping already-active transfer: {}", source, transfer_id);
    return false;
  }
  if (parts_.draining_for_update && parts_.draining_for_update->load()) {
    EP_LOG_INFO(kLog, "[{}] Draining for update - {} transfer {}", source, verb, transfer_id);
    return false;
  }
  active_transfer_ids_[transfer_id] = std::chrono::steady_clock::now();
  return true;
}

asio::awaitable<void> CloudTransfers::on_task(cloud::TransferTask task, std::string_view source) {
  if (!claim_transfer_dispatch(task.transfer_id, source, "rejecting")) co_return;
  const std::string id = task.transfer_id;
  co_await handle_transfer_task(std::move(task));
  mark_released(id);
}

asio::awaitable<void> CloudTransfers::on_pending_transfer(cloud::PendingTransfer pending) {
  if (!claim_transfer_dispatch(pending.id, "Heartbeat", "deferring")) co_return;
  cloud::TransferTask task =
      tasks::pending_transfer_to_task(std::move(pending), parts_.endpoint_id);
  // The role as dispatched: one the cloud left out follows from which side this endpoint is.
  EP_LOG_INFO(kLog, "[Heartbeat] Dispatching pending transfer: {} ({}, method={}, role={})",
              task.transfer_id, task.file_name, task.transfer_method.value_or(""), task.role);
  const std::string id = task.transfer_id;
  co_await handle_transfer_task(std::move(task));
  mark_released(id);
}

asio::awaitable<void> CloudTransfers::fail(const cloud::TransferTask& task, std::string error,
                                           std::string phase, std::string side,
                                           std::string transport) {
  co_await tasks::report_transfer_status(parts_.api, task.transfer_id, std::nullopt, std::nullopt,
                                         std::move(error), std::move(phase), std::move(side),
                                         std::move(transport));
}

asio::awaitable<void> CloudTransfers::handle_transfer_task(cloud::TransferTask task) {
  const std::string id = task.transfer_id;
  if (auto reason = co_await tasks::check_epk_gate(parts_.gate)) {
    EP_LOG_WARN(kLog, "[Agent] Refusing transfer {} (role={}): {}", id, task.role, *reason);
    std::string error = tasks::coded_refusal_message(*reason);
    std::string transport = transport_of(task);
    co_await fail(task, std::move(error), "endpoint_lock_gate", task.role, std::move(transport));
    co_return;
  }
  if (auto refusal =
          co_await tasks::transfer_task_auth_refusal(parts_.gate, task, parts_.endpoint_id)) {
    std::string transport = transport_of(task);
    co_await fail(task, *refusal, "endpoint_lock_task_auth", task.role, std::move(transport));
    co_return;
  }
  if (!task.is_sender()) {
    if (task.uses_object_store()) {
      co_await start_receive(std::move(task));
    } else {
      EP_LOG_INFO(kLog, "Waiting for incoming transfer {} from {}", id,
                  task.source_peer.endpoint_name);
    }
    co_return;
  }
  std::string share_id = task.source_share_id;
  std::optional<std::string> root = co_await parts_.node.share_path(std::move(share_id));
  if (!root) {
    EP_LOG_ERROR(kLog, "Source Share not found: {}", task.source_share_id);
    co_await fail(task, "Source Share not found", "resolve_source_share", "sender",
                  task.uses_object_store() ? "r2" : "p2p");
    co_return;
  }
  std::string checked_id = task.source_share_id;
  if (Result<void> same =
          co_await share_still_its_folder(parts_.node, std::move(checked_id), parts_.pool);
      !same) {
    std::string error = same.error().message;
    EP_LOG_ERROR(kLog, "{}", error);
    co_await fail(task, std::move(error), "resolve_source_share", "sender",
                  task.uses_object_store() ? "r2" : "p2p");
    co_return;
  }
  if (task.uses_object_store()) {
    fs::path share_root(*root);
    co_await start_object_store_send(std::move(task), std::move(share_root));
    co_return;
  }
  if (!task.target_peer.peer_id) {
    EP_LOG_ERROR(kLog, "Target peer has no peer_id for transfer {}", id);
    co_await fail(task, "Target peer has no peer_id", "resolve_target_peer", "sender", "p2p");
    co_return;
  }
  auto peer = p2p::PeerId::parse(*task.target_peer.peer_id);
  if (!peer) {
    EP_LOG_ERROR(kLog, "Invalid peer ID '{}': {}", *task.target_peer.peer_id, peer.error().message);
    std::string error = "Invalid peer ID: " + peer.error().message;
    co_await fail(task, std::move(error), "parse_target_peer", "sender", "p2p");
    co_return;
  }
  auto journal = [dir = parts_.config_dir, task] {
    tasks::write_pending_transfer_journal(dir, task);
  };
  co_await parts_.pool->run(std::move(journal));

  p2p::PeerId target = *peer;
  if (co_await parts_.node.is_connected(std::move(target))) {
    EP_LOG_INFO(kLog, "[P2P] Peer {} already connected, dispatching transfer {}", peer->to_base58(),
                id);
    fs::path share_root(*root);
    co_await send_transfer_attempt(std::move(task), std::move(share_root));
    co_return;
  }
  const std::string peer_text = peer->to_base58();
  EP_LOG_INFO(kLog, "[P2P] Connecting to peer {} for transfer {} via signaling", peer_text, id);
  // The coordinator dials the addresses the cloud knows for the target and starts a NAT
  // session; the queue waits for the link.
  std::vector<p2p::Multiaddr> addrs;
  for (const auto& text : task.target_peer.multiaddrs) {
    if (auto a = p2p::Multiaddr::parse(text)) addrs.push_back(std::move(*a));
  }
  std::string target_endpoint = task.target_peer.endpoint_id;
  auto started =
      co_await parts_.nat->ensure_nat_session(std::move(target_endpoint), *peer, std::move(addrs));
  if (!started) {
    const nat::NatFailure& failure = started.error();
    const std::string error = fmt::format("Direct Tunnel connection could not start ({})",
                                          nat::nat_failure_code_text(failure.code));
    EP_LOG_ERROR(kLog, "[P2P] {} for transfer {}: {}", error, id, failure.to_text());
    std::string phase(nat::nat_failure_stage_text(failure.stage));
    co_await fail(task, error, std::move(phase), "sender", "p2p");
    auto remove = [dir = parts_.config_dir, id] {
      tasks::remove_pending_transfer_journal(dir, id);
    };
    co_await parts_.pool->run(std::move(remove));
    co_return;
  }
  auto& list = pending_by_peer_[peer_text];
  if (list.empty() && !peer_connect_timeouts_.contains(peer_text)) {
    peer_connect_timeouts_[peer_text] = spawn_task(
        parts_.ex, peer_connect_wait(parts_.clock, kPeerWait, peer_text, expiries_), "peer wait");
    peer_connect_timeouts_[peer_text].set_abort_on_drop(true);
  }
  list.push_back(PendingPeerTransfer{std::move(task), fs::path(*root)});
  update_retry_tick();
  EP_LOG_INFO(kLog, "[P2P] Transfer {} enqueued, waiting for PeerConnected({})", id, peer_text);
}

tasks::CloudSendContext CloudTransfers::send_context(bool peer_to_peer) const {
  // Every member is named, so none is left out unnoticed; the rest are filled in below.
  tasks::CloudSendContext ctx{.client = parts_.api,
                              .config_dir = parts_.config_dir,
                              .active = parts_.active_transfer_handles,
                              .progress = nullptr,
                              .shared_progress = nullptr,
                              .data_channel_launcher = nullptr,
                              .pool = nullptr,
                              .peers = nullptr,
                              .sleep = {}};
  std::shared_ptr<transfer::ProgressSink> sink = parts_.shared_progress;
  if (parts_.reporter) {
    auto primary = tasks::new_sender_progress(parts_.reporter);
    sink = std::make_shared<transfer::TeeProgress>(primary, parts_.shared_progress);
  }
  ctx.progress = sink;
  ctx.shared_progress = parts_.shared_progress;
  if (peer_to_peer) {
    ctx.data_channel_launcher = parts_.launcher;
    if (parts_.nat) {
      PeerAddressLookup lookup = [api = parts_.api](std::string endpoint_id) {
        return listed_peer_addresses(api, std::move(endpoint_id));
      };
      ctx.peers = std::make_shared<NatPeerLink>(parts_.node, parts_.nat, std::move(lookup));
    }
  }
  ctx.pool = parts_.pool;
  ctx.sleep = [clock = parts_.clock](std::chrono::seconds d) { return sleep_scaled(clock, d); };
  return ctx;
}

asio::awaitable<void> CloudTransfers::send_transfer_attempt(cloud::TransferTask task,
                                                            fs::path share_root) {
  auto transport = std::make_shared<p2p::P2pTransport>(parts_.node);
  auto backend = transfer::P2pBackend::from_task_with_tuning(transport, task, parts_.tuning);
  if (!backend) {
    EP_LOG_ERROR(kLog, "P2pBackend::from_task_with_tuning: {}", backend.error().message);
    co_return;
  }
  (*backend)->set_payload_compressor(&transfer::compress_chunk);
  (*backend)->set_data_channel_connector(parts_.connector);
  tasks::CloudSendContext ctx = send_context(true);
  std::string share_id = task.source_share_id;
  ctx.reader = co_await share_reader(parts_.node, std::move(share_id));
  (void)tasks::send_items_with_retries(parts_.ex, *backend, std::move(task), std::move(share_root),
                                       std::move(ctx));
}

asio::awaitable<void> CloudTransfers::start_object_store_send(cloud::TransferTask task,
                                                              fs::path share_root) {
  std::string share_id = task.source_share_id;
  tasks::Reader reader = co_await share_reader(parts_.node, std::move(share_id));
  std::shared_ptr<transfer::R2Backend> backend;
  if (!tasks::r2_sender_sealing_enabled(config::process_env())) {
    backend = transfer::R2Backend::create(parts_.api);
  } else {
    auto planner = transfer::R2Backend::create(parts_.api);
    auto build = [task, share_root, planner, reader] {
      return tasks::build_r2_resume_context(task, share_root, *planner, config::process_env(),
                                            reader);
    };
    tasks::R2ResumeContext context = co_await parts_.pool->run(std::move(build));
    backend = co_await tasks::prepare_r2_sealing_key(task, std::move(context), parts_.api,
                                                     parts_.config_dir, parts_.pool);
    if (!backend) {
      EP_LOG_ERROR(kLog,
                   "[R2] Refusing to send unencrypted for transfer {}: receiver has no encryption "
                   "key. Re-pair the target endpoint.",
                   task.transfer_id);
      co_await fail(task,
                    "Refusing to send unencrypted — receiver has no encryption key; re-pair the "
                    "target endpoint",
                    "build_r2_encryption", "sender", "r2");
      co_return;
    }
    EP_LOG_INFO(kLog, "[R2] Streaming + E2E enabled for transfer {}", task.transfer_id);
  }
  tasks::CloudSendContext ctx = send_context(false);
  ctx.reader = std::move(reader);
  (void)tasks::send_items_with_retries(parts_.ex, backend, std::move(task), std::move(share_root),
                                       std::move(ctx));
}

asio::awaitable<void> CloudTransfers::start_receive(cloud::TransferTask task) {
  const std::string id = task.transfer_id;
  std::string share_id = task.dest_share_id;
  std::optional<std::string> root = co_await parts_.node.share_path(std::move(share_id));
  if (!root) {
    EP_LOG_ERROR(kLog, "Dest Share not found: {}", task.dest_share_id);
    co_await fail(task, "Dest Share not found", "resolve_dest_share", "receiver", "r2");
    co_return;
  }
  std::string checked_id = task.dest_share_id;
  if (Result<void> same =
          co_await share_still_its_folder(parts_.node, std::move(checked_id), parts_.pool);
      !same) {
    std::string error = same.error().message;
    EP_LOG_ERROR(kLog, "{}", error);
    co_await fail(task, std::move(error), "resolve_dest_share", "receiver", "r2");
    co_return;
  }
  EP_LOG_INFO(kLog, "[R2] Starting active download for transfer {} from {}", id,
              task.source_peer.endpoint_name);
  const bool claim = task.receive_claim_required.value_or(false);
  auto ctx = objectstore::new_r2_receive_context(parts_.api, parts_.x25519_secret, claim);
  if (!ctx) {
    EP_LOG_ERROR(kLog, "[R2] Transfer {} cannot start: {}", id, ctx.error());
    co_return;
  }
  // The destination's canonical form is found on disk: on the pool.
  auto resolve = [share = fs::path(*root), dest_path = task.dest_path, file_name = task.file_name] {
    return resolve_receive_destination(share, dest_path, file_name);
  };
  Result<fs::path> destination = co_await run_blocking_result(*parts_.pool, std::move(resolve),
                                                              "destination check task failed");
  if (!destination) {
    EP_LOG_ERROR(kLog, "[R2] Rejected unsafe destination for transfer {}: {}", id,
                 destination.error().message);
    co_await fail(task, "Invalid destination path", "validate_destination", "receiver", "r2");
    co_return;
  }
  objectstore::FileReceiveInputs in;
  in.transfer_id = id;
  in.destination = *destination;
  in.file_name = task.file_name;
  in.file_size = task.file_size;
  in.chunk_size = task.chunk_size;
  in.total_chunks = task.total_chunks;
  std::shared_ptr<transfer::ProgressSink> sink = parts_.shared_progress;
  if (parts_.reporter) {
    auto primary = tasks::new_throttled_progress(parts_.reporter, "receiver");
    sink = std::make_shared<transfer::TeeProgress>(primary, parts_.shared_progress);
  }
  in.progress = sink;
  in.on_finished = [active = parts_.active_transfer_handles, id] {
    (void)tasks::take_active_transfer(*active, id);
  };
  auto run = run_receive(std::move(*ctx), std::move(in), task.is_folder);
  if (!tasks::start_active_transfer(parts_.ex, *parts_.active_transfer_handles, id, std::move(run),
                                    "r2 receive")) {
    EP_LOG_DEBUG(kLog, "[Signaling] Skipping already-active transfer: {}", id);
  }
}

asio::awaitable<void> CloudTransfers::dispatch_queue(std::vector<PendingPeerTransfer> queue) {
  for (auto& w : queue) {
    const std::string id = w.task.transfer_id;
    co_await send_transfer_attempt(std::move(w.task), std::move(w.share_root));
    mark_released(id);
  }
}

void CloudTransfers::update_retry_tick() {
  if (pending_by_peer_.empty()) {
    if (nat_retry_tick_) nat_retry_tick_->abort();
    nat_retry_tick_.reset();
    nat_retry_state_.clear();
    return;
  }
  if (nat_retry_tick_ || !parts_.nat) return;
  nat_retry_tick_ = spawn_task(parts_.ex, tick_every(parts_.clock, kNatRetryTick, retry_ticks_),
                               "nat retry tick");
  nat_retry_tick_->set_abort_on_drop(true);
}

asio::awaitable<void> CloudTransfers::on_nat_retry_tick() {
  std::erase_if(nat_retry_state_,
                [&](const auto& e) { return !pending_by_peer_.contains(e.first); });
  if (pending_by_peer_.empty() || !parts_.nat) {
    update_retry_tick();
    co_return;
  }
  const DaemonClock::time_point now = parts_.clock.now();
  std::vector<std::pair<std::string, std::size_t>> peers;
  for (const auto& [peer, list] : pending_by_peer_) peers.emplace_back(peer, list.size());
  for (const auto& [peer, count] : peers) {
    auto id = p2p::PeerId::parse(peer);
    if (!id) continue;
    p2p::PeerId check = *id;
    if (co_await parts_.node.is_connected(std::move(check))) {
      nat_retry_state_.erase(peer);  // the peer-connected event dispatches its queue
      continue;
    }
    NatRetryState& state = nat_retry_state_[peer];
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - state.last_attempt);
    if (!tasks::nat_retry_due(state.attempts, since)) continue;
    if (state.attempts < std::numeric_limits<std::uint32_t>::max()) ++state.attempts;
    state.last_attempt = now;
    EP_LOG_INFO(kLog, "[P2P] Retrying shared NAT session for peer {} — pending {} transfer(s)",
                peer, count);
    co_await parts_.nat->retry_nat_session(std::move(*id));
  }
}

void CloudTransfers::withdraw_wait(const std::string& peer) {
  auto it = peer_connect_timeouts_.find(peer);
  if (it == peer_connect_timeouts_.end()) return;
  it->second.abort();
  peer_connect_timeouts_.erase(it);
}

asio::awaitable<void> CloudTransfers::on_peer_connected(p2p::PeerId peer) {
  const std::string text = peer.to_base58();
  auto it = pending_by_peer_.find(text);
  if (it == pending_by_peer_.end()) co_return;
  std::vector<PendingPeerTransfer> queue = std::move(it->second);
  pending_by_peer_.erase(it);
  withdraw_wait(text);
  update_retry_tick();
  EP_LOG_INFO(kLog, "[P2P] Dispatching {} pending transfer(s) for peer {}", queue.size(), text);
  co_await dispatch_queue(std::move(queue));
}

asio::awaitable<void> CloudTransfers::on_peer_wait_expired(std::string peer) {
  peer_connect_timeouts_.erase(peer);
  auto it = pending_by_peer_.find(peer);
  if (it == pending_by_peer_.end()) co_return;
  std::vector<PendingPeerTransfer> queue = std::move(it->second);
  pending_by_peer_.erase(it);
  update_retry_tick();
  if (auto id = p2p::PeerId::parse(peer)) {
    if (co_await parts_.node.is_connected(std::move(*id))) {
      EP_LOG_INFO(kLog, "[P2P] Peer {} connected before timeout, dispatching {} transfer(s)", peer,
                  queue.size());
      co_await dispatch_queue(std::move(queue));
      co_return;
    }
  }
  std::optional<tasks::NatFailureNames> recorded;
  if (auto id = p2p::PeerId::parse(peer)) {
    if (auto last = parts_.nat->failure_for_expired_wait(*id)) {
      recorded = tasks::NatFailureNames{std::string(nat::nat_failure_stage_text(last->stage)),
                                        std::string(nat::nat_failure_code_text(last->code))};
    }
  }
  const tasks::PeerTimeoutFailure failure = tasks::peer_timeout_failure(recorded);
  for (auto& w : queue) {
    const std::string id = w.task.transfer_id;
    EP_LOG_ERROR(kLog, "[P2P] Connection to peer {} timed out for transfer {}", peer, id);
    bool settled = false;
    if (tasks::reports_tunnel_unreachable(w.task.requested_via, failure.code)) {
      auto answer =
          co_await cloud::report_tunnel_unreachable(parts_.api, id, failure.code, failure.stage);
      if (!answer) {
        EP_LOG_WARN(kLog, "[P2P] tunnel-unreachable report failed for {}: {} — failing transfer",
                    id, cloud::describe_api_error(answer.error()));
      } else if (tasks::tunnel_switched(*answer)) {
        EP_LOG_INFO(kLog, "[P2P] Transfer {} switched to shuttle by cloud after {}", id,
                    failure.code);
        settled = true;
      }
    }
    if (!settled) co_await fail(w.task, failure.message, failure.stage, "sender", "p2p");
    auto remove = [dir = parts_.config_dir, id] {
      tasks::remove_pending_transfer_journal(dir, id);
    };
    co_await parts_.pool->run(std::move(remove));
    mark_released(id);
  }
}

asio::awaitable<void> CloudTransfers::handle_transfer_cancel(std::string transfer_id) {
  EP_LOG_INFO(kLog, "[Daemon] Received transfer cancel: {}", transfer_id);
  if (auto handle = tasks::take_active_transfer(*parts_.active_transfer_handles, transfer_id)) {
    handle->abort();
    // The clean-up below runs once the task has ended, so nothing it still writes outlives it.
    (void)co_await handle->join();
    EP_LOG_INFO(kLog, "[Daemon] Aborted transfer task: {}", transfer_id);
  }
  for (auto it = pending_by_peer_.begin(); it != pending_by_peer_.end();) {
    std::erase_if(it->second,
                  [&](const PendingPeerTransfer& w) { return w.task.transfer_id == transfer_id; });
    if (it->second.empty()) {
      withdraw_wait(it->first);
      it = pending_by_peer_.erase(it);
    } else {
      ++it;
    }
  }
  update_retry_tick();
  mark_released(transfer_id);
  auto cleanup = [dir = parts_.config_dir, transfer_id] {
    tasks::remove_transfer_leftovers(dir, transfer_id);
  };
  co_await parts_.pool->run(std::move(cleanup));
}

void CloudTransfers::stop() {
  for (auto& [peer, wait] : peer_connect_timeouts_) wait.abort();
  peer_connect_timeouts_.clear();
  if (nat_retry_tick_) nat_retry_tick_->abort();
  nat_retry_tick_.reset();
  expiries_->close();
  retry_ticks_->close();
}

}  // namespace tarnbeck::agent
