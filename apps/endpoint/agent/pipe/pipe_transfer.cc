#include "apps/endpoint/agent/pipe/pipe_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "apps/endpoint/agent/pipe/endpoint_resolution.h"
#include "apps/endpoint/agent/pipe/endpoint_uri.h"
#include "apps/endpoint/agent/pipe/log_targets.h"
#include "apps/endpoint/agent/pipe/pipe_handlers.h"
#include "apps/endpoint/agent/pipe/source_paths.h"
#include "core/base/ascii.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/running_unit.h"
#include "core/base/async/spawn.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/rate_limiter.h"
#include "core/nat/nat_failure.h"
#include "core/node/peer_transport.h"
#include "core/node/tarn_node.h"
#include "core/tasks/cloud_send.h"
#include "core/tasks/transfer_report.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/backends/peer_addresses.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/retry_tasks.h"
#include "core/transfer/sender/routine/send_items.h"
#include "core/transfer/sender/send_folder.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Ctx = std::shared_ptr<const DaemonApiState>;

std::pair<std::uint64_t, double> pipe_progress_figures(
    std::uint32_t completed_chunks, std::uint32_t chunk_size, std::uint64_t total_bytes,
    double elapsed_secs, const std::optional<transfer::KvBody>& entry) {
  std::uint64_t bytes = 0;
  auto rate = [&](std::uint64_t b) {
    return elapsed_secs > 0 ? static_cast<double>(b) / elapsed_secs : 0.0;
  };
  if (entry) {
    bytes = std::min(total_bytes, entry->bytes_transferred);
    const double s = entry->speed;
    return {bytes, std::isfinite(s) && !(s < 0) ? s : rate(bytes)};
  }
  bytes = std::min(total_bytes, static_cast<std::uint64_t>(completed_chunks) * chunk_size);
  return {bytes, rate(bytes)};
}

namespace {

double seconds_since(SteadyTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<Result<void>> write_error_pipe_transfer(PipeWriter& writer, std::string message) {
  DaemonResponse answer = ErrorResp{std::move(message)};
  co_return co_await write_daemon_response(writer, std::move(answer));
}

// Everything the send stage needs about the target.
struct Target {
  cloud::Endpoint endpoint;
  p2p::PeerId peer;
  std::vector<p2p::Multiaddr> addrs;
  cloud::Share share;
};

// Opens the peer link through the connector, or by dialling the known addresses and waiting
// for the connection, at most |limit|.
asio::awaitable<Result<void>> connect_target(const DaemonApiState& ctx, Target target,
                                             std::chrono::milliseconds limit) {
  if (ctx.peer_connector) {
    co_return co_await ctx.peer_connector->connect_peer(target.endpoint, target.peer, target.addrs,
                                                        limit);
  }
  p2p::PeerId peer = target.peer;
  Result<void> dialled = co_await ctx.node->dial_peer(peer, target.addrs);
  if (!dialled) co_return std::move(dialled).error();
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await ctx.node->is_connected(peer)) co_return ok();
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool tcp = false;
  bool quic = false;
  for (const p2p::Multiaddr& a : target.addrs) {
    if (p2p::tcp_endpoint_of(a)) tcp = true;
    if (p2p::quic_endpoint_of(a)) quic = true;
  }
  co_return Error(Errc::kTimeout, nat::peer_connection_timeout_message(tcp, quic));
}

// The endpoint's current addresses in the cloud's peer list (the endpoint's heartbeat keeps them
// there), or none when the list cannot be read or no longer holds the endpoint.
asio::awaitable<std::vector<p2p::Multiaddr>> listed_addresses(const DaemonApiState& c,
                                                              std::string endpoint_id) {
  std::vector<p2p::Multiaddr> none;
  const std::optional<cloud::ApiClient> api = c.cloud_standing->api_client();
  if (!api) co_return none;
  auto peers = co_await cloud::list_peers(*api);
  if (!peers) co_return none;
  const std::vector<cloud::Endpoint>* list = peers->payload();
  if (!list) co_return none;
  for (const cloud::Endpoint& e : *list) {
    if (e.id == endpoint_id) co_return parse_endpoint_addresses(e.multiaddrs).value_or(none);
  }
  co_return none;
}

// After a send lost its peer: the peer's addresses refreshed from the cloud's list (a restarted
// receiver listens on new ports) and dialled, unless the peer is connected again already (it
// dialled us; identify then told the node its new addresses). |known| becomes the refreshed
// list. The next attempt's request waits for this dial.
asio::awaitable<void> reach_target_again(const DaemonApiState& c, p2p::PeerId peer,
                                         std::string endpoint_id,
                                         std::vector<p2p::Multiaddr>& known) {
  std::vector<p2p::Multiaddr> fresh = co_await listed_addresses(c, std::move(endpoint_id));
  known = transfer::refreshed_peer_addresses(fresh, known, config::process_env());
  if (co_await c.node->is_connected(peer)) co_return;
  if (known.empty()) co_return;
  std::vector<p2p::Multiaddr> addrs = known;
  Result<void> dialled = co_await c.node->dial_peer(std::move(peer), std::move(addrs));
  if (!dialled) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Dial of refreshed peer addresses failed: {}",
                dialled.error().message);
  }
}

asio::awaitable<void> post_transfer_record(cloud::ApiClient client,
                                           cloud::P2pTransferRecordArgs args) {
  auto r = co_await cloud::record_p2p_transfer(client, args);
  if (!r) {
    EP_LOG_DEBUG(kPipeTarget, "[DaemonAPI] transfer record {} not stored: {}", args.transfer_id,
                 cloud::describe_api_error(r.error()));
  }
}

// The mark says the send's cloud record is open until its final status went out; an agent
// that stops before that leaves it for the next start (open_transfer_marks.h).
asio::awaitable<void> open_mark(const DaemonApiState& ctx, const std::string& id) {
  if (!ctx.open_transfers) co_return;
  auto work = [marks = ctx.open_transfers, id] { return marks->open(id); };
  Result<void> made = co_await ctx.blocking_pool->run(std::move(work));
  if (!made) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Open-transfer mark for {} not written: {}", id,
                made.error().to_string());
  }
}

asio::awaitable<void> close_open_mark(const DaemonApiState& ctx, const std::string& id) {
  if (!ctx.open_transfers) co_return;
  auto work = [marks = ctx.open_transfers, id] { marks->close(id); };
  co_await ctx.blocking_pool->run(std::move(work));
}

// The send and its bookkeeping, run as a task of its own so that it outlives the client.
asio::awaitable<Result<TransferOutcome>> run_send(
    std::vector<transfer::SendItem> items, cloud::TransferTask task,
    std::shared_ptr<transfer::P2pBackend> backend, transfer::SendOptions options,
    std::shared_ptr<transfer::TransferEventChannel> events, Ctx ctx) {
  // However the send ends (also aborted), the forwarder must see the queue close, and then the
  // running count loses this send.
  const RunningUnit running(ctx->running_transfer_count);
  struct Finish {
    std::shared_ptr<transfer::TransferEventChannel> events;
    ~Finish() { events->close(); }
  } finish{events};
  const std::string id = task.transfer_id;
  const std::string peer_label = task.target_peer.endpoint_name + " (" +
                                 task.target_peer.peer_id.value_or(task.target_peer.endpoint_id) +
                                 ")";
  // A send that loses its peer (a receiver restarted on new ports, a dropped link) is tried
  // again on refreshed addresses under the chunk retry schedule; the same transfer id lets the
  // receiver resume from what it already holds.
  const config::RetrySchedule schedule = transfer::chunk_retry_schedule();
  std::vector<p2p::Multiaddr> known;
  for (const std::string& text : task.target_peer.multiaddrs) {
    if (auto a = p2p::Multiaddr::parse(text)) known.push_back(std::move(*a));
  }
  Result<void> sent = ok();
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::vector<transfer::SendItem> these = items;
    cloud::TransferTask copy = task;
    sent = co_await transfer::send_items(std::move(these), std::move(copy), backend, options);
    if (sent || !ctx->node) break;
    p2p::PeerId target = backend->peer();
    const bool link_lost = !co_await ctx->node->is_connected(std::move(target));
    const std::optional<config::Nanos> delay =
        transfer::peer_retry_delay(sent.error().message, link_lost, attempt, schedule);
    if (!delay) break;
    EP_LOG_WARN(kPipeTarget,
                "[DaemonAPI] Transfer {} lost peer {} ({}); refreshing its addresses, attempt {} "
                "in {}ms",
                id, backend->peer().to_base58(), sent.error().message, attempt + 2,
                std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count());
    asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    p2p::PeerId peer = backend->peer();
    std::string endpoint_id = task.target_peer.endpoint_id;
    co_await reach_target_again(*ctx, std::move(peer), std::move(endpoint_id), known);
  }
  events->close();
  // A long send may outlive the token it started with: the outcome goes out with the current one.
  const std::optional<cloud::ApiClient> api = ctx->cloud_standing->api_client();
  if (sent) {
    if (api) {
      (void)co_await cloud::set_transfer_status(*api, id, "completed", std::nullopt, std::nullopt);
    }
    co_await close_open_mark(*ctx, id);
    co_return TransferOutcome();
  }
  const std::string text = sent.error().message;
  EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Transfer {} to {} failed: {}", id, peer_label, text);
  if (api) co_await report_pipe_send_failure(*api, id, text);
  co_await close_open_mark(*ctx, id);
  co_return TransferOutcome(text);
}

// |checked| is the source as it was opened beneath its share: its canonical path is what is
// sent, and every file is read only while it is still the file that was checked there.
asio::awaitable<Result<void>> local_send_items(Ctx ctx, TransferReq fields, CheckedSource checked,
                                               Target target, std::string dest_path,
                                               SteadyTime start, PipeWriter& writer) {
  const DaemonApiState& c = *ctx;
  const std::optional<cloud::ApiClient> api = c.cloud_standing->api_client();
  const SteadyTime walk_start = std::chrono::steady_clock::now();
  const fs::path source = checked.path;
  const bool is_folder = checked.is_folder;
  const std::string kind = is_folder ? "folder" : "file";
  // The item goes under the name the request gave it, though what is read is the checked file.
  std::optional<std::string> name = source_item_name(checked.named, source, kind);
  if (!name) {
    std::string text = "Non-UTF-8 " + kind + " name cannot be sent safely in a transfer: " +
                       lossy_utf8(checked.named.native());
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  const std::string transfer_id = platform::random_uuid_v4();
  const std::uint32_t chunk_size = fields.chunk_size.value_or(kPipeDefaultChunkSize);

  std::vector<transfer::SendItem> items;
  std::uint64_t total_bytes = 0;
  std::optional<std::int64_t> mtime;
  if (is_folder) {
    std::string bundle = *name;
    auto walk = [bundle, checked] {
      return list_checked_folder(checked, bundle, kPipeMaxFolderFiles);
    };
    Result<std::vector<transfer::SourceFile>> entries =
        co_await c.blocking_pool->run(std::move(walk));
    if (!entries) co_return Error(entries.error().code, "Walk failed: " + entries.error().message);
    items = std::move(*entries);
    for (const transfer::SendItem& i : items) total_bytes += i.size;
  } else {
    // Size and time of the file that was opened beneath the share, not of whatever the path
    // names by now.
    total_bytes = checked.size;
    mtime = checked.mtime_sec;
    items.push_back(transfer::SendItem{source, *name, total_bytes, checked.identity});
  }
  EP_LOG_INFO(
      kPipeTarget, "[DaemonAPI] TIMING walk: {:.3f}ms",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - walk_start)
          .count());

  if (api) {
    co_await open_mark(c, transfer_id);
    cloud::P2pTransferRecordArgs args;
    args.transfer_id = transfer_id;
    args.source_endpoint_id = c.cloud_standing->endpoint_id();
    args.file_name = *name;
    args.file_size = total_bytes;
    args.checksum = "";
    args.target_endpoint_id = target.endpoint.id;
    args.dest_share_id = target.share.id;
    args.dest_path = dest_path;
    args.total_chunks = 0;
    args.chunk_size = chunk_size;
    auto post = post_transfer_record(*api, std::move(args));
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    spawn_detached(ex, std::move(post), "transfer record");
  }

  cloud::TransferTask task;
  task.transfer_id = transfer_id;
  task.role = "sender";
  task.file_name = *name;
  task.file_size = total_bytes;
  task.chunk_size = chunk_size;
  task.mtime = mtime;
  task.source_path = source.string();
  task.dest_share_id = target.share.id;
  task.dest_path = dest_path;
  task.is_folder = is_folder;
  task.target_peer = cloud::PeerInfo{target.endpoint.id,
                                     target.endpoint.name,
                                     target.endpoint.peer_id,
                                     {},
                                     target.endpoint.x25519_public_key};
  for (const p2p::Multiaddr& a : target.addrs) task.target_peer.multiaddrs.push_back(a.to_string());

  auto transport = std::make_shared<p2p::P2pTransport>(*c.node);
  config::TransferTuning tuning =
      c.transfer_tuning ? *c.transfer_tuning : config::detect_transfer_tuning();
  Result<std::shared_ptr<transfer::P2pBackend>> backend =
      transfer::P2pBackend::from_task_with_tuning(transport, task, tuning);
  if (!backend) {
    std::string text = "P2pBackend: " + backend.error().message;
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Transfer {} to {} failed: {}", transfer_id,
                target.endpoint.name, text);
    if (api) {
      co_await report_pipe_send_failure(*api, transfer_id, text);
      co_await close_open_mark(c, transfer_id);
    }
    co_return Error(backend.error().code, std::move(text));
  }
  (*backend)->set_payload_compressor(&transfer::compress_chunk);
  (*backend)->set_data_channel_connector(c.data_channel_connector);

  std::shared_ptr<transfer::ProgressSink> primary;
  if (c.progress_reporter) {
    primary = tasks::new_sender_progress(c.progress_reporter);
  }
  std::shared_ptr<transfer::ProgressSink> sink = c.shared_progress;
  if (primary) sink = std::make_shared<transfer::TeeProgress>(primary, c.shared_progress);

  if (is_folder) {
    EP_LOG_INFO(kPipeTarget, "[DaemonAPI] Folder: {} files to transfer", items.size());
    if (items.empty()) {
      if (api) {
        (void)co_await cloud::set_transfer_status(*api, transfer_id, "completed", std::nullopt,
                                                  std::nullopt);
        co_await close_open_mark(c, transfer_id);
      }
      DaemonResponse done = CompletedResp{std::nullopt, seconds_since(start), 0};
      co_return co_await write_daemon_response(writer, std::move(done));
    }
  }

  auto events = std::make_shared<transfer::TransferEventChannel>(kProgressQueueCapacity);
  transfer::SendOptions options;
  options.progress = sink;
  options.events = events;
  options.rate_limiter = config::new_rate_limiter(fields.bwlimit, 1.0);
  options.max_concurrent = fields.concurrency;
  options.data_channel_launcher = c.data_channel_launcher;
  options.blocking_pool = c.blocking_pool;
  if (api) options.api_client = *api;
  auto send =
      run_send(std::move(items), std::move(task), *backend, std::move(options), events, ctx);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto handle = std::make_shared<TransferTask>(spawn_task(ex, std::move(send), "pipe transfer"));
  c.transfer_tasks->add(transfer_id, handle);

  bool client_gone = false;
  for (;;) {
    auto [rec_ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec_ec) break;
    if (client_gone || event.kind == transfer::TransferEventKind::kStarted) continue;
    std::optional<transfer::KvBody> entry = co_await c.shared_progress->latest(transfer_id);
    const double elapsed = seconds_since(start);
    auto [bytes, speed] =
        pipe_progress_figures(event.done, chunk_size, total_bytes, elapsed, entry);
    DaemonResponse line = ProgressResp{
        std::nullopt, event.done, event.total, std::min(total_bytes, bytes), total_bytes, speed};
    if (Result<void> w = co_await write_daemon_response(writer, std::move(line)); !w) {
      client_gone = true;
    }
  }

  Result<TransferOutcome> outcome = co_await handle->join();
  if (!outcome) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Transfer {} to {} ended abnormally: {}", transfer_id,
                target.endpoint.name, outcome.error().to_string());
    std::string text = "Transfer panicked: " + outcome.error().to_string();
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (*outcome) {
    std::string text = "Transfer failed: " + **outcome;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  DaemonResponse done = CompletedResp{std::nullopt, seconds_since(start), total_bytes};
  co_return co_await write_daemon_response(writer, std::move(done));
}

}  // namespace

asio::awaitable<void> report_pipe_send_failure(cloud::ApiClient api, std::string transfer_id,
                                               std::string error) {
  co_await tasks::report_transfer_status(std::move(api), std::move(transfer_id), std::nullopt,
                                         std::nullopt, std::move(error), "local_send_items",
                                         "sender", "p2p");
}

asio::awaitable<Result<void>> handle_pipe_transfer(Ctx ctx, TransferReq fields, bool recursive,
                                                   PipeWriter& writer) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const DaemonApiState& c = *ctx;

  // 1. Destination.
  Result<EndpointUri> dest = parse_endpoint_uri(fields.dest_uri);
  if (!dest) {
    std::string text = dest.error().message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }

  // 2-4. Source: resolved once; the checks below and the send use this one path.
  std::vector<p2p::LocalShare> shares;
  if (c.node) shares = co_await c.node->registered_shares();
  // Resolving the source and looking at it walk the file system: on the pool.
  struct Looked {
    Result<fs::path> resolved;
    std::error_code ec;
    fs::file_status st;
  };
  auto look = [shares, named = fields.source_path] {
    Looked out{resolve_source_path(shares, named), {}, {}};
    if (out.resolved) out.st = fs::status(*out.resolved, out.ec);
    return out;
  };
  Result<Looked> looked =
      co_await run_blocking_job(*c.blocking_pool, std::move(look), "source check task failed");
  if (!looked) {
    std::string text = looked.error().message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  Result<fs::path>& resolved = looked->resolved;
  if (!resolved) {
    std::string text = resolved.error().message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  const fs::path source = std::move(*resolved);
  const std::error_code ec = looked->ec;
  const fs::file_status st = looked->st;
  if (ec || !fs::exists(st)) {
    std::string text = "Source not found: " + fields.source_path;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (fs::is_directory(st) && !recursive) {
    std::string text =
        "Source '" + fields.source_path + "' is a directory. Use -r/--recursive to copy folders.";
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (c.node) shares = co_await c.node->registered_shares();
  // Opened beneath its share without following links: what is sent is what was checked here.
  auto check = [shares, source] { return check_source_in_shares(shares, source); };
  Result<CheckedSource> checked =
      co_await run_blocking_result(*c.blocking_pool, std::move(check), "source check task failed");
  if (!checked) {
    std::string text = source_check_refusal(checked.error(), fields.source_path);
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (checked->is_folder && !recursive) {
    std::string text =
        "Source '" + fields.source_path + "' is a directory. Use -r/--recursive to copy folders.";
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }

  // 5. Target endpoint, with the client in force now (the token may have changed since start).
  const std::optional<cloud::ApiClient> api = c.cloud_standing->api_client();
  if (!api) {
    std::string text = "Failed to get peer list";
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  auto peers = co_await cloud::list_peers(*api);
  if (!peers) {
    std::string text = cloud::describe_api_error(peers.error());
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  const std::vector<cloud::Endpoint>* list = peers->payload();
  if (!list) {
    std::string text = peers->error.value_or("Failed to get peer list");
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  std::optional<cloud::Endpoint> endpoint = find_endpoint_by_name(*list, dest->name);
  if (!endpoint) {
    std::string text = endpoint_not_found_error(dest->name).message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (endpoint->status != "online") {
    std::string text = "Endpoint '" + dest->name + "' is offline";
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  if (!endpoint->peer_id) {
    std::string text = endpoint_without_peer_id_error(dest->name).message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  Result<p2p::PeerId> peer = parse_peer_id(*endpoint->peer_id);
  if (!peer) {
    std::string text = peer.error().message;
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  Target target{
      *endpoint,
      *peer,
      parse_endpoint_addresses(endpoint->multiaddrs).value_or(std::vector<p2p::Multiaddr>{}),
      {}};

  // 6. Destination share.
  auto dest_shares = co_await cloud::list_endpoint_shares(*api, target.endpoint.id);
  if (!dest_shares) {
    std::string text = cloud::describe_api_error(dest_shares.error());
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  Expected<cloud::Share, std::string> share =
      destination_share(*dest_shares, dest->share, dest->name);
  if (!share) {
    std::string text = std::move(share).error();
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  target.share = std::move(*share);

  // 7. Peer link.
  if (!c.node) {
    std::string text = "Failed to connect to peer: no peer-to-peer node";
    co_return co_await write_error_pipe_transfer(writer, std::move(text));
  }
  p2p::PeerId peer_id = target.peer;
  if (co_await c.node->is_connected(peer_id)) {
    EP_LOG_INFO(kPipeTarget, "[DaemonAPI] Peer {} already connected, reusing connection",
                peer_id.to_base58());
  } else {
    EP_LOG_INFO(kPipeTarget, "[DaemonAPI] Connecting to peer {} via signaling",
                peer_id.to_base58());
    EP_LOG_INFO(kPipeTarget, "[P2P] Signaling-coordinated connect to endpoint {}",
                target.endpoint.id);
    Result<void> linked = co_await connect_target(c, target, std::chrono::seconds(20));
    if (!linked) {
      std::string text = "Failed to connect to peer: " + linked.error().message;
      co_return co_await write_error_pipe_transfer(writer, std::move(text));
    }
  }

  // 8. The send.
  std::string dest_path = dest->path;
  CheckedSource opened = std::move(*checked);
  co_return co_await local_send_items(ctx, std::move(fields), std::move(opened), std::move(target),
                                      std::move(dest_path), start, writer);
}

}  // namespace tarnbeck::agent::pipe
