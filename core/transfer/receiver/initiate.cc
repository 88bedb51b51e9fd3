// Initiate, InitiateWithData and Delta: the requests that start a transfer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <filesystem>
#include <system_error>

#include "core/base/async/spawn.h"
#include "core/base/blake3_hasher.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/crypto/sealing.h"
#include "core/transfer/receiver/io/bundle_unpack.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/delta_output.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/receive_checks.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "core/transfer/receiver/finalize_rename.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "core/transfer/sender/disk_space.h"
#include "platform/machine_facts.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::TransferResponse;
using protocols::transfer_error_response;

// A delta may rebuild a file of up to kDeltaSideLimit bytes; its own size stays within that
// plus the format's command overhead.
inline constexpr std::uint64_t kDeltaDecompressLimit = kDeltaSideLimit + 16 * 1048576;

namespace detail {

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::secure_random_bytes(b)) {
    // The kernel's source does not fail on a running system; fall back to a clock-seeded mix so
    // a token is still unique.
    auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& x : b) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      x = static_cast<std::uint8_t>(seed >> 56);
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(ByteSpan(b.data(), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace detail

namespace {

TransferResponse ready(std::optional<std::uint32_t> resume) {
  TransferResponse r = detail::success_response(protocols::TransferReady{true});
  r.resume_from_chunk = resume;
  return r;
}

TransferResponse refuse(std::string text) { return transfer_error_response(std::move(text)); }

asio::awaitable<void> punch_sender_task(std::shared_ptr<DataChannelHooks> hooks,
                                        std::string address) {
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] NAT punch toward sender {}", address);
  co_await hooks->punch_toward_sender(std::move(address));
}

// Opens |path| for reading and writing; a link standing at our temporary name is not ours and
// is removed first, so the write never lands outside the destination directory.
Result<platform::PositionedFile> open_temp(const fs::path& path, platform::PositionedFile::Mode mode) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
  return platform::PositionedFile::open(path, mode);
}

std::string open_error_text(const Error& e) {
  return e.cause ? e.cause.message() : e.message;
}

std::shared_ptr<ReceiveState> new_state(const TransferReceiver::InitiateArgs& args,
                                        const std::optional<crypto::Key32>& key) {
  auto state = std::make_shared<ReceiveState>();
  state->transfer_id = args.transfer_id;
  state->file_name = args.file_name;
  state->mtime = args.mtime;
  state->initiator = args.requester;
  state->file_size = args.file_size;
  state->supports_async_complete = args.supports_async_complete;
  state->transfer_key = key;
  state->speed_window.value = new_transfer_rate_window();
  state->last_activity_secs.store(monotonic_now_secs());
  return state;
}

// Writes all of |data| to a new file at |path| and flushes it to the device. Errors are the
// answer texts.
Result<void> write_whole_file(const fs::path& path, const Bytes& data) {
  auto file = open_temp(path, platform::PositionedFile::Mode::kCreateTruncate);
  if (!file) {
    return Error(Errc::kIo, tag_storage_error("Failed to write file", file.error()));
  }
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    std::span<const std::uint8_t> rest(data.data() + offset, data.size() - offset);
    auto n = file->write_at(offset, rest);
    if (!n) return Error(Errc::kIo, tag_storage_error("Failed to write file", n.error()));
    if (*n == 0) return Error(Errc::kIo, "Failed to write file: wrote 0 bytes");
    offset += *n;
  }
  if (auto synced = file->sync(); !synced) {
    return Error(Errc::kIo, tag_storage_error("Failed to sync file", synced.error()));
  }
  return ok();
}

// A file name that names exactly one entry of its directory.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// ------------------------------------------------------------------ Initiate

asio::awaitable<TransferResponse> TransferReceiver::on_initiate(std::optional<p2p::PeerId> peer,
                                                                protocols::TransferInitiate request) {
  std::shared_ptr<DataChannelHooks> hooks;
  {
    std::shared_lock lock(slots_mu_);
    hooks = data_channel_hooks_;
  }
  if (request.data_channel_supported && hooks) {
    auto refreshed = co_await hooks->refresh_offer();
    if (!refreshed) {
      EP_LOG_WARN(kReceiverTarget,
                  "[Receiver] Data channel offer refresh failed; keeping current candidate: {}",
                  refreshed.error().message);
    }
  }
  if (request.sender_dc_addrs) {
    std::vector<std::string> addrs;
    for (const auto& a : *request.sender_dc_addrs) {
      if (protocols::parse_socket_address(a)) addrs.push_back(a);
    }
    if (!addrs.empty()) {
      EP_LOG_INFO(kReceiverTarget, "[Receiver] Punching NAT toward {} sender addresses",
                  addrs.size());
      auto ex = co_await asio::this_coro::executor;
      if (hooks) {
        for (auto& a : addrs) spawn_detached(ex, punch_sender_task(hooks, a), "receiver NAT punch");
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  const config::TransferTuning tuning = receiver_tuning();
  config::NegotiatedParams params;
  std::uint32_t chunk_size = request.chunk_size;
  std::uint32_t total_chunks = request.total_chunks;
  if (request.sender_capabilities) {
    params = config::negotiate_transfer_tuning(tuning, *request.sender_capabilities);
    chunk_size = params.chunk_size;
    total_chunks = chunk_count_for(request.file_size, request.total_chunks, chunk_size);
    if (chunk_size != request.chunk_size || total_chunks != request.total_chunks) {
      EP_LOG_INFO(kReceiverTarget, "[Receiver] Applying negotiated chunk plan: chunk={}MB, chunks={}",
                  chunk_size / 1048576, total_chunks);
    }
  } else {
    params = config::NegotiatedParams{tuning.num_connections, tuning.chunk_size, false};
  }

  InitiateArgs args;
  args.requester = peer;
  args.transfer_id = request.transfer_id;
  args.dest_share_id = request.dest_share_id;
  args.dest_path = request.dest_path;
  args.file_name = request.file_name;
  args.checksum = request.checksum;
  args.sender_public_key = request.sender_public_key;
  args.bundle_manifest = request.bundle_manifest;
  args.mtime = request.mtime;
  args.file_size = request.file_size;
  args.chunk_size = chunk_size;
  args.total_chunks = total_chunks;
  args.supports_async_complete = request.supports_async_complete.value_or(false);
  TransferResponse answer = co_await handle_initiate(std::move(args));

  if (answer.success) {
    answer.negotiated_params = params;
    if (request.data_channel_supported) {
      std::optional<protocols::DataChannelOffer> offer;
      {
        std::shared_lock lock(slots_mu_);
        offer = data_channel_offer_;
      }
      if (offer) {
        // Each answer gets its own session token; the data channel takes data for this transfer
        // only with one of the tokens handed out for it.
        offer->session_token = detail::random_uuid_v4();
        if (auto state = lookup_active_transfer(request.transfer_id)) {
          std::lock_guard lock(state->data_channel_tokens.mu);
          state->data_channel_tokens.value.push_back(offer->session_token);
        }
        answer.data_channel_offer = std::move(offer);
      }
    }
  }
  if (request.sync_context) {
    if (answer.success) {
      {
        std::unique_lock lock(sync_mu_);
        sync_contexts_.insert_or_assign(request.transfer_id,
                                        SyncLegEntry{*request.sync_context, request.file_size});
      }
      report_sync_leg(*request.sync_context, SyncLegStatus::kTransferring, std::nullopt,
                      std::nullopt);
    } else {
      report_sync_leg(*request.sync_context, SyncLegStatus::kFailed, std::nullopt, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_initiate(InitiateArgs args) {
  const bool bundle = args.bundle_manifest.has_value();
  if (bundle) {
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Bundle transfer {}: {} ({} bytes, {} chunks)",
                args.transfer_id, args.file_name, args.file_size, args.total_chunks);
  }
  EP_LOG_INFO(kReceiverTarget,
              "[Receiver] Initiate transfer {}: {} ({} bytes, {} chunks, chunk_size: {})",
              args.transfer_id, args.file_name, args.file_size, args.total_chunks, args.chunk_size);

  auto serial = co_await initiate_lock_.write();
  if (!serial) co_return refuse(serial.error().message);

  auto key = resolve_transfer_key(static_key_, args.sender_public_key, args.transfer_id);
  if (!key) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", key.error().message);
    co_return refuse(key.error().message);
  }

  // An earlier state or receipt of the same id.
  bool failed_seen = false;
  {
    std::shared_lock lock(active_mu_);
    auto it = active_transfers_.find(args.transfer_id);
    if (it != active_transfers_.end()) {
      ReceiveState& registered = *it->second;
      if (belongs_to_other_peer(registered.initiator, args.requester)) {
        EP_LOG_WARN(kReceiverTarget,
                    "[Receiver] Peer {} tried to re-initiate transfer {} owned by a different peer",
                    args.requester->to_base58(), args.transfer_id);
        co_return refuse(
            fmt::format("transfer {} was initiated by a different peer", args.transfer_id));
      }
      if (std::holds_alternative<VerifyFailed>(registered.verify_snapshot())) {
        EP_LOG_INFO(kReceiverTarget,
                    "[Receiver] Transfer {} has failed verification state; allowing fresh resume",
                    args.transfer_id);
        failed_seen = true;
      } else if (!registered.direct_pack.load()) {
        const std::uint32_t r = first_missing_chunk(registered);
        registered.resumed = true;
        EP_LOG_INFO(kReceiverTarget, "[Receiver] Transfer {} already exists, resuming from chunk {}",
                    args.transfer_id, r);
        co_return ready(r);
      } else {
        EP_LOG_INFO(kReceiverTarget,
                    "[Receiver] Transfer {} has a stale direct-pack entry — restarting fresh",
                    args.transfer_id);
      }
    } else if (auto receipt = lookup_completion_receipt(args.transfer_id)) {
      if (belongs_to_other_peer(receipt->initiator, args.requester)) {
        co_return refuse(
            fmt::format("transfer {} was initiated by a different peer", args.transfer_id));
      }
      if (!receipt->direct_pack) co_return ready(receipt->total_chunks);
    }
  }

  // Clear a stale DirectPack entry, a failed one, and any receipt of this id.
  std::shared_ptr<ReceiveState> stale;
  {
    std::unique_lock lock(active_mu_);
    {
      std::unique_lock receipts(receipts_mu_);
      completion_receipts_.erase(args.transfer_id);
    }
    auto it = active_transfers_.find(args.transfer_id);
    if (it != active_transfers_.end()) {
      const bool still_failed =
          failed_seen && std::holds_alternative<VerifyFailed>(it->second->verify_snapshot());
      if (it->second->direct_pack.load() || still_failed) {
        stale = std::move(it->second);
        active_transfers_.erase(it);
      }
    }
  }
  if (stale) {
    release_receive_state(*stale);
    if (stale->direct_pack.load() && stale->total_chunks > 0) clean_direct_pack_staging(*stale);
  }

  std::optional<p2p::LocalShare> share = co_await shares_->find(args.dest_share_id);
  if (!share) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Share not found: {}", args.dest_share_id);
    co_return refuse("Destination Share not found");
  }
  auto dir = resolve_share_path(share->path, args.dest_path);
  if (!dir) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}", args.dest_path,
                 dir.error().message);
    co_return refuse("Invalid destination path: " + dir.error().message);
  }
  if (auto name_ok = check_destination_file_name(args.file_name); !name_ok) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", name_ok.error().message);
    co_return refuse(name_ok.error().message);
  }
  const fs::path final_path = *dir / args.file_name;
  const TempPaths paths = temp_paths_for(*dir, args.transfer_id, args.file_name);
  if (final_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to create directory {}: {}",
                   final_path.parent_path().string(), ec.message());
      co_return refuse("Failed to create directory: " + ec.message());
    }
  }

  // Parallel folder mode: the files arrive over the data channel into the directory itself.
  if (args.total_chunks == 0) {
    if (auto space = check_disk_space(*dir, args.file_size, bundle); !space) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", space.error().message);
      co_return refuse(space.error().message);
    }
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Parallel folder mode for {}: registering dest dir {}",
                args.transfer_id, dir->string());
    auto state = new_state(args, *key);
    state->final_path = *dir;
    state->direct_pack.store(true);
    state->active_counter = acquire_active_transfer_counter();
    auto [already, r] = register_active_transfer(std::move(state));
    co_return already ? ready(r) : ready(std::nullopt);
  }

  if (auto [active, r] = resume_point_if_active(args.transfer_id); active) co_return ready(r);

  auto fill_paths = [&](ReceiveState& state) {
    state.expected_checksum = args.checksum;
    state.final_path = final_path;
    state.temp_path = paths.temp;
    state.progress_path = paths.sidecar;
    state.chunk_size = args.chunk_size;
    state.total_chunks = args.total_chunks;
    state.bundle_manifest = args.bundle_manifest;
  };
  auto create_failed = [&](const Error& e) {
    std::string m = tag_storage_error("Failed to create file", e);
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to create temp file {}: {}",
                 paths.temp.string(), m);
    return refuse(std::move(m));
  };

  // Resume from the sidecar when it describes this transfer with this chunk plan.
  std::optional<ResumePoint> resume;
  std::optional<TransferProgressData> record = load_transfer_progress(paths.sidecar);
  if (record) resume = resume_point_for(*record, args.transfer_id, args.total_chunks, args.chunk_size);
  if (resume) {
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] Found existing progress for transfer {}: {}/{} chunks, resuming from {}",
                args.transfer_id, resume->received, args.total_chunks, resume->first_missing);
    if (auto space = check_disk_space(*dir, resume->bytes_missing, bundle); !space) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", space.error().message);
      co_return refuse(space.error().message);
    }
    auto state = new_state(args, *key);
    fill_paths(*state);
    state->reset_received(args.total_chunks);
    std::uint32_t r = resume->first_missing;
    auto file = open_temp(paths.temp, platform::PositionedFile::Mode::kReadWrite);
    if (file) {
      if (auto sized = file->truncate(args.file_size); !sized) {
        EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to truncate temp file to expected size: {}",
                    sized.error().message);
      }
      std::uint32_t count = 0;
      for (std::size_t i = 0; i < record->received_chunks.size() && i < state->received.size(); ++i) {
        if (record->received_chunks[i]) {
          state->received[i].store(kChunkRecorded);
          ++count;
        }
      }
      state->received_count.store(count);
      const std::uint64_t bytes = static_cast<std::uint64_t>(count) * args.chunk_size;
      state->bytes_done.store(std::min(args.file_size, bytes));
    } else {
      EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to open existing temp file, starting fresh: {}",
                  open_error_text(file.error()));
      file = open_temp(paths.temp, platform::PositionedFile::Mode::kCreateTruncate);
      if (!file) co_return create_failed(file.error());
      r = 0;
    }
    state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*file)));
    state->active_counter = acquire_active_transfer_counter();
    auto [already, r2] = register_active_transfer(std::move(state));
    co_return ready(already ? r2 : r);
  }

  // Fresh start.
  if (auto space = check_disk_space(*dir, args.file_size, bundle); !space) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", space.error().message);
    co_return refuse(space.error().message);
  }
  std::error_code ec;
  const auto existing = fs::symlink_status(paths.temp, ec);
  if (!ec && existing.type() != fs::file_type::not_found) {
    if (auto [active, r] = resume_point_if_active(args.transfer_id); active) co_return ready(r);
  }
  auto file = open_temp(paths.temp, platform::PositionedFile::Mode::kCreateTruncate);
  if (!file) co_return create_failed(file.error());
  auto state = new_state(args, *key);
  fill_paths(*state);
  state->reset_received(args.total_chunks);
  state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*file)));
  state->active_counter = acquire_active_transfer_counter();
  if (auto saved = save_transfer_progress(*state); !saved) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save initial progress: {}",
                saved.error().message);
  }
  auto [already, r] = register_active_transfer(std::move(state));
  if (already) co_return ready(r);
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Ready to receive transfer {}", args.transfer_id);
  co_return ready(std::nullopt);
}

// ------------------------------------------------------------------ InitiateWithData

asio::awaitable<TransferResponse> TransferReceiver::on_initiate_with_data(
    protocols::TransferInitiateWithData request) {
  if (request.compressed && *request.compressed == "zstd") {
    const std::size_t before = request.data.size();
    Result<Bytes> plain = co_await decompress_off_thread(std::move(request.data),
                                                         kChunkDecompressLimit);
    if (!plain) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decompression failed for {}: {}",
                   request.transfer_id, plain.error().message);
      co_return refuse("Decompression failed: " + plain.error().message);
    }
    request.data = std::move(*plain);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Decompressed {} ({} → {} bytes)", request.transfer_id,
                before, request.data.size());
  }
  std::optional<protocols::SyncTransferContext> sync = request.sync_context;
  const std::uint64_t size = request.file_size;
  TransferResponse answer = co_await handle_initiate_with_data(std::move(request));
  if (sync) {
    if (answer.success) {
      report_sync_leg(*sync, SyncLegStatus::kCompleted, size, std::nullopt);
    } else {
      report_sync_leg(*sync, SyncLegStatus::kFailed, 0, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_initiate_with_data(
    protocols::TransferInitiateWithData request) {
  EP_LOG_INFO(kReceiverTarget, "[Receiver] InitiateWithData {}: {} ({} bytes)", request.transfer_id,
              request.file_name, request.file_size);
  std::optional<p2p::LocalShare> share = co_await shares_->find(request.dest_share_id);
  if (!share) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Share not found: {}", request.dest_share_id);
    co_return refuse("Destination Share not found");
  }
  auto dir = resolve_share_path(share->path, request.dest_path);
  if (!dir) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}",
                 request.dest_path, dir.error().message);
    co_return refuse("Invalid destination path: " + dir.error().message);
  }
  if (auto name_ok = check_destination_file_name(request.file_name); !name_ok) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", name_ok.error().message);
    co_return refuse(name_ok.error().message);
  }
  const fs::path final_path = *dir / request.file_name;
  const bool bundle = request.bundle_manifest.has_value();
  if (auto space = check_disk_space(*dir, request.file_size, bundle); !space) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", space.error().message);
    co_return refuse(space.error().message);
  }
  if (final_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to create directory {}: {}",
                   final_path.parent_path().string(), ec.message());
      co_return refuse("Failed to create directory: " + ec.message());
    }
  }
  auto key = resolve_transfer_key(static_key_, request.sender_public_key, request.transfer_id);
  if (!key) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", key.error().message);
    co_return refuse(key.error().message);
  }

  struct Opened {
    Bytes plain;
    std::string digest;
  };
  auto decrypt_job = [data = std::move(request.data), k = *key]() mutable -> Result<Opened> {
    Opened out;
    if (k) {
      auto opened = crypto::open_sealed_data(*k, data);
      if (!opened) return Error(Errc::kPermission, "Decryption failed: " + opened.error().message);
      out.plain = std::move(*opened);
    } else {
      out.plain = std::move(data);
    }
    Blake3Hasher hasher;
    hasher.update(out.plain);
    out.digest = blake3_hex(hasher.finalize());
    return out;
  };
  std::optional<Result<Opened>> opened;
  std::string join_error;
  try {
    opened.emplace(co_await pool_->run(std::move(decrypt_job)));
  } catch (...) {
    join_error = "decrypt task failed: " + detail::join_failure_text(std::current_exception());
  }
  if (!opened || !*opened) {
    std::string text = opened ? (*opened).error().message : join_error;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Decryption failed for transfer {}: {}",
                 request.transfer_id, text);
    co_return refuse(std::move(text));
  }
  Opened result = std::move(**opened);
  if (result.digest != request.checksum) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Checksum mismatch: expected {}, got {}",
                 request.checksum, result.digest);
    co_return refuse("Checksum mismatch");
  }

  const fs::path temp = unique_temp_path(*dir, request.file_name);
  if (bundle) {
    const fs::path dest_dir = final_path.has_parent_path() ? final_path.parent_path() : final_path;
    const std::uint64_t writers = receiver_tuning().io_readers;
    struct Unpacked {
      std::optional<std::string> write_error;  // the bundle file itself could not be written
      Result<std::uint64_t> count;
    };
    auto unpack_job = [temp, dest_dir, manifest = *request.bundle_manifest, writers,
                       plain = std::move(result.plain)]() -> Unpacked {
      Unpacked out;
      if (auto written = write_whole_file(temp, plain); !written) {
        out.write_error = written.error().message;
      } else {
        out.count = unpack_bundle(temp, dest_dir, manifest, writers);
      }
      std::error_code ec;
      fs::remove(temp, ec);
      return out;
    };
    std::optional<Unpacked> unpacked;
    std::string join_text;
    try {
      unpacked.emplace(co_await pool_->run(std::move(unpack_job)));
    } catch (...) {
      join_text = detail::join_failure_text(std::current_exception());
    }
    if (!unpacked) {
      std::error_code ec;
      fs::remove(temp, ec);
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle unpack failed: {}", join_text);
      co_return refuse("Bundle unpack failed: " + join_text);
    }
    if (unpacked->write_error) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to write bundle file: {}",
                   *unpacked->write_error);
      co_return refuse(std::move(*unpacked->write_error));
    }
    if (!unpacked->count) {
      const std::string text = unpacked->count.error().message;
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Bundle unpack failed: {}", text);
      co_return refuse("Bundle unpack failed: " + text);
    }
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] InitiateWithData bundle {} completed: unpacked {} files to {}",
                request.transfer_id, *unpacked->count, dest_dir.string());
    co_await report_receive_completed(request.transfer_id, request.file_size, 1, 1);
    co_return detail::success_response(protocols::TransferCompleted{true, result.digest});
  }

  auto write_job = [temp, plain = std::move(result.plain)]() { return write_whole_file(temp, plain); };
  std::optional<Result<void>> written;
  try {
    written.emplace(co_await pool_->run(std::move(write_job)));
  } catch (...) {
    written.emplace(Error(Errc::kInternal, "write task failed: " +
                                               detail::join_failure_text(std::current_exception())));
  }
  if (!*written) {
    const std::string text = written->error().message;
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] {}", text);
    std::error_code ec;
    fs::remove(temp, ec);
    co_return refuse(text);
  }
  set_file_mtime(temp, request.mtime);

  FinalizeRename renamed = rename_recreating_parent(temp, final_path);
  const std::error_code rename_error = renamed.error;
  const bool recreated = renamed.recreated;
  if (rename_error && !recreated) {
    std::error_code ec;
    if (fs::is_directory(final_path, ec)) {
      EP_LOG_ERROR(kReceiverTarget,
                   "[Receiver] Destination {} is a directory; refusing to overwrite it with a file",
                   final_path.string());
      fs::remove(temp, ec);
      co_return refuse(dest_name_conflict_message(final_path));
    }
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to rename file: {}", rename_error.message());
    fs::remove(temp, ec);
    co_return refuse("Failed to finalize file: " + rename_error.message());
  }
  if (recreated) {
    EP_LOG_INFO(kReceiverTarget,
                "[Receiver] InitiateWithData {} completed (dest dir recreated), file saved to {}",
                request.transfer_id, final_path.string());
  } else {
    EP_LOG_INFO(kReceiverTarget, "[Receiver] InitiateWithData {} completed, file saved to {}",
                request.transfer_id, final_path.string());
  }
  co_await report_receive_completed(request.transfer_id, request.file_size, 1, 1);
  co_return detail::success_response(protocols::TransferCompleted{true, result.digest});
}

// ------------------------------------------------------------------ Delta

asio::awaitable<TransferResponse> TransferReceiver::handle_delta(protocols::TransferDelta request) {
  TransferResponse answer = co_await handle_delta_inner(request);
  if (request.sync_context) {
    if (answer.success) {
      report_sync_leg(*request.sync_context, SyncLegStatus::kCompleted, request.new_file_size,
                      std::nullopt);
    } else {
      report_sync_leg(*request.sync_context, SyncLegStatus::kFailed, std::nullopt, answer.error);
    }
  }
  co_return answer;
}

asio::awaitable<TransferResponse> TransferReceiver::handle_delta_inner(
    protocols::TransferDelta& request) {
  if (request.compressed && *request.compressed == "zstd") {
    const std::size_t before = request.data.size();
    Result<Bytes> plain = co_await decompress_off_thread(std::move(request.data),
                                                         kDeltaDecompressLimit);
    if (!plain) {
      EP_LOG_ERROR(kReceiverTarget, "[Receiver] Delta decompression failed for {}: {}",
                   request.transfer_id, plain.error().message);
      co_return refuse("Delta decompression failed: " + plain.error().message);
    }
    request.data = std::move(*plain);
    EP_LOG_INFO(kReceiverTarget, "[Receiver] Decompressed delta {} ({} → {} bytes)",
                request.transfer_id, before, request.data.size());
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Delta transfer {}: {} ({} bytes delta, new size: {})",
              request.transfer_id, request.file_name, request.data.size(), request.new_file_size);
  std::optional<p2p::LocalShare> share = co_await shares_->find(request.dest_share_id);
  if (!share) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Share not found: {}", request.dest_share_id);
    co_return refuse("Destination Share not found");
  }
  auto dir = resolve_share_path(share->path, request.dest_path);
  if (!dir) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}",
                 request.dest_path, dir.error().message);
    co_return refuse("Invalid destination path: " + dir.error().message);
  }
  if (!is_plain_name(request.file_name)) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Path validation failed for '{}': {}",
                 request.file_name, kPathTraversal);
    co_return refuse(std::string("Invalid destination path: ") + kPathTraversal);
  }
  const fs::path target = *dir / request.file_name;
  // The old file must be a regular file here; a link is never followed out of the share.
  std::error_code ec;
  const auto old = fs::symlink_status(target, ec);
  if (ec || old.type() != fs::file_type::regular) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Old file not found for delta apply: {}",
                 target.string());
    co_return refuse("Old file not found for delta apply");
  }
  const fs::path temp = unique_temp_path(*dir, request.file_name);
  auto job = [target, temp, delta = std::move(request.data), checksum = request.new_checksum,
              size = request.new_file_size]() {
    return verify_delta_output(target, delta, temp, checksum, size);
  };
  std::optional<Result<void>> applied;
  try {
    applied.emplace(co_await pool_->run(std::move(job)));
  } catch (...) {
    applied.emplace(Error(Errc::kInternal, "delta apply task failed: " +
                                               detail::join_failure_text(std::current_exception())));
  }
  if (!*applied) {
    std::string text = applied->error().message;
    if (applied->error().cause) text += ": " + applied->error().cause.message();
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Delta apply failed: {}", text);
    fs::remove(temp, ec);
    co_return refuse("Delta apply failed: " + text);
  }
  set_file_mtime(temp, request.mtime);
  fs::rename(temp, target, ec);
  if (ec) {
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to replace file after delta apply: {}",
                 ec.message());
    std::error_code ignored;
    fs::remove(temp, ignored);
    co_return refuse("Failed to replace file: " + ec.message());
  }
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Delta transfer {} completed, file updated at {}",
              request.transfer_id, target.string());
  co_return detail::success_response(protocols::TransferCompleted{true, request.new_checksum});
}

}  // namespace tarnbeck::transfer
