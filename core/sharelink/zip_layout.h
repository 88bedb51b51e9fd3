// OVERVIEW: the byte layout of the package ZIP archive and the sink that cuts it into parts.
//
// Store mode, data descriptors (flags 0x0808: sizes follow, UTF-8 names), zero times, no extra
// field in local headers. The large form writes 24-byte descriptors, 74+n byte central headers
// carrying a ZIP64 extra field for every entry, and the ZIP64 end record and locator before the
// end record. All integers are little-endian.
//
//   archive = per entry (local header 30+n, data, descriptor 16|24)
//             + central headers (46+n | 74+n each) + [ZIP64 end 56 + locator 20] + end 22
//
// PartSink cuts the bytes written into parts of exactly |part_size| bytes (the last one holds
// the rest) numbered from 1, handing each one over the moment it is full. Blocking; one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sharelink/upload_error.h"

namespace tarnbeck::sharelink {

// The CRC-32 of the ZIP format (ISO 3309), computed incrementally.
class Crc32 {
 public:
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  std::uint32_t value() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

// What the central directory needs of one entry.
struct ZipCentralRecord {
  std::string name;  // as stored: a directory's ends in "/"
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t crc = 0;
};

inline constexpr std::uint64_t kZipLocalHeaderBase = 30;

std::string zip_local_header(std::string_view name, bool large);
std::string zip_data_descriptor(std::uint32_t crc, std::uint64_t size, bool large);
std::string zip_central_header(const ZipCentralRecord& record, bool large);
// The ZIP64 end record and locator (large form) and the end record.
std::string zip_end_records(std::uint64_t entries, std::uint64_t directory_offset,
                            std::uint64_t directory_size, bool large);

// One numbered part of the archive (or of a file), from 1.
struct SharePart {
  std::uint32_t part_number = 0;
  std::string bytes;
};

// Hands one part to the uploader, blocking while it has no room. Returns an error when the
// part cannot be handed over (the uploader is gone).
using PartSender = std::function<std::optional<UploadError>(SharePart)>;

inline constexpr std::string_view kChannelClosedText = "Upload channel closed (upload failed?)";

class PartSink {
 public:
  // REQUIRES: part_size > 0. Without a sender the parts are cut and dropped.
  PartSink(std::uint64_t part_size, PartSender sender);

  // Appends |data|, handing over every part that became full. After an error the sink must not
  // be written again.
  std::optional<UploadError> write_part_bytes(std::string_view data);
  // Hands over what is left as the last part (nothing when the buffer is empty).
  std::optional<UploadError> flush();

  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint32_t parts_cut() const { return parts_cut_; }

 private:
  std::optional<UploadError> hand_over_part(std::string bytes);

  std::uint64_t part_size_;
  PartSender sender_;
  std::string buffer_;
  std::uint64_t bytes_written_ = 0;
  std::uint32_t parts_cut_ = 0;
};

}  // namespace tarnbeck::sharelink
