/*
 * Turns completion receipts into small JSON files and back, with ReceiptWire as the form on disk
 * and StoredReceipt as the form in memory. Saving, removing and loading all derive the file name
 * from the transfer id through receipt_path, and loading recomputes it to reject a file whose
 * content names another transfer. Loading also cleans the folder, deleting the receipts it finds
 * unusable. The current time comes from the caller, and nothing here locks the folder.
 */
#include "core/transfer/receiver/receipt_store.h"

#include <system_error>

#include "core/codec/codec.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "platform/files.h"

namespace tarnbeck::transfer::detail {

// The initiator is plain text here, so an unknown one can be written as an empty string.
struct ReceiptWire {
  std::string transfer_id;
  std::string initiator;  // base58, empty when unknown
  std::string final_checksum;
  std::uint32_t total_chunks = 0;
  bool direct_pack = false;
  std::int64_t completed_at = 0;
};
// The quoted names are the keys in the files, so changing one changes the format of receipts
// already on disk.
EP_RECORD(ReceiptWire, EP_FIELD(transfer_id, "transfer_id"), EP_FIELD(initiator, "initiator"),
          EP_FIELD(final_checksum, "final_checksum"), EP_FIELD(total_chunks, "total_chunks"),
          EP_FIELD(direct_pack, "direct_pack"), EP_FIELD(completed_at, "completed_at"));

}  // namespace tarnbeck::transfer::detail

namespace tarnbeck::transfer {

namespace fs = std::filesystem;
using detail::ReceiptWire;

namespace {

constexpr std::string_view kReceiptSuffix = ".json";
// A receipt is a few hundred bytes; anything much bigger is not one.
constexpr std::uintmax_t kMaxReceiptBytes = 64u << 10;

// Gives nothing for text that does not decode, an empty transfer id or an initiator that is
// present but invalid; the loader then deletes the file. A bad initiator is not downgraded to an
// unknown one.
std::optional<StoredReceipt> parse_receipt(const std::string& text) {
  Result<ReceiptWire> wire = codec::read<ReceiptWire>(text);
  if (!wire || wire->transfer_id.empty()) return std::nullopt;
  StoredReceipt out;
  out.transfer_id = std::move(wire->transfer_id);
  if (!wire->initiator.empty()) {
    Result<p2p::PeerId> peer = p2p::PeerId::parse(wire->initiator);
    if (!peer) return std::nullopt;
    out.initiator = std::move(*peer);
  }
  out.final_checksum = std::move(wire->final_checksum);
  out.total_chunks = wire->total_chunks;
  out.direct_pack = wire->direct_pack;
  out.completed_at = wire->completed_at;
  return out;
}

}  // namespace

fs::path receipt_path(const fs::path& dir, std::string_view transfer_id) {
  return dir / (transfer_file_id(transfer_id) + std::string(kReceiptSuffix));
}

Result<void> save_completion_receipt(const fs::path& dir, const StoredReceipt& receipt) {
  EP_TRY(platform::ensure_directory(dir, 0700));
  // Filled by position, so the order must follow the fields of ReceiptWire.
  ReceiptWire wire{
      receipt.transfer_id,    receipt.initiator ? receipt.initiator->to_base58() : std::string(),
      receipt.final_checksum, receipt.total_chunks,
      receipt.direct_pack,    receipt.completed_at};
  std::string text;
  codec::append(text, wire);
  return platform::write_file_atomically(receipt_path(dir, receipt.transfer_id), text, 0600);
}

void remove_completion_receipt(const fs::path& dir, std::string_view transfer_id) {
  // The error code overload keeps a failed removal from throwing; the result is dropped on
  // purpose, as a missing file is fine.
  std::error_code ec;
  fs::remove(receipt_path(dir, transfer_id), ec);
}

std::vector<StoredReceipt> load_completion_receipts(const fs::path& dir,
                                                    std::chrono::seconds max_age,
                                                    std::int64_t now_unix) {
  std::vector<StoredReceipt> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // Deletion waits until the walk is over, because whether an iterator notices changes made to its
  // directory meanwhile is unspecified.
  std::vector<fs::path> unusable;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // A file named just ".json" has no id part and is left alone.
    if (name.size() <= kReceiptSuffix.size() || !name.ends_with(kReceiptSuffix)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a valid receipt is not a regular file
    // here and is neither read nor removed.
    const fs::file_status status = fs::symlink_status(path, sec);
    if (sec || !fs::is_regular_file(status)) continue;
    // Checked before reading, so an oversized file is never loaded into memory: 65536 bytes still
    // pass, 65537 do not.
    const std::uintmax_t size = fs::file_size(path, sec);
    if (sec || size > kMaxReceiptBytes) {
      unusable.push_back(path);
      continue;
    }
    Result<std::string> text = platform::read_file(path);
    // A file that cannot be read is kept, since nothing is known about its content.
    if (!text) continue;
    std::optional<StoredReceipt> receipt = parse_receipt(*text);
    // The name check leaves at most one receipt per transfer id. The age limit is exclusive: with
    // a limit of 86400 seconds, a receipt aged 86399 stays and one aged 86400 goes. A completion
    // time ahead of now skips the age test.
    if (!receipt || receipt_path(dir, receipt->transfer_id) != path ||
        (now_unix > receipt->completed_at && now_unix - receipt->completed_at >= max_age.count())) {
      unusable.push_back(path);
      continue;
    }
    // Corrects only the returned copy; the file keeps its later time.
    if (receipt->completed_at > now_unix) receipt->completed_at = now_unix;
    out.push_back(std::move(*receipt));
  }
  for (const fs::path& path : unusable) {
    std::error_code rec;
    fs::remove(path, rec);
  }
  return out;
}

}  // namespace tarnbeck::transfer
