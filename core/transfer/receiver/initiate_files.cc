// Initiate's file work: registering a parallel folder, resuming from the progress sidecar, and
// creating the temporary file of a fresh receive.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/transfer/common/disk_space.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "core/transfer/receiver/receive_budget.h"
#include "core/transfer/receiver/receiver_internal.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

namespace fs = std::filesystem;
using detail::kReceiverTarget;
using detail::make_error_response;
using detail::open_temp_in;
using detail::ready;
using protocols::TransferResponse;

namespace detail {

Result<platform::PositionedFile> open_temp_in(const platform::ConfinedDir& dir,
                                              std::string_view name,
                                              platform::PositionedFile::Mode mode) {
  if (mode == platform::PositionedFile::Mode::kCreateNew) {
    if (auto there = dir.entry_status(name);
        there && there->type != platform::EntryType::kDirectory) {
      (void)dir.remove_file(name);
    }
  }
  return platform::PositionedFile::open_in(dir, name, mode);
}

}  // namespace detail

namespace {

std::string open_error_text(const Error& e) { return e.cause ? e.cause.message() : e.message; }

// What the progress sidecar of a receive of |args| takes at most.
ProgressRecordSize sidecar_size(const TransferReceiver::InitiateArgs& args) {
  return progress_record_size(args.transfer_id, args.file_name, args.file_size, args.chunk_size,
                              args.total_chunks, args.checksum);
}

// The disk space a receive of |args| claims for its sidecar: the longest record twice, as the
// sidecar and the new one that replaces it are both on the disk while a save lands.
std::uint64_t sidecar_claim(const TransferReceiver::InitiateArgs& args) {
  return saturating_add(sidecar_size(args).most_bytes, sidecar_size(args).most_bytes);
}

// What a receive of |args| claims beside its bytes: its sidecar, and the folders its bundle's
// entries lie in (each made once, when it is unpacked or its packs staged).
std::uint64_t beside_claim(const TransferReceiver::InitiateArgs& args) {
  const std::uint64_t folders = args.bundle_folders > UINT64_MAX / kFolderClaimBytes
                                    ? UINT64_MAX
                                    : args.bundle_folders * kFolderClaimBytes;
  return saturating_add(sidecar_claim(args), folders);
}

// What a receive state of |args| is charged to its peer's memory budget: the state, its chunk
// table at the size the count allows, the bundle manifest it keeps, and, with chunks, the text
// a save of its sidecar holds at once.
std::uint64_t state_charge(const TransferReceiver::InitiateArgs& args) {
  return kReceiveStateCharge + args.total_chunks +
         (args.bundle_manifest ? args.bundle_manifest->size() : 0) +
         (args.total_chunks > 0 ? sidecar_size(args).encoding_bytes : 0);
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

}  // namespace

TransferResponse TransferReceiver::register_parallel_folder(const InitiateArgs& args,
                                                            const std::optional<crypto::Key32>& key,
                                                            const fs::path& dir) {
  Result<SpaceClaim> space = admit_space(args.requester, dir, args.transfer_id, args.file_size,
                                         args.bundle_manifest.has_value());
  if (!space) return make_error_response(space.error().message);
  Result<std::unique_ptr<MemoryCharge>> charge =
      charge_memory(args.requester, args.transfer_id, state_charge(args));
  if (!charge) return make_error_response(charge.error().message);
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Parallel folder mode for {}: registering dest dir {}",
              args.transfer_id, dir.string());
  auto state = new_state(args, key);
  state->space_claim = std::move(*space);
  state->memory_charge = std::move(*charge);
  state->final_path = dir;
  state->direct_pack.store(true);
  state->active_counter = acquire_active_transfer_counter();
  auto [already, r] = register_active_transfer(std::move(state));
  return already ? ready(r) : ready(std::nullopt);
}

// Resumes from the sidecar when it describes this transfer with this chunk plan, else starts
// afresh with a new temporary file.
TransferResponse TransferReceiver::start_receive_file(
    const InitiateArgs& args, const std::optional<crypto::Key32>& key, const InitiateTarget& target,
    std::optional<ResumedChunks> resumed, std::unique_ptr<MemoryCharge> charged, bool from_flags,
    std::shared_ptr<ReceiveState>& first_save) {
  const TempPaths& paths = target.paths;
  const bool bundle = args.bundle_manifest.has_value();
  auto fill_paths = [&](ReceiveState& state) {
    state.expected_checksum = args.checksum;
    state.final_path = target.final_path;
    state.temp_path = paths.temp;
    state.progress_path = paths.sidecar;
    state.chunk_size = args.chunk_size;
    state.total_chunks = args.total_chunks;
    state.bundle_manifest = args.bundle_manifest;
    state.folder = target.folder;
  };
  auto create_failed = [&](const Error& e) {
    std::string m = tag_storage_error("Failed to create file", e);
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Failed to create temp file {}: {}",
                 paths.temp.string(), m);
    return make_error_response(std::move(m));
  };

  // Resume from the sidecar when it describes this transfer with this chunk plan.
  const std::string temp_name = paths.temp.filename().string();
  if (resumed) {
    const ResumePoint& resume = resumed->point;
    EP_LOG_INFO(
        kReceiverTarget,
        "[Receiver] Found existing progress for transfer {}: {}/{} chunks, resuming from {}",
        args.transfer_id, resume.received, args.total_chunks, resume.first_missing);
    // The chunks on disk are counted as present: only the missing bytes are asked for.
    Result<SpaceClaim> space = admit_space(args.requester, target.dir, args.transfer_id,
                                           resume.bytes_missing, bundle, beside_claim(args));
    if (!space) return make_error_response(space.error().message);
    Result<std::unique_ptr<MemoryCharge>> charge =
        top_up_memory(std::move(charged), args.requester, args.transfer_id, state_charge(args));
    if (!charge) return make_error_response(charge.error().message);
    auto state = new_state(args, key);
    state->memory_charge = std::move(*charge);
    fill_paths(*state);
    std::uint32_t r = resume.first_missing;
    auto file = open_temp_in(target.handle, temp_name, platform::PositionedFile::Mode::kReadWrite);
    if (file) {
      if (auto sized = file->truncate(args.file_size); !sized) {
        EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to truncate temp file to expected size: {}",
                    sized.error().message);
      }
      // The table was built from the record off the Initiate lock.
      state->received = std::move(resumed->flags);
      const std::uint32_t count = resume.received;
      state->received_count.store(count);
      const std::uint64_t bytes = static_cast<std::uint64_t>(count) * args.chunk_size;
      state->bytes_done.store(std::min(args.file_size, bytes));
      state->bytes_at_last_save.store(state->bytes_done.load());
    } else {
      space->bytes = saturating_add(claimed_bytes(args.file_size, bundle), beside_claim(args));
      EP_LOG_WARN(kReceiverTarget,
                  "[Receiver] Failed to open existing temp file, starting fresh: {}",
                  open_error_text(file.error()));
      file = open_temp_in(target.handle, temp_name, platform::PositionedFile::Mode::kCreateNew);
      if (!file) return create_failed(file.error());
      state->reset_received(args.total_chunks);
      r = 0;
      // The sidecar on disk describes the file that could not be opened.
      from_flags = true;
    }
    state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*file)));
    space->base_done = state->bytes_done.load();
    state->space_claim = std::move(*space);
    state->active_counter = acquire_active_transfer_counter();
    std::shared_ptr<ReceiveState> registered = state;
    auto [already, r2] = register_active_transfer(std::move(state));
    // The sidecar on disk lags behind a record taken from the flags, or describes another file.
    if (!already && from_flags) first_save = std::move(registered);
    return ready(already ? r2 : r);
  }

  // Fresh start.
  Result<SpaceClaim> space = admit_space(args.requester, target.dir, args.transfer_id,
                                         args.file_size, bundle, beside_claim(args));
  if (!space) return make_error_response(space.error().message);
  if (target.handle.entry_status(temp_name)) {
    if (auto [active, r] = resume_point_if_active(args.transfer_id); active) return ready(r);
  }
  Result<std::unique_ptr<MemoryCharge>> charge =
      charge_memory(args.requester, args.transfer_id, state_charge(args));
  if (!charge) return make_error_response(charge.error().message);
  auto file = open_temp_in(target.handle, temp_name, platform::PositionedFile::Mode::kCreateNew);
  if (!file) return create_failed(file.error());
  auto state = new_state(args, key);
  state->space_claim = std::move(*space);
  state->memory_charge = std::move(*charge);
  fill_paths(*state);
  state->reset_received(args.total_chunks);
  state->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(*file)));
  state->active_counter = acquire_active_transfer_counter();
  // Its first sidecar is written once the Initiate lock is let go (save_first_progress): a
  // table of millions of chunks takes a while to write, and no other Initiate waits for it.
  std::shared_ptr<ReceiveState> registered = state;
  auto [already, r] = register_active_transfer(std::move(state));
  if (already) return ready(r);
  first_save = std::move(registered);
  EP_LOG_INFO(kReceiverTarget, "[Receiver] Ready to receive transfer {}", args.transfer_id);
  return ready(std::nullopt);
}

boost::asio::awaitable<void> TransferReceiver::save_first_progress(
    std::shared_ptr<ReceiveState> state) {
  auto job = [state] { return save_transfer_progress(*state); };
  Result<Result<void>> saved =
      co_await run_blocking_job(*pool_, std::move(job), "progress save task failed");
  if (!saved) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save initial progress: {}",
                saved.error().message);
  } else if (!*saved) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save initial progress: {}",
                saved->error().message);
  }
}

}  // namespace tarnbeck::transfer
