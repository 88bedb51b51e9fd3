#include "core/sharelink/zip_layout.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tarnbeck::sharelink {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kFlags = 0x0808;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// A part size beyond the archive must not reserve memory the archive never fills.
constexpr std::uint64_t kMaxReserve = 64ULL << 20;

// Eight tables: the checksum advances eight bytes per step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}
constexpr auto kCrcTables = make_crc_tables();

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint16_t version(bool large) { return large ? 45 : 20; }

}  // namespace

void Crc32::update(std::span<const std::uint8_t> data) {
  const auto& t = kCrcTables;
  std::uint32_t c = state_;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                  (static_cast<std::uint32_t>(p[3]) << 24));
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  state_ = c;
}

void Crc32::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string zip_local_header(std::string_view name, bool large) {
  std::string out;
  out.reserve(kZipLocalHeaderBase + name.size());
  put32(out, kLocalSignature);
  put16(out, version(large));
  put16(out, kFlags);
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, 0);  // CRC-32, in the descriptor
  put32(out, 0);  // compressed size
  put32(out, 0);  // uncompressed size
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field length
  out += name;
  return out;
}

std::string zip_data_descriptor(std::uint32_t crc, std::uint64_t size, bool large) {
  std::string out;
  put32(out, kDescriptorSignature);
  put32(out, crc);
  if (large) {
    put64(out, size);
    put64(out, size);
  } else {
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(size));
  }
  return out;
}

std::string zip_central_header(const ZipCentralRecord& record, bool large) {
  std::string out;
  out.reserve((large ? 74 : 46) + record.name.size());
  put32(out, kCentralSignature);
  put16(out, version(large));  // made by
  put16(out, version(large));  // needed
  put16(out, kFlags);
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, record.crc);
  put32(out, large ? kMax32 : static_cast<std::uint32_t>(record.size));
  put32(out, large ? kMax32 : static_cast<std::uint32_t>(record.size));
  put16(out, static_cast<std::uint16_t>(record.name.size()));
  put16(out, large ? 28 : 0);  // extra field length
  put16(out, 0);               // comment length
  put16(out, 0);               // disk number start
  put16(out, 0);               // internal attributes
  put32(out, 0);               // external attributes
  put32(out, large ? kMax32 : static_cast<std::uint32_t>(record.local_offset));
  out += record.name;
  if (large) {
    put16(out, 0x0001);
    put16(out, 24);
    put64(out, record.size);
    put64(out, record.size);
    put64(out, record.local_offset);
  }
  return out;
}

std::string zip_end_records(std::uint64_t entries, std::uint64_t directory_offset,
                            std::uint64_t directory_size, bool large) {
  std::string out;
  if (large) {
    put32(out, kZip64EndSignature);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries);
    put64(out, entries);
    put64(out, directory_size);
    put64(out, directory_offset);

    put32(out, kZip64LocatorSignature);
    put32(out, 0);
    put64(out, directory_offset + directory_size);
    put32(out, 1);
  }
  const std::uint16_t count =
      large ? (entries < 0xFFFF ? static_cast<std::uint16_t>(entries) : 0xFFFF)
            : static_cast<std::uint16_t>(entries);
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, large ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put32(out, large ? kMax32 : static_cast<std::uint32_t>(directory_offset));
  put16(out, 0);
  return out;
}

PartSink::PartSink(std::uint64_t part_size, PartSender sender)
    : part_size_(part_size), sender_(std::move(sender)) {
  buffer_.reserve(std::min(part_size_, kMaxReserve));
}

std::optional<UploadError> PartSink::write_part_bytes(std::string_view data) {
  bytes_written_ += data.size();
  while (!data.empty()) {
    const std::size_t room = part_size_ - buffer_.size();
    const std::size_t take = std::min(room, data.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() == part_size_) {
      std::string part = std::move(buffer_);
      buffer_ = std::string();
      buffer_.reserve(std::min(part_size_, kMaxReserve));
      if (auto error = hand_over_part(std::move(part))) return error;
    }
  }
  return std::nullopt;
}

std::optional<UploadError> PartSink::flush() {
  if (buffer_.empty()) return std::nullopt;
  std::string part = std::move(buffer_);
  buffer_ = std::string();
  return hand_over_part(std::move(part));
}

std::optional<UploadError> PartSink::hand_over_part(std::string bytes) {
  ++parts_cut_;
  if (!sender_) return std::nullopt;
  return sender_(SharePart{parts_cut_, std::move(bytes)});
}

}  // namespace tarnbeck::sharelink
