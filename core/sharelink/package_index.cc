#include "core/sharelink/package_index.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <variant>

#include "core/codec/codec.h"
#include "core/codec/json_text.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::sharelink {
namespace {

constexpr std::string_view kTooLarge = "Package index stored representation exceeds 64 MiB";

void put_string(std::string_view s, std::string& out) { codec::append_json_string(out, s); }

void put_number(std::uint64_t v, std::string& out) {
  std::array<char, 24> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), end);
}

// A byte buffer that refuses to grow past the index limit; a refused write adds nothing.
class BoundedText {
 public:
  bool put(std::string_view s) {
    if (failed_ || s.size() > kPackageIndexMaxBytes - bytes_.size()) {
      failed_ = true;
      return false;
    }
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return true;
  }
  bool failed() const { return failed_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  bool failed_ = false;
};

}  // namespace

void write_package_index_entry(const PackageIndexEntryV1& entry, std::string& out) {
  out += entry.directory ? "{\"type\":\"directory\",\"path\":" : "{\"type\":\"file\",\"path\":";
  put_string(entry.path, out);
  if (!entry.directory) {
    out += ",\"dataOffset\":";
    put_number(entry.data_offset, out);
    out += ",\"size\":";
    put_number(entry.size, out);
    out += ",\"crc32\":";
    put_number(entry.crc32, out);
  }
  out.push_back('}');
}

std::expected<Bytes, std::string> serialize_package_index(const PackageIndexV1& index) {
  if (index.entries.size() > kPackageIndexMaxEntries) {
    return std::unexpected(
        fmt::format("Package index exceeds the maximum of {} entries", kPackageIndexMaxEntries));
  }
  BoundedText text;
  std::string piece = "{\"schemaVersion\":1,\"packageId\":";
  put_string(index.package_id, piece);
  piece += ",\"archive\":{\"etag\":";
  put_string(index.archive.etag, piece);
  piece += ",\"plaintextSize\":";
  put_number(index.archive.plaintext_size, piece);
  piece += ",\"storedSize\":";
  put_number(index.archive.stored_size, piece);
  piece += index.archive.encrypted ? ",\"encrypted\":true,\"encryptionChunkSize\":8388608"
                                   : ",\"encrypted\":false";
  piece += "},\"entries\":[";
  text.put(piece);
  for (std::size_t i = 0; i < index.entries.size() && !text.failed(); ++i) {
    piece.clear();
    if (i > 0) piece.push_back(',');
    write_package_index_entry(index.entries[i], piece);
    text.put(piece);
  }
  text.put("]}");
  if (text.failed()) return std::unexpected(std::string(kTooLarge));
  return text.take();
}

std::expected<crypto::Key32, std::string> package_index_key(const crypto::Key32& share_key) {
  auto key = crypto::derive_package_index_key(share_key);
  if (!key) return std::unexpected(key.error().message);
  return *key;
}

std::expected<Bytes, std::string> build_package_index(const PackageIndexV1& index,
                                                      const std::optional<crypto::Key32>& key) {
  auto text = serialize_package_index(index);
  if (!text || !key) return text;
  const std::uint64_t length = text->size();
  const std::uint64_t chunks = (length + kPackageIndexChunk - 1) / kPackageIndexChunk;
  const std::uint64_t stored = length + crypto::kSealOverhead * chunks;
  if (stored > kPackageIndexMaxBytes) return std::unexpected(std::string(kTooLarge));
  auto index_key = package_index_key(*key);
  if (!index_key) return std::unexpected(index_key.error());
  Bytes out;
  out.reserve(stored);
  std::uint32_t counter = 0;
  for (std::uint64_t at = 0; at < length;) {
    if (counter == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("Package index chunk count overflow");
    }
    ++counter;
    const std::uint64_t n = std::min(length - at, kPackageIndexChunk);
    auto sealed = crypto::seal_data(*index_key, std::span(*text).subspan(at, n), counter);
    if (!sealed) {
      return std::unexpected(fmt::format("Package index encryption failed at chunk {}", counter));
    }
    out.insert(out.end(), sealed->begin(), sealed->end());
    at += n;
  }
  return out;
}

namespace {

// The entry record as it is read: a union tagged by "type", each variant a record of its own.
struct DirectoryEntry {
  std::string path;
};
EP_RECORD(DirectoryEntry, EP_FIELD(path, "path"));

struct FileEntry {
  std::string path;
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};
EP_RECORD(FileEntry, EP_FIELD(path, "path"), EP_FIELD(data_offset, "dataOffset"),
          EP_FIELD(size, "size"), EP_FIELD(crc32, "crc32"));

struct TaggedEntry : std::variant<DirectoryEntry, FileEntry> {
  using variant::variant;
};
// Named as the record it is, so its reading errors name it.
[[maybe_unused]] constexpr auto codec_describe(std::type_identity<TaggedEntry>) {
  return codec::tagged_union<TaggedEntry>("PackageIndexEntryV1", "type",
                                          EP_CASE(DirectoryEntry, "directory", "Directory"),
                                          EP_CASE(FileEntry, "file", "File"));
}

PackageIndexEntryV1 record_of(TaggedEntry&& entry) {
  if (auto* dir = std::get_if<DirectoryEntry>(&entry)) {
    return PackageIndexEntryV1{.path = std::move(dir->path), .directory = true};
  }
  auto& file = std::get<FileEntry>(entry);
  return PackageIndexEntryV1{.path = std::move(file.path),
                             .data_offset = file.data_offset,
                             .size = file.size,
                             .crc32 = file.crc32};
}

}  // namespace

std::expected<PackageIndexEntryV1, std::string> parse_package_index_entry(std::string_view json) {
  auto entry = codec::read<TaggedEntry>(json);
  if (!entry) return std::unexpected(entry.error().message);
  return record_of(std::move(*entry));
}

std::expected<std::vector<PackageIndexEntryV1>, std::string> parse_package_index_entries(
    std::string_view json) {
  auto entries = codec::read<std::vector<TaggedEntry>>(json);
  if (!entries) return std::unexpected(entries.error().message);
  std::vector<PackageIndexEntryV1> out;
  out.reserve(entries->size());
  for (TaggedEntry& entry : *entries) out.push_back(record_of(std::move(entry)));
  return out;
}

}  // namespace tarnbeck::sharelink
