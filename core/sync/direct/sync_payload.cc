/*
 * Turns a local file into the bytes of a sync transfer and then into the request that carries
 * them. prepare_sync_payload reads the file once, tries a librsync delta when the receiver's
 * signature is given, and falls back to the whole file when the delta fails or saves too little.
 * The result is compressed unless it is going to be sealed. build_sync_transfer_request then seals
 * it if there is a receiver key and moves the bytes into a delta or whole-file request, so it
 * works once per payload.
 */
#include "core/sync/direct/sync_payload.h"

#include <fmt/format.h>
#include <librsync.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/sync/files/source_walker.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "platform/files.h"

namespace tarnbeck::sync {
namespace {

constexpr std::uint32_t kMd4SigMagic = 0x72730136;
constexpr std::uint32_t kBlake2SigMagic = 0x72730137;
// Three big-endian 32-bit fields: magic, block length and strong sum length.
constexpr std::size_t kSigHeader = 12;

// Reads 4 bytes, which the caller must have checked to exist; 00 00 08 00 gives 2048. Each byte is
// widened before the shift so that a high bit never lands in a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Checks the shape of a signature before librsync sees it. After the header come entries of
// strong_len + 4 bytes: with strong_len 32, a signature of 84 bytes holds (84 - 12) / 36 = 2
// entries, and one of 85 bytes is refused. A header with no entries passes.
bool signature_well_formed(const Bytes& sig) {
  if (sig.size() < kSigHeader) return false;
  const std::uint32_t magic = be32(sig.data());
  if (magic != kMd4SigMagic && magic != kBlake2SigMagic) return false;
  const std::uint32_t block_len = be32(sig.data() + 4);
  const std::uint32_t strong_len = be32(sig.data() + 8);
  if (block_len == 0 || strong_len == 0 || strong_len > 32) return false;
  return (sig.size() - kSigHeader) % (std::uint64_t{strong_len} + 4) == 0;
}

// Feeds |input| through |job| and appends what it writes to |out|.
rs_result drive_job(rs_job_t* job, const std::uint8_t* input, std::size_t size, Bytes* out) {
  rs_buffers_t buffers{};
  buffers.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input));
  buffers.avail_in = size;
  // The whole input is handed over at once, so RS_BLOCKED can only mean that the output piece is
  // full. The loop then empties it and goes on, and any other result ends it.
  buffers.eof_in = 1;
  std::vector<char> piece(64 * 1024);
  rs_result result;
  do {
    buffers.next_out = piece.data();
    buffers.avail_out = piece.size();
    result = rs_job_iter(job, &buffers);
    if (out != nullptr) {
      // avail_out holds the space left, so the difference is what this round wrote. A null out
      // drops the output, as when a signature is loaded.
      const std::size_t made = piece.size() - buffers.avail_out;
      out->insert(out->end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(made));
    }
  } while (result == RS_BLOCKED);
  return result;
}

// Owns the librsync signature and frees it on every return path. It cannot be copied, since two
// owners would free the same pointer.
struct Signature {
  rs_signature_t* sig = nullptr;
  Signature() = default;
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  ~Signature() {
    if (sig != nullptr) rs_free_sumset(sig);
  }
};

// The compression field must always describe the bytes beside it: "zstd" when compress_chunk gave
// a result, unset when it gave none and the data goes out as it is.
void offer_compression(SyncPreparedPayload& payload, Bytes data, std::string_view relative_path) {
  if (std::optional<Bytes> packed = transfer::compress_chunk(data, relative_path)) {
    payload.bytes = std::move(*packed);
    payload.compression = "zstd";
  } else {
    payload.bytes = std::move(data);
    payload.compression.reset();
  }
}

// With a pinned identity the file is opened through open_pinned, and size and content come from
// that one open reader; without one it is simply read by path.
Result<std::string> read_whole(const std::filesystem::path& path,
                               const std::optional<platform::FileIdentity>& pinned) {
  if (!pinned) return platform::read_file(path);
  Result<platform::FileReader> reader = platform::FileReader::open_pinned(path, *pinned);
  if (!reader) return std::move(reader).error();
  std::string content;
  // The text is sized from the open file, and the reads go through a buffer on the stack: a
  // zero-filled read buffer of 256 KiB per file (mostly files of a few KiB) cost more than the
  // read, in page faults, zeroing and the allocator handing the pages back.
  if (Result<platform::FileStatus> status = reader->status(); status) {
    // Only a hint for the allocation. A failed status is ignored, and the loop below reads until 0
    // bytes come back, whatever size was reported.
    content.reserve(static_cast<std::size_t>(status->size) + 1);
  }
  std::array<std::uint8_t, 64 * 1024> block;
  for (;;) {
    Result<std::size_t> n = reader->read(block);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(block.data()), *n);
  }
  return content;
}

}  // namespace

// The delta must be strictly smaller than 70% of the file, rounded down, and within
// kMaxSyncDeltaBytes. For a file of 101 bytes the cap is 70, so 69 bytes pass and 70 do not. For
// files of 0 or 1 byte the cap is 0 and no delta passes.
bool delta_worthwhile(std::uint64_t delta_len, std::uint64_t file_len) {
  const double limit = std::floor(0.7 * static_cast<double>(file_len));
  std::uint64_t cap = 0;
  // Converting a double outside the range of the integer type is undefined, so the limit is
  // clamped before the cast.
  if (limit >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    cap = std::numeric_limits<std::uint64_t>::max();
  } else if (limit > 0) {
    cap = static_cast<std::uint64_t>(limit);
  }
  return delta_len < cap && delta_len <= kMaxSyncDeltaBytes;
}

Result<Bytes> compute_sync_delta(const std::filesystem::path& local_path,
                                 std::string_view signature_b64) {
  Result<Bytes> sig_bytes = base64_decode(signature_b64);
  if (!sig_bytes) return Error(Errc::kInvalidInput, "Failed to decode base64 signature");
  // The signature is checked before the file is read, so a bad one costs no file work.
  // compute_sync_delta_of gets the base64 text and decodes it again.
  if (!signature_well_formed(*sig_bytes)) {
    return Error(Errc::kInvalidInput, "Failed to deserialize signature");
  }
  Result<std::string> content = platform::read_file(local_path);
  if (!content) {
    return Error(content.error().code,
                 fmt::format("Failed to read new file: {}", content.error().message));
  }
  return compute_sync_delta_of(*content, signature_b64, local_path);
}

// Works on content already in memory; local_path serves only the error texts. The steps must keep
// their order: load the signature, build its hash table, then start the delta job that searches
// it.
Result<Bytes> compute_sync_delta_of(std::string_view content, std::string_view signature_b64,
                                    const std::filesystem::path& local_path) {
  Result<Bytes> sig_bytes = base64_decode(signature_b64);
  if (!sig_bytes) return Error(Errc::kInvalidInput, "Failed to decode base64 signature");
  if (!signature_well_formed(*sig_bytes)) {
    return Error(Errc::kInvalidInput, "Failed to deserialize signature");
  }
  Signature sig;
  rs_job_t* load = rs_loadsig_begin(&sig.sig);
  if (load == nullptr) return Error(Errc::kInvalidInput, "Failed to deserialize signature");
  const rs_result loaded = drive_job(load, sig_bytes->data(), sig_bytes->size(), nullptr);
  // The job is freed before its result is looked at, so success and failure both release it.
  rs_job_free(load);
  if (loaded != RS_DONE || sig.sig == nullptr) {
    return Error(Errc::kInvalidInput, "Failed to deserialize signature");
  }
  if (rs_build_hash_table(sig.sig) != RS_DONE) {
    return Error(Errc::kInvalidInput, "Failed to deserialize signature");
  }
  // The delta job uses the signature, so it must be freed before sig goes out of scope.
  rs_job_t* delta = rs_delta_begin(sig.sig);
  const std::string where = utf8_lossy(local_path.native());
  if (delta == nullptr) {
    return Error(Errc::kInternal, fmt::format("Failed to compute delta for {}: {}", where,
                                              "delta job could not be created"));
  }
  Bytes out;
  const rs_result done =
      drive_job(delta, reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), &out);
  rs_job_free(delta);
  // What a failed job has already written to out is dropped; callers never get a partial delta.
  if (done != RS_DONE) {
    return Error(Errc::kInternal,
                 fmt::format("Failed to compute delta for {}: {}", where, rs_strerror(done)));
  }
  return out;
}

Result<SyncPreparedPayload> prepare_sync_payload(
    const std::filesystem::path& local_path, std::string_view relative_path,
    const std::optional<std::string>& signature,
    const std::optional<platform::FileIdentity>& pinned, bool sealed) {
  Result<std::string> content = read_whole(local_path, pinned);
  if (!content) {
    return Error(content.error().code, fmt::format("read failed: {}", content.error().message));
  }
  SyncPreparedPayload payload;
  // Checksum, length and delta all come from this one read, so they describe the same bytes even
  // if the file changes on disk meanwhile.
  payload.checksum = transfer::compute_checksum(std::string_view(*content));
  payload.file_length = content->size();
  if (signature) {
    Result<Bytes> delta = compute_sync_delta_of(*content, *signature, local_path);
    if (!delta) {
      // A failed delta is logged but is no error for the caller; control runs on to the whole-file
      // path below.
      EP_LOG_WARN(kSyncLogTarget,
                  "[SyncEngine] Delta computation failed for {}, falling back to whole file: {}",
                  relative_path, delta.error().message);
    } else if (delta_worthwhile(delta->size(), payload.file_length)) {
      // The size is taken now because the delta is moved away below.
      const std::uint64_t d = delta->size();
      const std::uint64_t n = payload.file_length;
      // For the log only: a delta of 250 bytes for a file of 1000 gives 75.0%.
      const double savings =
          (1.0 - static_cast<double>(d) / static_cast<double>(std::max<std::uint64_t>(n, 1))) *
          100.0;
      EP_LOG_INFO(kSyncLogTarget,
                  "[SyncEngine] Using delta for {} ({} bytes delta vs {} bytes file, {:.1f}% "
                  "savings)",
                  relative_path, d, n, savings);
      payload.kind = PayloadKind::kDelta;
      // The size before compression, which the request reports as delta_size.
      payload.raw_delta_size = d;
      // A payload to be sealed stays uncompressed, because build_sync_transfer_request refuses to
      // seal a compressed one.
      if (sealed) {
        payload.bytes = std::move(*delta);
        return payload;
      }
      offer_compression(payload, std::move(*delta), relative_path);
      return payload;
    } else {
      EP_LOG_INFO(kSyncLogTarget,
                  "[SyncEngine] Delta not worthwhile for {} ({} vs {} bytes), using whole file",
                  relative_path, delta->size(), payload.file_length);
    }
  }
  Bytes whole(content->begin(), content->end());
  // The text is no longer needed once copied. Giving it up here keeps a second copy of the file
  // from staying in memory while compression allocates its own output.
  content->clear();
  content->shrink_to_fit();
  if (sealed) {
    payload.bytes = std::move(whole);
    return payload;
  }
  offer_compression(payload, std::move(whole), relative_path);
  return payload;
}

Result<protocols::TransferRequest> build_sync_transfer_request(
    SyncPreparedPayload& payload, TransferPlacement placement,
    const std::optional<std::string>& receiver_key) {
  if (payload.bytes_taken) return Error(Errc::kInvalidInput, "payload buffer unavailable");
  // Set before the steps that can fail, so a payload whose sealing failed cannot be used again
  // either; the caller has to prepare a new one.
  payload.bytes_taken = true;
  std::optional<std::string> sender_public_key;
  if (receiver_key) {
    if (payload.compression) {
      return Error(Errc::kInvalidInput, "a compressed payload cannot be sealed");
    }
    // Sealing needs the transfer id, so it must run before placement.transfer_id is moved into a
    // request below.
    EP_ASSIGN_OR_RETURN(
        transfer::SealedPayload sealed,
        transfer::seal_whole_payload(*receiver_key, placement.transfer_id, payload.bytes));
    payload.bytes = std::move(sealed.data);
    sender_public_key = std::move(sealed.sender_public_key);
  }
  if (payload.kind == PayloadKind::kDelta) {
    protocols::TransferDelta delta;
    delta.sender_public_key = std::move(sender_public_key);
    delta.transfer_id = std::move(placement.transfer_id);
    delta.source_path = std::move(placement.relative_path);
    delta.dest_share_id = std::move(placement.target_share_id);
    delta.dest_path = std::move(placement.parent);
    delta.file_name = std::move(placement.file_name);
    // The length of the complete new file, not of data, which holds a delta and may be compressed
    // or sealed. The checksum likewise covers the complete file.
    delta.new_file_size = payload.file_length;
    delta.old_file_size = 0;
    delta.new_checksum = payload.checksum;
    delta.mtime = placement.mtime;
    delta.delta_size = payload.raw_delta_size;
    delta.compressed = payload.compression;
    delta.sync_context = std::move(placement.sync_context);
    delta.data = std::move(payload.bytes);
    return protocols::TransferRequest(std::move(delta));
  }
  protocols::TransferInitiateWithData whole;
  whole.sender_public_key = std::move(sender_public_key);
  whole.transfer_id = std::move(placement.transfer_id);
  whole.source_path = std::move(placement.relative_path);
  whole.dest_share_id = std::move(placement.target_share_id);
  whole.dest_path = std::move(placement.parent);
  whole.file_name = std::move(placement.file_name);
  whole.file_size = payload.file_length;
  // Checksum and length are copied, so they stay readable in the payload after the call; only its
  // bytes are moved out.
  whole.checksum = payload.checksum;
  whole.mtime = placement.mtime;
  whole.compressed = payload.compression;
  whole.sync_context = std::move(placement.sync_context);
  whole.data = std::move(payload.bytes);
  return protocols::TransferRequest(std::move(whole));
}

}  // namespace tarnbeck::sync
