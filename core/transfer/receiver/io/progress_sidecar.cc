#include "core/transfer/receiver/io/progress_sidecar.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/codec/codec.h"
#include "platform/files.h"

namespace tarnbeck::transfer::detail {

// The record as stored: the flags stay a JSON value here because the codec reads into real
// bools only, and are checked one by one when read.
struct ProgressWire {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::string expected_checksum;
  nlohmann::json received_chunks;
};
EP_RECORD(ProgressWire, EP_FIELD(transfer_id, "transfer_id"), EP_FIELD(file_name, "file_name"),
          EP_FIELD(file_size, "file_size"), EP_FIELD(chunk_size, "chunk_size"),
          EP_FIELD(total_chunks, "total_chunks"), EP_FIELD(expected_checksum, "expected_checksum"),
          EP_FIELD(received_chunks, "received_chunks"));

}  // namespace tarnbeck::transfer::detail

namespace tarnbeck::transfer {

using detail::ProgressWire;

namespace {

// The record's text before its flags: the compact object up to the "[" that opens
// "received_chunks", its last key. The codec writes the other values, so their text is the one
// every writer of the record has produced.
std::string progress_head(std::string_view transfer_id, std::string_view file_name,
                          std::uint64_t file_size, std::uint32_t chunk_size,
                          std::uint32_t total_chunks, std::string_view expected_checksum) {
  ProgressWire wire{
      std::string(transfer_id),       std::string(file_name), file_size, chunk_size, total_chunks,
      std::string(expected_checksum), nlohmann::json::array()};
  std::string text;
  text.reserve(128);
  codec::append(text, wire);
  // Drops the empty array's "]" and the object's "}".
  text.resize(text.size() - 2);
  return text;
}

constexpr std::string_view kProgressTail = "]}";
// The longest text of one flag with the comma before it.
constexpr std::uint64_t kFlagTextBytes = 6;

// Hands |head|, the |count| flags that |flag_at| reads in turn and the record's end to |sink|,
// in pieces of about kProgressPieceBytes: the text is never held whole.
template <class FlagAt>
Result<void> encode_progress(std::string head, std::size_t count, const FlagAt& flag_at,
                             const platform::PieceSink& sink) {
  std::string piece = std::move(head);
  piece.reserve(piece.size() +
                std::min<std::uint64_t>(count * kFlagTextBytes, kProgressPieceBytes + 8) +
                kProgressTail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) piece += ',';
    piece += flag_at(i) ? "true" : "false";
    if (piece.size() >= kProgressPieceBytes) {
      EP_TRY(sink(piece));
      piece.clear();
    }
  }
  piece += kProgressTail;
  return sink(piece);
}

std::mutex& save_hook_mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(const ReceiveFile&)>& save_hook() {
  static std::function<void(const ReceiveFile&)> hook;
  return hook;
}

std::function<void(std::string_view)>& load_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::function<void(std::string_view)>& resumed_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

std::string write_transfer_progress(const TransferProgressData& record) {
  std::string text;
  const platform::PieceSink append = [&text](std::string_view piece) -> Result<void> {
    text.append(piece);
    return ok();
  };
  const auto flag_at = [&record](std::size_t i) { return record.received_chunks[i]; };
  (void)encode_progress(
      progress_head(record.transfer_id, record.file_name, record.file_size, record.chunk_size,
                    record.total_chunks, record.expected_checksum),
      record.received_chunks.size(), flag_at, append);
  return text;
}

ProgressRecordSize progress_record_size(std::string_view transfer_id, std::string_view file_name,
                                        std::uint64_t file_size, std::uint32_t chunk_size,
                                        std::uint32_t total_chunks,
                                        std::string_view expected_checksum) {
  const std::uint64_t head =
      progress_head(transfer_id, file_name, file_size, chunk_size, total_chunks, expected_checksum)
          .size() +
      kProgressTail.size();
  const std::uint64_t flags = total_chunks * kFlagTextBytes;
  return ProgressRecordSize{head + (flags > 0 ? flags - 1 : 0),
                            head + std::min<std::uint64_t>(flags, kProgressPieceBytes + 8)};
}

void set_progress_save_hook_for_testing(std::function<void(const ReceiveFile&)> hook) {
  std::lock_guard lock(save_hook_mu());
  save_hook() = std::move(hook);
}

TransferProgressData snapshot_transfer_progress(const ReceiveFile& state) {
  TransferProgressData record;
  record.transfer_id = state.transfer_id;
  record.file_name = state.file_name;
  record.file_size = state.file_size;
  record.chunk_size = state.chunk_size;
  record.total_chunks = state.total_chunks;
  record.expected_checksum = state.expected_checksum;
  record.received_chunks.reserve(state.received.size());
  for (const auto& flag : state.received) {
    record.received_chunks.push_back(flag.load() == kChunkRecorded);
  }
  return record;
}

namespace {

// REQUIRES: the caller holds state.sidecar_mu.
Result<void> save_transfer_progress_locked(
    ReceiveFile& state, platform::ReplaceSync sync = platform::ReplaceSync::kDevice) {
  // Read before the flags: every chunk counted here has its flag set already (a chunk's flag
  // is set before it is counted), so the record holds at least these.
  if (state.discarded.load()) return ok();  // the receive is gone with its files
  const std::uint32_t count = state.received_count.load();
  std::function<void(const ReceiveFile&)> hook;
  {
    std::lock_guard lock(save_hook_mu());
    hook = save_hook();
  }
  if (hook) hook(state);
  // The flags are read as the text is written, under the lock: a save that starts later always
  // shows at least what an earlier one showed, and lands after it.
  const ChunkFlags& flags = state.received;
  const auto flag_at = [&flags](std::size_t i) { return flags[i].load() == kChunkRecorded; };
  const platform::PieceSource source = [&state, &flags, &flag_at](const platform::PieceSink& sink) {
    return encode_progress(
        progress_head(state.transfer_id, state.file_name, state.file_size, state.chunk_size,
                      state.total_chunks, state.expected_checksum),
        flags.size(), flag_at, sink);
  };
  const std::string name = state.progress_path.filename().string();
  std::optional<platform::ConfinedDir> dir;
  if (state.folder.empty()) {
    EP_TRY(platform::write_file_atomically_from(state.progress_path, source, 0644, sync));
  } else {
    Result<platform::ConfinedDir> opened = open_share_folder(state.folder, false);
    if (!opened) return std::move(opened).error();
    dir = std::move(*opened);
    EP_TRY(dir->replace_file_from(name, source, 0644, sync));
  }
  if (state.discarded.load()) {
    // Dropped while this save was at work: what it wrote goes as well, so a removed sidecar
    // never comes back.
    if (dir) {
      (void)dir->remove_file(name);
    } else {
      std::error_code ec;
      std::filesystem::remove(state.progress_path, ec);
    }
    return ok();
  }
  state.saved_count.store(count);
  return ok();
}

}  // namespace

Result<void> save_transfer_progress(ReceiveFile& state) {
  std::lock_guard lock(state.sidecar_mu);
  return save_transfer_progress_locked(state);
}

Result<bool> save_unsaved_progress(ReceiveFile& state, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.sidecar_mu);
  if (state.progress_path.empty() || state.total_chunks == 0 ||
      state.received_count.load() >= state.total_chunks) {
    return false;
  }
  const std::uint64_t done = state.bytes_done.load();
  std::uint64_t last = state.bytes_at_last_save.load();
  if (done <= last || done - last < progress_save_floor(state)) return false;
  while (last < done && !state.bytes_at_last_save.compare_exchange_weak(last, done)) {
  }
  state.last_save_at_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  EP_TRY(save_transfer_progress_locked(state));
  return true;
}

Result<bool> save_recorded_chunk(ReceiveFile& state, std::uint32_t count) {
  if (state.progress_path.empty() || state.total_chunks == 0 ||
      state.total_chunks > kProgressFollowChunks) {
    return false;
  }
  std::lock_guard lock(state.sidecar_mu);
  if (state.saved_count.load() >= count || state.received_count.load() >= state.total_chunks) {
    return false;
  }
  EP_TRY(save_transfer_progress_locked(state, platform::ReplaceSync::kKernel));
  return true;
}

std::uint64_t progress_save_floor(const ReceiveFile& state) {
  return state.total_chunks > kProgressFollowChunks ? state.total_chunks * kFlagTextBytes : 0;
}

bool progress_save_due(ReceiveFile& state, std::uint32_t index,
                       std::chrono::steady_clock::time_point now) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t interval_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressSaveInterval).count();
  const std::uint64_t done = state.bytes_done.load();
  std::uint64_t last = state.bytes_at_last_save.load();
  auto claim_bytes = [&state, done, &last] {
    while (last < done && !state.bytes_at_last_save.compare_exchange_weak(last, done)) {
    }
  };
  const bool last_chunk = state.received_count.load() >= state.total_chunks;
  const std::uint64_t floor = progress_save_floor(state);
  const bool enough = done >= last && done - last >= floor;
  if (last_chunk || (index % 100 == 0 && enough)) {
    claim_bytes();
    state.last_save_at_ns.store(now_ns);
    return true;
  }
  std::int64_t at = state.last_save_at_ns.load();
  if (at == 0) {
    // No save claimed yet: the interval counts from the first chunk seen.
    state.last_save_at_ns.compare_exchange_strong(at, now_ns);
  } else if (enough) {
    while (now_ns - at >= interval_ns) {
      if (state.last_save_at_ns.compare_exchange_weak(at, now_ns)) {
        claim_bytes();
        return true;
      }
    }
  }
  while (done >= last && done - last >= std::max(kProgressSaveBytes, floor)) {
    if (state.bytes_at_last_save.compare_exchange_weak(last, done)) {
      state.last_save_at_ns.store(now_ns);
      return true;
    }
  }
  return false;
}

namespace {

// The record of |text| when it is in the form the writer produces (the head exactly as the
// writer would write it, then the flags, then the end): read flag by flag, never as a JSON
// value. Outer none: |text| is in another form; inner none: it is in this form but unreadable
// (its flags do not match its chunk count).
std::optional<std::optional<TransferProgressData>> parse_written_progress(
    std::string_view text, const ProgressReadHold& hold, std::optional<Error>& refused) {
  constexpr std::string_view kFlagsKey = ",\"received_chunks\":[";
  const std::size_t key = text.find(kFlagsKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t flags_at = key + kFlagsKey.size();
  const std::string_view head = text.substr(0, flags_at);
  // The head is parsed as a JSON value: only as long as a record in another form may be.
  if (head.size() > kProgressLooseBytes) return std::nullopt;
  if (hold) {
    if (Result<void> held = hold(head.size() * kProgressValueCost); !held) {
      refused = std::move(held).error();
      return std::nullopt;
    }
  }
  Result<ProgressWire> wire = codec::read<ProgressWire>(std::string(head) + "]}");
  if (!wire || progress_head(wire->transfer_id, wire->file_name, wire->file_size, wire->chunk_size,
                             wire->total_chunks, wire->expected_checksum) != head) {
    return std::nullopt;
  }
  TransferProgressData record{wire->transfer_id,
                              wire->file_name,
                              wire->file_size,
                              wire->chunk_size,
                              wire->total_chunks,
                              wire->expected_checksum,
                              {}};
  // Sized by the text, never by the count it names.
  record.received_chunks.reserve((text.size() - flags_at) / 5);
  std::string_view rest = text.substr(flags_at);
  if (!rest.starts_with(']')) {
    for (;;) {
      if (rest.starts_with("true")) {
        record.received_chunks.push_back(true);
        rest.remove_prefix(4);
      } else if (rest.starts_with("false")) {
        record.received_chunks.push_back(false);
        rest.remove_prefix(5);
      } else {
        return std::nullopt;
      }
      if (!rest.starts_with(',')) break;
      rest.remove_prefix(1);
    }
  }
  if (rest != kProgressTail) return std::nullopt;
  // A flag list that does not match the chunk count cannot say which chunks are on disk.
  if (record.received_chunks.size() != record.total_chunks) {
    return std::optional<TransferProgressData>();
  }
  return std::optional<TransferProgressData>(std::move(record));
}

Result<std::optional<TransferProgressData>> parse_transfer_progress(
    const std::string& text, const ProgressReadHold& hold = nullptr) {
  std::optional<Error> refused;
  if (auto written = parse_written_progress(text, hold, refused)) return std::move(*written);
  if (refused) return std::move(*refused);
  // Any other form is read as a JSON value, which costs many times its text: only a small one.
  if (text.size() > kProgressLooseBytes) return std::optional<TransferProgressData>();
  if (hold) EP_TRY(hold(text.size() * kProgressValueCost));
  Result<ProgressWire> wire = codec::read<ProgressWire>(text);
  if (!wire || !wire->received_chunks.is_array()) return std::optional<TransferProgressData>();
  TransferProgressData record{wire->transfer_id,
                              wire->file_name,
                              wire->file_size,
                              wire->chunk_size,
                              wire->total_chunks,
                              wire->expected_checksum,
                              {}};
  record.received_chunks.reserve(wire->received_chunks.size());
  for (const nlohmann::json& flag : wire->received_chunks) {
    if (!flag.is_boolean()) return std::optional<TransferProgressData>();
    record.received_chunks.push_back(flag.get<bool>());
  }
  // A flag list that does not match the chunk count cannot say which chunks are on disk.
  if (record.received_chunks.size() != record.total_chunks)
    return std::optional<TransferProgressData>();
  return std::optional<TransferProgressData>(std::move(record));
}

}  // namespace

std::optional<TransferProgressData> load_transfer_progress(const std::filesystem::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_transfer_progress(*text).value_or(std::nullopt);
}

std::optional<TransferProgressData> load_transfer_progress_in(const platform::ConfinedDir& dir,
                                                              std::string_view name,
                                                              std::uint64_t max_bytes) {
  return load_transfer_progress_held(dir, name, max_bytes, nullptr).value_or(std::nullopt);
}

Result<std::optional<TransferProgressData>> load_transfer_progress_held(
    const platform::ConfinedDir& dir, std::string_view name, std::uint64_t max_bytes,
    const ProgressReadHold& hold) {
  const std::optional<TransferProgressData> none;
  Result<platform::ConfinedFile> file = dir.open_file(name);
  if (!file) return none;
  Result<platform::EntryInfo> info = file->status();
  if (!info || info->size > max_bytes) return none;
  // Held once at its size: a string grown piece by piece may take twice its text.
  const std::uint64_t size = info->size;
  if (hold) EP_TRY(hold(size + kProgressPieceBytes + size / 40 + 8));
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  std::vector<std::uint8_t> buffer(kProgressPieceBytes);
  for (;;) {
    Result<std::size_t> n = file->read(buffer);
    if (!n) return none;
    if (*n == 0) break;
    if (*n > size || text.size() > size - *n) return none;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(save_hook_mu());
    hook = load_hook();
  }
  if (hook) hook(name);
  return parse_transfer_progress(text, hold);
}

void set_progress_load_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(save_hook_mu());
  load_hook() = std::move(hook);
}

std::optional<ResumePoint> resume_point_for(const TransferProgressData& record,
                                            std::string_view transfer_id,
                                            std::uint32_t total_chunks, std::uint32_t chunk_size,
                                            std::uint64_t file_size) {
  if (record.transfer_id != transfer_id || record.total_chunks != total_chunks ||
      record.chunk_size != chunk_size || record.received_chunks.size() != total_chunks) {
    return std::nullopt;
  }
  ResumePoint point;
  point.received = static_cast<std::uint32_t>(
      std::count(record.received_chunks.begin(), record.received_chunks.end(), true));
  auto missing = std::find(record.received_chunks.begin(), record.received_chunks.end(), false);
  point.first_missing = static_cast<std::uint32_t>(missing - record.received_chunks.begin());
  std::uint64_t have = static_cast<std::uint64_t>(chunk_size) * point.received;
  point.bytes_missing = file_size - std::min(file_size, have);
  return point;
}

std::optional<ResumedChunks> resumed_chunks_for(const TransferProgressData& record,
                                                std::string_view transfer_id,
                                                std::uint32_t total_chunks,
                                                std::uint32_t chunk_size, std::uint64_t file_size) {
  if (record.transfer_id != transfer_id || record.total_chunks != total_chunks ||
      record.chunk_size != chunk_size || record.received_chunks.size() != total_chunks) {
    return std::nullopt;
  }
  ResumedChunks out{ResumePoint{}, ChunkFlags(total_chunks)};
  ResumePoint& point = out.point;
  point.first_missing = total_chunks;
  for (std::uint32_t i = 0; i < total_chunks; ++i) {
    if (record.received_chunks[i]) {
      out.flags[i].store(kChunkRecorded, std::memory_order_relaxed);
      ++point.received;
    } else if (point.first_missing == total_chunks) {
      point.first_missing = i;
    }
  }
  const std::uint64_t have = static_cast<std::uint64_t>(chunk_size) * point.received;
  point.bytes_missing = file_size - std::min(file_size, have);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(save_hook_mu());
    hook = resumed_hook();
  }
  if (hook) hook(transfer_id);
  return out;
}

void set_resumed_chunks_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(save_hook_mu());
  resumed_hook() = std::move(hook);
}

}  // namespace tarnbeck::transfer
