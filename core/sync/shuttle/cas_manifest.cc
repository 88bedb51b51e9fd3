/*
 * Builds, checks and normalises the manifest of a synced folder. Building walks the root, takes
 * unchanged files over from a base manifest, chunks the rest and then normalises, since packs
 * copied from the base may hold chunks that no file names any more. Parsing runs the other way:
 * text is read, its schema checked and the whole validated before shell metadata is dropped.
 * Validation goes from single entries to rules across files and then to packs, and later checks
 * index and compare on the strength of earlier ones.
 */
#include "core/sync/shuttle/cas_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/base/blake3_hasher.h"
#include "core/sync/files/source_walker.h"
#include "platform/file_reader.h"

namespace tarnbeck::shuttle {
namespace {

Error corrupt(std::string message) { return Error(Errc::kCorrupt, std::move(message)); }

Error caused(std::string outer, Error inner) { return std::move(inner).wrap(std::move(outer)); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A relative path of plain names: no drive designator, no root, no leading '.' name, no '..'.
bool is_plain_relative(std::string_view rest) {
  // A letter and a colon at the start are refused even without a slash after them, so both "c:/x"
  // and "c:x" fail.
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') return false;
  // front() needs a non-empty view; validate_path tests for that before calling.
  if (rest.front() == '/') return false;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view name = rest.substr(pos, end - pos);
    if (first) {
      if (name == "." || name == "..") return false;
      first = false;
    } else if (name == "..") {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

Result<void> validate_path(const std::string& p, const CasFile& entry) {
  if (p.empty()) return corrupt("invalid manifest path: empty");
  // Windows treats a backslash as a separator, and a NUL ends the name in C-style system calls, so
  // either could make the path on disk differ from the one checked here.
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) {
    return corrupt("invalid manifest path: " + p);
  }
  if (entry.is_dir && p.back() != '/') {
    return corrupt("directory manifest path must end with slash: " + p);
  }
  // The name check works without trailing slashes: "a/b/" is examined as "a/b", while "/" shrinks
  // to nothing and is refused.
  std::string_view rest = p;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || !is_plain_relative(rest)) return corrupt("invalid manifest path: " + p);
  return ok();
}

Result<void> validate_entry(const std::string& p, const CasFile& e) {
  // The path check comes first because the later p.back() needs a non-empty path.
  if (auto r = validate_path(p, e); !r) return r;
  if (e.is_dir) {
    if (!e.chunks.empty()) {
      return corrupt(fmt::format("directory manifest entry {} must not contain chunks", p));
    }
    if (!e.chunk_sizes.empty()) {
      return corrupt(fmt::format("directory manifest entry {} must not contain chunk sizes", p));
    }
    if (!e.chunk_zstd.empty()) {
      return corrupt(
          fmt::format("directory manifest entry {} must not contain chunk encodings", p));
    }
    return ok();
  }
  if (p.back() == '/')
    return corrupt(fmt::format("file manifest entry {} must not end with slash", p));
  for (const auto& id : e.chunks) {
    if (auto r = check_chunk_hash(id); !r) {
      return caused("invalid chunk hash for " + p, std::move(r).error());
    }
  }
  // An empty list means no encodings are recorded; otherwise there must be one flag per chunk,
  // matched by position.
  if (!e.chunk_zstd.empty() && e.chunk_zstd.size() != e.chunks.size()) {
    return corrupt(fmt::format("file manifest entry {} has {} chunks but {} chunk encodings", p,
                               e.chunks.size(), e.chunk_zstd.size()));
  }
  // Sizes are optional, and without them the file size is not compared with the chunks. When
  // present they run parallel to |chunks|, which validate_cas_manifest relies on when it indexes
  // both lists with one counter.
  if (!e.chunk_sizes.empty()) {
    if (e.chunk_sizes.size() != e.chunks.size()) {
      return corrupt(fmt::format("file manifest entry {} has {} chunks but {} chunk sizes", p,
                                 e.chunks.size(), e.chunk_sizes.size()));
    }
    if (std::find(e.chunk_sizes.begin(), e.chunk_sizes.end(), 0) != e.chunk_sizes.end()) {
      return corrupt(fmt::format("file manifest entry {} contains an empty chunk size", p));
    }
    std::uint64_t sum = 0;
    for (std::uint64_t s : e.chunk_sizes) {
      // The test comes before the addition because unsigned sums wrap, and a wrapped total could
      // happen to equal the file size.
      if (s > std::numeric_limits<std::uint64_t>::max() - sum) {
        return corrupt("chunk size total overflow");
      }
      sum += s;
    }
    // Chunks of 10 and 20 bytes fit a file size of 30 and no other.
    if (sum != e.size) {
      return corrupt(fmt::format("file manifest entry {} chunk sizes total {} but file size is {}",
                                 p, sum, e.size));
    }
    // The chunker never cuts a longer chunk; a larger size would only set how much the
    // receiver downloads and holds for it.
    const auto largest = std::max_element(e.chunk_sizes.begin(), e.chunk_sizes.end());
    if (*largest > kMaxChunkSize) {
      return corrupt(
          fmt::format("file manifest entry {} has a chunk size {} above the {} byte limit", p,
                      *largest, kMaxChunkSize));
    }
  }
  return ok();
}

// |seen| is shared by the calls for all packs of one manifest, so a chunk id found in a second
// pack is refused. |referenced| holds the chunk ids named by the manifest's files.
Result<void> validate_pack(const std::string& k, const CasPack& pack,
                           const std::unordered_set<std::string>& referenced,
                           std::unordered_set<std::string>& seen) {
  if (auto r = check_chunk_hash(k); !r) return caused("invalid pack id", std::move(r).error());
  if (pack.size == 0) return corrupt(fmt::format("micro-pack {} is empty", k));
  if (pack.size > kMaxPackSize) return corrupt(fmt::format("micro-pack {} exceeds 32 MiB", k));
  if (pack.chunks.empty()) return corrupt(fmt::format("micro-pack {} has no chunks", k));
  for (const auto& [c, slice] : pack.chunks) {
    if (auto r = check_chunk_hash(c); !r) {
      return caused("invalid chunk hash in micro-pack " + k, std::move(r).error());
    }
    if (!referenced.contains(c)) {
      return corrupt(fmt::format("micro-pack {} contains unreferenced chunk {}", k, c));
    }
    if (!seen.insert(c).second) {
      return corrupt(fmt::format("chunk {} appears in more than one micro-pack", c));
    }
    if (slice.length == 0) return corrupt(fmt::format("micro-pack slice {} is empty", c));
    // Checked before the end is computed, since a wrapped offset plus length could look as if it
    // lay inside the pack.
    if (slice.offset > std::numeric_limits<std::uint64_t>::max() - slice.length) {
      return corrupt("micro-pack slice range overflow");
    }
    if (slice.offset + slice.length > pack.size) {
      return corrupt(fmt::format("micro-pack slice {} exceeds pack {}", c, k));
    }
  }
  // The map is ordered by chunk id, not by position, so the slices are sorted by offset before
  // looking for overlaps. Their lengths are known to be non-zero here, and if no slice reaches
  // into its next neighbour, no two slices overlap.
  std::vector<std::pair<const std::string*, const CasPackSlice*>> ordered;
  for (const auto& [c, slice] : pack.chunks) ordered.emplace_back(&c, &slice);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second->offset < b.second->offset;
  });
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    const auto& prev = *ordered[i - 1].second;
    // A slice at offset 0 with length 10 may be followed by one at 10 or later; one at 8 is
    // refused. Gaps between slices are accepted.
    if (ordered[i].second->offset < prev.offset + prev.length) {
      return corrupt(fmt::format("micro-pack {} has overlapping chunks {} and {}", k,
                                 *ordered[i - 1].first, *ordered[i].first));
    }
  }
  return ok();
}

}  // namespace

Result<std::string> serialize_cas_manifest(const CasManifest& manifest) {
  // The record writer cannot fail on these members; the text is compact and ordered.
  return codec::write(manifest);
}

Result<CasManifest> parse_cas_manifest(std::string_view text) {
  auto read = codec::read<CasManifest>(text);
  if (!read) return caused("deserialize CasManifest", std::move(read).error());
  CasManifest m = std::move(*read);
  // This must precede validation, which treats every schema other than 2 as one without packs.
  if (m.schema_version != 1 && m.schema_version != 2) {
    return corrupt(fmt::format("unsupported manifest schema {}", m.schema_version));
  }
  if (auto v = validate_cas_manifest(m); !v) return std::move(v).error();
  // Entries are dropped after validation, so the manifest is judged as it was sent. Dropping a
  // file can leave its chunks in a pack with nothing naming them, which validation would refuse;
  // normalising removes those slices. When nothing was dropped the manifest stays as read,
  // including a schema 2 that has no packs.
  const auto removed = std::erase_if(
      m.files, [](const auto& kv) { return sync::is_shell_integration_metadata(kv.first); });
  if (removed > 0) normalize_cas_manifest(m);
  return m;
}

Result<void> validate_cas_manifest(const CasManifest& m) {
  if (m.endpoint_id.empty()) return corrupt("manifest endpoint_id is empty");
  for (const auto& [p, e] : m.files) {
    if (auto r = validate_entry(p, e); !r) return r;
  }
  // A chunk id stands for one content, so it must have the same plaintext size wherever it
  // appears. If one file gives it 100 bytes and another 120, the manifest is refused. The entry
  // loop above has to finish first, as it proves that the size and chunk lists are equally long.
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const auto& [p, e] : m.files) {
    for (std::size_t i = 0; i < e.chunk_sizes.size(); ++i) {
      auto [it, fresh] = sizes.emplace(e.chunks[i], e.chunk_sizes[i]);
      if (!fresh && it->second != e.chunk_sizes[i]) {
        return corrupt(fmt::format("chunk {} has conflicting plaintext sizes {} and {}",
                                   e.chunks[i], it->second, e.chunk_sizes[i]));
      }
    }
  }
  if (m.schema_version != 2 && !m.packs.empty()) {
    return corrupt("manifest schema 1 must not contain micro-packs");
  }
  const auto referenced = referenced_chunk_ids(m);
  std::unordered_set<std::string> seen;
  for (const auto& [k, pack] : m.packs) {
    if (auto r = validate_pack(k, pack, referenced, seen); !r) return r;
  }
  return ok();
}

void normalize_cas_manifest(CasManifest& m) {
  const auto referenced = referenced_chunk_ids(m);
  // The order matters: removing slices can empty a pack, removing packs can empty the map, and the
  // schema follows from what is left. A pack that loses some slices keeps its size, and the
  // remaining slices keep their offsets, because the pack's bytes have not changed.
  for (auto& [k, pack] : m.packs) {
    std::erase_if(pack.chunks, [&](const auto& kv) { return !referenced.contains(kv.first); });
  }
  std::erase_if(m.packs, [](const auto& kv) { return kv.second.chunks.empty(); });
  m.schema_version = m.packs.empty() ? 1 : 2;
}

std::string cas_manifest_fingerprint(const CasManifest& manifest) {
  CasManifest copy = manifest;
  // The same content under another version number, or with other compression flags, gets the same
  // fingerprint. Endpoint id, modification times and pack layout still count towards it. The
  // changes are made on a copy, so the caller's manifest is untouched.
  copy.version = 0;
  for (auto& [p, e] : copy.files) e.chunk_zstd.clear();
  return blake3_hex(blake3(codec::write(copy)));
}

std::unordered_set<std::string> referenced_chunk_ids(const CasManifest& m) {
  std::unordered_set<std::string> out;
  for (const auto& [p, e] : m.files) out.insert(e.chunks.begin(), e.chunks.end());
  return out;
}

std::unordered_set<std::string> cas_pack_ids(const CasManifest& m) {
  std::unordered_set<std::string> out;
  for (const auto& [k, pack] : m.packs) out.insert(k);
  return out;
}

Result<void> check_chunk_hash(std::string_view text) {
  // Upper-case digits are refused, so an id has a single spelling and can be compared as plain
  // text in the sets and maps used here.
  const bool good = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
  if (!good) return corrupt(fmt::format("invalid chunk hash: {}", text));
  return ok();
}

std::int64_t manifest_mtime_ms(std::int64_t sec, std::uint32_t nsec) {
  if (sec < 0) return 0;
  // The bound leaves room for the milliseconds added below, so the product and sum cannot overflow
  // when |nsec| is under one second. Such a far-off time is recorded as 0, which also keeps the
  // file from being taken over from a base.
  if (sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return 0;
  // Fractions of a millisecond are cut off: 5 s and 250,999,999 ns give 5250.
  return sec * 1000 + nsec / 1'000'000;
}

Result<ShuttleEntries> collect_shuttle_entries(
    const std::filesystem::path& root, const std::string& endpoint_id, std::uint64_t version,
    const CasManifest* base, std::shared_ptr<const platform::AccountAccess> reader) {
  auto walk = sync::walk_source(root, std::move(reader));
  if (!walk) return std::move(walk).error().wrap("walk share");
  // One unreadable entry fails the whole plan, because a file missing from the manifest could not
  // be told from a deleted one.
  if (!walk->errors.empty()) {
    // The count says how many; the first three say what.
    std::string joined;
    for (std::size_t i = 0; i < walk->errors.size() && i < 3; ++i) {
      if (!joined.empty()) joined += "; ";
      joined += walk->errors[i];
    }
    return Error(Errc::kIo, fmt::format("share walk incomplete ({} error(s)): {}",
                                        walk->errors.size(), joined));
  }
  ShuttleEntries plan;
  plan.manifest.endpoint_id = endpoint_id;
  plan.manifest.version = version;
  // The base's packs are copied whole, including slices for files that have since changed or gone,
  // so a finished manifest needs normalize_cas_manifest. The schema comes along because packs are
  // valid only under schema 2.
  if (base != nullptr) {
    plan.manifest.packs = base->packs;
    plan.manifest.schema_version = base->schema_version;
  }
  for (auto& entry : walk->entries) {
    const auto& md = entry.metadata;
    const std::int64_t mtime_ms = manifest_mtime_ms(md.mtime_sec, md.mtime_nsec);
    if (entry.is_dir) {
      CasFile dir;
      dir.mtime_ms = mtime_ms;
      dir.is_dir = true;
      plan.manifest.files[entry.rel_path + "/"] = std::move(dir);
      continue;
    }
    // A time in whole seconds may come from a file system with coarse timestamps, where a second
    // write within the same second would go unnoticed. A file at 5250 ms can therefore be taken
    // over, while one at 5000 ms is read again.
    if (base != nullptr && mtime_ms > 0 && mtime_ms % 1000 != 0) {
      auto it = base->files.find(entry.rel_path);
      if (it != base->files.end() && !it->second.is_dir && it->second.size == md.size &&
          it->second.mtime_ms == mtime_ms) {
        CasFile reused = it->second;
        reused.mode = kManifestMode;
        plan.manifest.files[entry.rel_path] = std::move(reused);
        continue;
      }
    }
    PendingFile f;
    f.rel_path = entry.rel_path;
    f.path = entry.path;
    f.size = md.size;
    f.mtime_ms = mtime_ms;
    // The identity is recorded as the walk saw it, with nanoseconds where the manifest keeps
    // milliseconds, so that build_cas_manifest can notice a change between the walk and the read.
    f.identity.size = md.size;
    f.identity.mtime_ns = mtime_ns_since_epoch(md.mtime_sec, md.mtime_nsec);
    f.identity.file_id_known = true;
    f.identity.device = md.device;
    f.identity.inode = md.inode;
    plan.to_chunk.push_back(std::move(f));
  }
  return plan;
}

Result<CasManifest> build_cas_manifest(const std::filesystem::path& root,
                                       const std::string& endpoint_id, std::uint64_t version,
                                       const ChunkingParams& params, const CasManifest* base) {
  auto plan = collect_shuttle_entries(root, endpoint_id, version, base);
  if (!plan) return std::move(plan).error();
  CasManifest m = std::move(plan->manifest);
  for (const auto& f : plan->to_chunk) {
    const std::string abs = f.path.string();
    auto file = platform::FileReader::open(f.path);
    if (!file) return std::move(file).error().wrap("open " + abs);
    const auto changed = [&] {
      return Error(Errc::kIo, "source file changed while building shuttle manifest: " + f.rel_path);
    };
    // Catches a file altered or replaced after the walk, before any of it is hashed under the old
    // size and time.
    if (!file_unchanged(*file, f.identity)) return changed();
    CasFile entry;
    entry.size = f.size;
    entry.mtime_ms = f.mtime_ms;
    // An empty file gets no chunks and no sizes, which validation accepts.
    if (f.size > 0) {
      auto r = chunk_file(*file, f.size, params, entry.chunks, entry.chunk_sizes);
      if (!r) return std::move(r).error().wrap("chunk " + abs);
    }
    m.files[f.rel_path] = std::move(entry);
    // Checked again after reading: the open file for changes made while it was being chunked, and
    // the path for a different file put in its place, which the open handle would not show. The
    // entry is already stored, but returning the error discards the whole manifest.
    if (!file_unchanged(*file, f.identity) || !path_unchanged(f.path, f.identity)) {
      return changed();
    }
  }
  // Files chunked afresh may no longer use chunks held in the base's packs, so those slices go and
  // the schema is set to match.
  normalize_cas_manifest(m);
  return m;
}

}  // namespace tarnbeck::shuttle
