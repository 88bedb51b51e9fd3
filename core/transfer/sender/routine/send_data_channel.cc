// The direct data channel: the reader feeds one forwarder per connection; bundles of small
// files go as direct packs.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/async/select.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/transfer/common/chunk_buffer_pool.h"
#include "core/transfer/sender/direct_pack.h"
#include "core/transfer/sender/disk_reader.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/routine/pipeline_workers.h"
#include "core/transfer/sender/routine/retry_tasks.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer::detail {

namespace {

// A listed file whose size is no longer the listed one, as the send's failure.
std::optional<Error> listed_size_change(const std::vector<SendItem>& items) {
  for (const SendItem& item : items) {
    std::error_code ec;
    const std::uint64_t now = std::filesystem::file_size(item.source_path, ec);
    if (!ec && now != item.size) {
      return Error(Errc::kIo,
                   fmt::format("[SendItems] file changed during transfer: {} (listed {} bytes, "
                               "now {})",
                               item.source_path.string(), item.size, now));
    }
  }
  return std::nullopt;
}

}  // namespace

awaitable<std::optional<Error>> SendRun::listed_size_changed() {
  auto look = [this] { return listed_size_change(items_); };
  co_return co_await blocking(std::move(look));
}

awaitable<Result<void>> SendRun::data_channel(std::shared_ptr<DataChannelSender> channel) {
  // The queue the data channel would have read from is not needed.
  pre_read_.reset();
  bool direct_pack = false;
  std::uint32_t dc_resume = resume_from_;
  const std::uint64_t chunk_bytes = chunk_size();
  if (multi_) {
    Result<bool> enabled = co_await enable_direct_pack_if_eligible();
    if (!enabled) co_return std::move(enabled).error();
    direct_pack = *enabled;
    if (direct_pack) dc_resume = 0;
  }
  if (total_chunks() < dc_resume) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Invalid data-channel resume point {} for {} chunks", dc_resume,
                               total_chunks()));
  }
  auto launcher = opts_.data_channel_launcher;
  const std::uint64_t connections = launcher ? launcher->connection_count(*channel) : 0;
  EP_LOG_INFO(kTarget,
              "[SendItems] Data channel: {} connections, {} items, {} chunks, direct_pack={}",
              connections, items_.size(), total_chunks(), direct_pack);
  std::optional<ChunkKey> key = backend_->chunk_key();
  // Everything the stages hold (read-ahead, forwarders, writers) stays within the budget.
  InflightPlan dc_plan = split_data_channel_budget(connections, chunk_size());
  const std::uint64_t window = dc_plan.in_flight;

  DataChannelSenders senders;
  if (launcher) {
    senders = launcher->start_data_channel_senders(ex_, std::move(channel), key, window,
                                                   refetch_for_data_channel(direct_pack));
  }
  senders.finish.set_abort_on_drop(true);
  if (senders.connections.empty())
    co_return fail(Errc::kUnavailable, "Data channel has no active senders");

  auto [chunk_tx, chunk_rx] = make_chunk_channel(
      static_cast<std::size_t>(std::max<std::uint64_t>(dc_plan.channel_depth, 1)));
  auto [sum_tx, sum_rx] = make_checksum_channel();
  TaskHandle<ChecksumOutcome> waiter =
      spawn_checksum_waiter(ex_, std::move(sum_rx), cache_, pool());
  waiter.set_abort_on_drop(true);

  DiskReadRequest request;
  request.files = items_;
  request.reader_queue_depth =
      static_cast<std::size_t>(std::max<std::uint64_t>(dc_plan.reader_depth, 1));
  request.chunk_size = chunk_bytes;
  request.direct_pack = direct_pack;
  // Every stage from the read to the end of each connection's write holds its chunks in these
  // buffers, so together they never hold more than the budget allows.
  request.buffers = ChunkBufferPool::create(
      static_cast<std::size_t>(std::max<std::uint64_t>(chunk_bytes, 1)),
      static_cast<std::size_t>(data_channel_buffer_limit(connections, chunk_bytes)));
  if (direct_pack) {
    request.first_index = dc_resume;
  } else if (cache_.cached_checksum()) {
    request.first_index = dc_resume;
    request.resume_chunk = dc_resume;
    request.cached_checksum = cache_.cached_checksum();
  }
  // A chunk's first piece goes out while the rest of it is read. Chunks below the resume point
  // that are read only for the file's hash are read whole: the forwarders drop them, and a
  // chunk dropped before it has been read stops the reader.
  request.stream_chunks = request.first_index >= dc_resume;
  dc_readers_ = start_disk_reader(std::move(request), std::move(chunk_tx), std::move(sum_tx));

  auto shared_rx = std::make_shared<ChunkReceiver>(std::move(chunk_rx));
  auto sent_chunks = std::make_shared<std::atomic<std::uint32_t>>(dc_resume);
  auto sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(
      bytes_below(total_size_, dc_resume, chunk_size()));
  for (auto& connection : senders.connections) {
    auto op =
        data_channel_forwarder(shared_rx, connection, dc_resume, limiter_, sent_chunks, sent_bytes);
    TaskHandle<void> h = spawn_task(ex_, std::move(op), "data channel forwarder");
    h.set_abort_on_drop(true);
    workers_.push_back(std::move(h));
  }
  shared_rx.reset();

  SpeedCalculator rate = new_transfer_rate_window();
  for (;;) {
    asio::steady_timer timer(ex_, kTick);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finished = senders.finish.async_wait_finished(asio::as_tuple(asio::use_awaitable));
    auto first = co_await select(std::move(tick), std::move(finished));
    if (first.index() == 1) break;
    std::uint32_t c = sent_chunks->load();
    if (c > dc_resume && c < total_chunks()) {
      co_await progress_step(rate, std::min(total_size_, sent_bytes->load()), c);
    }
  }
  Result<std::uint32_t> finished = co_await senders.finish.join();
  if (!finished) {
    if (std::optional<Error> changed = co_await source_change_of(waiter)) co_return *changed;
    if (finished.error().code == Errc::kCancelled || finished.error().code == Errc::kInternal) {
      co_return fail(Errc::kInternal, fmt::format("finish: {}", finished.error().message));
    }
    const Errc code = finished.error().code;
    if (code == Errc::kIo || code == Errc::kTimeout || code == Errc::kUnavailable) {
      // A connection that could not be written or gave no reply: what the user needs to know
      // is that the network to the receiver went, the connection it showed on comes after.
      co_return fail(Errc::kProtocol,
                     fmt::format("data channel: the network connection to the receiver was lost "
                                 "({})",
                                 finished.error().message));
    }
    co_return fail(Errc::kProtocol, fmt::format("data channel: {}", finished.error().message));
  }
  const std::uint32_t acked = *finished;
  EP_LOG_INFO(kTarget, "[SendItems] Data channel done: {}/{} chunks in {}", acked, total_chunks(),
              elapsed());
  std::uint64_t s = std::min<std::uint64_t>(std::uint64_t{dc_resume} + acked, kU32Max);
  raise_confirmed_bytes(opts_.confirmed_bytes, bytes_below(total_size_, s, chunk_size()));
  const std::uint32_t expected = total_chunks() > dc_resume ? total_chunks() - dc_resume : 0;
  if (acked != expected) {
    if (std::optional<Error> changed = co_await source_change_of(waiter)) co_return *changed;
    co_return fail(Errc::kProtocol,
                   fmt::format("Data channel receiver acknowledged {}/{} chunks", acked, expected));
  }
  auto joined = co_await waiter.join();
  auto checksum =
      checksum_from(std::move(joined), "Reader hash task panicked", "Reader thread failed");
  if (!checksum) {
    // A reader ended by the channel's end may not have met the change that ended it.
    if (!is_source_change(checksum.error())) {
      if (std::optional<Error> changed = co_await listed_size_changed()) co_return *changed;
    }
    co_return std::move(checksum).error();
  }
  EP_CO_TRY(co_await completion(std::move(*checksum)));
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  double mbps = secs > 0 ? static_cast<double>(total_size_) / secs / 1048576.0 : 0.0;
  EP_LOG_INFO(kTarget, "[SendItems] Completed in {} ({:.2} MB/s)", elapsed(), mbps);
  co_return ok();
}

ChunkRefetch SendRun::refetch_for_data_channel(bool direct_pack) const {
  // Shared by every connection's writer: a folder's list is not copied for each.
  auto files = std::make_shared<const std::vector<SendItem>>(items_);
  const std::uint64_t chunk_bytes = chunk_size();
  return [files, chunk_bytes, direct_pack](std::uint32_t index,
                                           ChunkBuffer reuse) -> Result<DataChannelChunk> {
    DataChannelChunk chunk;
    chunk.index = index;
    chunk.checksum = placeholder_checksum();
    if (direct_pack) {
      EP_ASSIGN_OR_RETURN(ReadChunk pack,
                          read_pack_again(*files, chunk_bytes, index, std::move(reuse)));
      chunk.data = std::move(pack.data);
      chunk.pack_manifest = std::move(pack.manifest);
    } else {
      EP_ASSIGN_OR_RETURN(chunk.data,
                          read_chunk_again(*files, chunk_bytes, index, std::move(reuse)));
    }
    return chunk;
  };
}

awaitable<std::optional<Error>> SendRun::source_change_of(TaskHandle<ChecksumOutcome>& waiter) {
  dc_readers_.stop();
  Result<ChecksumOutcome> joined = co_await waiter.join();
  if (!joined || !*joined || **joined || !is_source_change((**joined).error())) {
    // The channel can end before the reader meets the change (and the stop above then ends the
    // reader first): a file whose size is no longer the listed one has changed all the same.
    co_return co_await listed_size_changed();
  }
  Result<std::string> read =
      checksum_from(std::move(joined), "Reader hash task panicked", "Reader thread failed");
  co_return std::move(read).error();
}

awaitable<Result<bool>> SendRun::enable_direct_pack_if_eligible() {
  DirectPackPlan plan = plan_direct_pack(items_, chunk_size());
  if (!plan.eligible) co_return false;
  if (resume_from_ > 0) {
    EP_LOG_INFO(kTarget, "[SendItems] Direct-pack skipped for resumed transfer from chunk {}",
                resume_from_);
    co_return false;
  }
  sizing_.total_chunks = plan.pack_count;
  desc_.total_chunks = plan.pack_count;
  // The entry lists travel inside the packs.
  manifest_.reset();
  std::string transfer_id = id();
  Result<std::uint32_t> enabled =
      co_await backend_->enable_direct_pack(std::move(transfer_id), plan.pack_count);
  if (!enabled) co_return std::move(enabled).error();
  if (*enabled > 0) co_return fail(Errc::kProtocol, "Direct-pack resume is not supported");
  EP_LOG_INFO(kTarget, "[SendItems] Direct-pack enabled over data channel: {} chunks",
              total_chunks());
  co_await report("connecting", 0, 0);
  co_return true;
}

}  // namespace tarnbeck::transfer::detail
