// The direct-pack switch: a registered transfer turned into a stream of direct packs.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
using detail::kReceiverTarget;
using protocols::TransferRequest;
using protocols::TransferResponse;

// ------------------------------------------------------------------ direct-pack switch

namespace {

// The files the Initiate's entry list names; 0 without one or when it cannot be read.
std::uint64_t bundle_file_count(const std::optional<std::string>& manifest) {
  if (!manifest) return 0;
  auto entries = read_bundle_entries(*manifest);
  return entries ? entries->size() : 0;
}

}  // namespace

asio::awaitable<TransferResponse> TransferReceiver::handle_enable_direct_pack(
    protocols::TransferEnableDirectPack request) {
  if (request.total_chunks == 0) {
    co_return protocols::transfer_error_response("Direct-pack total_chunks must be non-zero");
  }
  auto old = lookup_active_transfer(request.transfer_id);
  if (!old) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found for direct-pack: {}",
                request.transfer_id);
    co_return protocols::transfer_error_response("Transfer not found");
  }
  // One flag and one manifest slot are kept per pack: the count must fit the transfer.
  if (auto fits = check_direct_pack_count(request.total_chunks, old->file_size,
                                          bundle_file_count(old->bundle_manifest));
      !fits) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] {}", fits.error().message);
    co_return protocols::transfer_error_response(std::move(fits).error().message);
  }
  // The fresh state's tables and the manifest it keeps count against the peer's budget; its
  // pack manifests are charged as they arrive.
  Result<std::unique_ptr<MemoryCharge>> charge =
      charge_memory(old->initiator, request.transfer_id,
                    kReceiveStateCharge + request.total_chunks +
                        (old->bundle_manifest ? old->bundle_manifest->size() : 0));
  if (!charge) co_return protocols::transfer_error_response(std::move(charge).error().message);
  // Packs are staged and committed only inside the transfer's own destination folder, reached
  // from the share root. A folder registered without chunks is itself the destination: the
  // staging folder would lie beside it, outside what the transfer was given, so it takes none.
  if (old->total_chunks == 0) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Refusing direct-pack for folder transfer {}",
                request.transfer_id);
    co_return protocols::transfer_error_response(
        "Direct-pack is not available for a folder transfer without chunks");
  }
  auto staging = direct_pack_staging_dir(old->final_path, request.transfer_id);
  if (!staging) {
    std::string text = staging.error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    co_return protocols::transfer_error_response(std::move(text));
  }
  if (old->folder.empty() || staging->parent_path() != old->folder.absolute()) {
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] Refusing direct-pack for {}: its destination lies in no share folder",
                request.transfer_id);
    co_return protocols::transfer_error_response(
        "Direct-pack destination is not inside the transfer's share folder");
  }
  std::error_code ec = remove_beside_destination(*old, *staging);
  if (ec) {
    std::string text =
        fmt::format("Failed to clean DirectPack staging {}: {}", staging->string(), ec.message());
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    co_return protocols::transfer_error_response(std::move(text));
  }
  // The staging directory is made inside the destination folder reached from the share root
  // without following links, and opened once right after; every pack is then written beneath
  // that handle, so swapping the directory for a link later leads nowhere.
  Result<platform::ConfinedDir> dir = open_share_folder(old->folder, false);
  Result<void> made =
      dir ? dir->make_dir(staging->filename().string()) : Result<void>(std::move(dir).error());
  Result<platform::ConfinedDir> staged =
      made ? dir->open_dir(staging->filename())
           : Result<platform::ConfinedDir>(std::move(made).error());
  if (!staged) {
    ec = staged.error().cause ? staged.error().cause : std::make_error_code(std::errc::io_error);
    std::string text =
        fmt::format("Failed to create DirectPack staging {}: {}", staging->string(), ec.message());
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    co_return protocols::transfer_error_response(std::move(text));
  }

  auto fresh = std::make_shared<ReceiveState>();
  fresh->transfer_id = old->transfer_id;
  fresh->file_name = old->file_name;
  fresh->expected_checksum = old->expected_checksum;
  fresh->final_path = old->final_path;
  fresh->temp_path = *staging;
  fresh->progress_path = old->progress_path;
  fresh->folder = old->folder;
  fresh->mtime = old->mtime;
  fresh->file_size = old->file_size;
  fresh->chunk_size = old->chunk_size;
  fresh->total_chunks = request.total_chunks;
  fresh->transfer_key = old->transfer_key;
  fresh->initiator = old->initiator;
  fresh->bundle_manifest = old->bundle_manifest;
  fresh->supports_async_complete = old->supports_async_complete;
  fresh->speed_window.value = new_transfer_rate_window();
  fresh->reset_received(request.total_chunks);
  fresh->direct_pack.store(true);
  fresh->staging_dir.value = std::move(*staged);
  fresh->direct_pack_manifests.value.emplace();
  fresh->memory_charge = std::move(*charge);
  // The transfer keeps the space it was admitted with; the plain partial file goes below.
  fresh->space_claim = SpaceClaim{old->space_claim.volume, old->space_claim.bytes, 0};
  fresh->last_activity_secs.store(monotonic_now_secs());
  {
    std::lock_guard lock(old->data_channel_grant.mu);
    fresh->data_channel_grant.value = old->data_channel_grant.value;
  }

  bool replaced = false;
  {
    std::unique_lock lock(active_mu_);
    auto it = active_transfers_.find(request.transfer_id);
    if (it != active_transfers_.end() && it->second == old) {
      // The fresh state takes over the old one's place in the active count.
      fresh->active_counter = old->active_counter;
      old->released.store(true);
      old->discarded.store(true);
      it->second = fresh;
      replaced = true;
    }
  }
  if (!replaced) {
    clean_direct_pack_staging(*fresh);
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer disappeared while enabling direct-pack: {}",
                request.transfer_id);
    co_return protocols::transfer_error_response("Transfer not found");
  }
  // The plain transfer's partial file (never the staging directory just made) goes.
  if (!old->direct_pack.load() && !old->temp_path.empty() && old->temp_path != *staging) {
    (void)remove_beside_destination(*old, old->temp_path);
  }
  if (!old->progress_path.empty()) (void)remove_beside_destination(*old, old->progress_path);
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Direct-pack enabled for {} ({} chunks)",
              request.transfer_id, request.total_chunks);
  co_return detail::success_response(protocols::TransferReady{true});
}

}  // namespace tarnbeck::transfer
