/*
 * Writes the index by hand as JSON text, so that member order and spacing are fixed, and
 * optionally cuts that text into sealed records. Data flows from serialize_package_index through
 * BoundedText into build_package_index, which returns the text as it is or encrypts it chunk by
 * chunk. The size limit is applied twice, to the text and to the sealed form, as sealing makes it
 * longer. Reading takes the opposite route for entries alone: a callback parse that spots repeated
 * members, then entry_from_json for types and ranges.
 */
#include "core/sharelink/package_index.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/codec/json_text.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"

namespace tarnbeck::sharelink {
namespace {

constexpr std::string_view kTooLarge = "Package index stored representation exceeds 64 MiB";

void put_string(std::string_view s, std::string& out) { codec::append_json_string(out, s); }

void put_number(std::uint64_t v, std::string& out) {
  // The largest 64-bit value has 20 digits, so 24 characters always suffice and the error code of
  // to_chars is not looked at.
  std::array<char, 24> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), end);
}

// A byte buffer that refuses to grow past the index limit; a refused write adds nothing.
class BoundedText {
 public:
  bool put(std::string_view s) {
    // The held bytes never exceed the limit, so the subtraction cannot wrap; with 67,108,860 bytes
    // held, 4 more fit and 5 are refused. A refusal is sticky: otherwise a shorter later piece
    // could still fit and leave a document with a hole.
    if (failed_ || s.size() > kPackageIndexMaxBytes - bytes_.size()) {
      failed_ = true;
      return false;
    }
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return true;
  }
  bool failed() const { return failed_; }
  // Empties the buffer, so it is the last call, made after failed() has been checked.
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
  // The chunk size is literal text here and does not follow a change to kPackageIndexChunk.
  piece += index.archive.encrypted ? ",\"encrypted\":true,\"encryptionChunkSize\":8388608"
                                   : ",\"encrypted\":false";
  piece += "},\"entries\":[";
  // The results of put are ignored on purpose: the failure sticks, stops the loop below and is
  // read once at the end.
  text.put(piece);
  // One entry is built at a time in the reused piece, so an oversized index is given up at the
  // first entry that does not fit instead of being written out whole.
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
  // Covers two cases with one return: the error of the serializer, and the plain text when there
  // is no key.
  if (!text || !key) return text;
  const std::uint64_t length = text->size();
  // Rounds up: 8,388,609 bytes make 2 chunks and, at 28 bytes of overhead each, 8,388,665 stored
  // bytes. The exact size is known before any key is derived or chunk sealed, so an index that is
  // too large costs no encryption.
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
    // Raised before use, so records count from 1 and the number in the error text below is the
    // record's own.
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

std::expected<PackageIndexEntryV1, std::string> entry_from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::unexpected("entry is not a JSON object");
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::unexpected("entry has no type");
  PackageIndexEntryV1 entry;
  if (*type == "directory") {
    entry.directory = true;
  } else if (*type != "file") {
    return std::unexpected(fmt::format("unknown entry type {}", type->dump()));
  }
  const auto path = doc.find("path");
  if (path == doc.end() || !path->is_string()) return std::unexpected("entry has no path text");
  entry.path = path->get<std::string>();
  // A directory returns before the number members are looked at, so a stray "size" of any type in
  // it is ignored like an unknown member.
  if (entry.directory) return entry;
  const auto number = [&](const char* name, std::uint64_t max,
                          std::uint64_t& into) -> std::optional<std::string> {
    const auto it = doc.find(name);
    if (it == doc.end()) return fmt::format("file entry has no {}", name);
    // The parser gives a negative number a signed type, and a fraction or an integer past 64 bits
    // a floating one, so the unsigned test refuses all three. It must come first, as the range
    // test reads the value as unsigned.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
      return fmt::format("file entry {} is not an unsigned number that fits", name);
    }
    into = it->get<std::uint64_t>();
    return std::nullopt;
  };
  // Read at 64 bits and narrowed only after the range check: 4294967296 is refused, where a direct
  // cast would turn it into 0.
  std::uint64_t crc = 0;
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  if (auto e = number("dataOffset", kMax64, entry.data_offset)) return std::unexpected(*e);
  if (auto e = number("size", kMax64, entry.size)) return std::unexpected(*e);
  if (auto e = number("crc32", 0xFFFF'FFFFu, crc)) return std::unexpected(*e);
  entry.crc32 = static_cast<std::uint32_t>(crc);
  return entry;
}

// Parses |json| as a document whose objects at |object_depth| are entries, refusing a member
// repeated inside one of them (the plain parser would keep the last).
std::expected<nlohmann::json, std::string> parse_entries_document(std::string_view json,
                                                                  int object_depth) {
  std::set<std::string> seen;
  bool repeated = false;
  // The root starts at depth 0 and an object's keys are reported one level deeper than its start.
  // A lone entry therefore starts at 0 with keys at 1, an entry in an array at 1 with keys at 2.
  // Clearing the set at each start lets different entries use the same names, and keys nested
  // deeper are not checked.
  const auto on_event = [&](int depth, nlohmann::json::parse_event_t event,
                            nlohmann::json& parsed) {
    if (depth == object_depth && event == nlohmann::json::parse_event_t::object_start) {
      seen.clear();
    } else if (depth == object_depth + 1 && event == nlohmann::json::parse_event_t::key &&
               !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // The last argument turns parse exceptions into a discarded value. That is tested before the
  // repeat flag, so broken text is reported as such even if a member was repeated before the
  // break.
  nlohmann::json doc = nlohmann::json::parse(json, on_event, false);
  if (doc.is_discarded()) return std::unexpected("not JSON");
  if (repeated) return std::unexpected("entry has a repeated member");
  return doc;
}

}  // namespace

std::expected<PackageIndexEntryV1, std::string> parse_package_index_entry(std::string_view json) {
  auto doc = parse_entries_document(json, 0);
  if (!doc) {
    // Matches the helper's error by its text, so the two strings must change together.
    if (doc.error() == "not JSON") return std::unexpected("entry is not a JSON object");
    return std::unexpected(doc.error());
  }
  return entry_from_json(*doc);
}

std::expected<std::vector<PackageIndexEntryV1>, std::string> parse_package_index_entries(
    std::string_view json) {
  auto doc = parse_entries_document(json, 1);
  if (!doc) return std::unexpected(doc.error());
  // Needed before the loop: iterating a JSON object would visit its member values as if they were
  // entries.
  if (!doc->is_array()) return std::unexpected("entries are not a JSON array");
  std::vector<PackageIndexEntryV1> out;
  out.reserve(doc->size());
  // The first bad entry fails the whole list; the order of the array is kept.
  for (const nlohmann::json& element : *doc) {
    auto entry = entry_from_json(element);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tarnbeck::sharelink
