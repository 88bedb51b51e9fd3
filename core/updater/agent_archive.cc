#include "core/updater/agent_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <span>
#include <system_error>

#include "core/base/log.h"
#include "platform/files.h"
#include "platform/positioned_file.h"

namespace tarnbeck::updater {

namespace fs = std::filesystem;

namespace {

constexpr char kAgentArchiveTarget[] = "tarnbeck::agent";
constexpr char kProgramName[] = "tarnbeck-agent";
constexpr std::size_t kReadBuffer = 8 * 1024;

struct Reader {
  archive* a = archive_read_new();
  std::string held;  // bytes the reader reads from memory, when it was opened on a copy
  ~Reader() { archive_read_free(a); }
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// |what| over the reader's own reason, which stays as the cause.
Error archive_failure(std::string what, archive* a) {
  const char* why = archive_error_string(a);
  return Error(Errc::kCorrupt, why ? why : "archive error").wrap(std::move(what));
}

// A ZIP is read from its central directory, so one whose directory is cut off or damaged fails
// before any entry is used; a tar must lie inside exactly one gzip stream.
void enable_readers(archive* a, bool zip) {
  if (zip) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
}

// Why the opened tar is not inside exactly one gzip stream, or nullptr when it is. The reader
// names the filters it found outermost first, the raw input last.
const char* gzip_problem(archive* a) {
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return "not gzip-compressed";
  return archive_filter_count(a) == 2 ? nullptr : "gzip-compressed more than once";
}

// A ZIP of no entries: its end record alone (the directory reader finds no entry to read).
bool is_empty_zip(std::string_view bytes) {
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord || !bytes.starts_with(std::string_view("PK\5\6", 4))) return false;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  for (std::size_t at = 4; at < 20; ++at) {
    if (bytes[at] != 0) return false;  // disk numbers, entry counts, directory size and offset
  }
  return bytes.size() == kEndRecord + u16(20);
}

// Reopens |r| for an empty ZIP: the streaming reader ends at its end record at once.
Result<void> open_empty_zip(Reader& r, std::string_view bytes) {
  archive_read_free(r.a);
  r.a = archive_read_new();
  if (r.a == nullptr) return Error(Errc::kInternal, "archive reader unavailable");
  archive_read_support_format_zip_streamable(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_failure("Failed to read zip archive", r.a);
  }
  return ok();
}

// Opens |path| as the archive kind its first bytes name.
Result<void> open_archive(Reader& r, const fs::path& path, bool zip) {
  if (r.a == nullptr) return Error(Errc::kInternal, "archive reader unavailable");
  enable_readers(r.a, zip);
  const std::string what = zip ? "Failed to read zip archive" : "open archive " + path.string();
  if (archive_read_open_filename(r.a, path.c_str(), kReadBuffer) != ARCHIVE_OK) {
    if (zip) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path, ec);
      if (!ec && size <= 22 + 0xffff) {
        if (Result<std::string> bytes = platform::read_file(path); bytes && is_empty_zip(*bytes)) {
          r.held = std::move(*bytes);
          return open_empty_zip(r, r.held);
        }
      }
    }
    return archive_failure(what, r.a);
  }
  if (const char* why = zip ? nullptr : gzip_problem(r.a)) {
    return Error(Errc::kCorrupt, why).wrap(what);
  }
  return ok();
}

// Opens |bytes| (which must outlive the reader) as the archive kind its first bytes name.
Result<void> open_archive_bytes(Reader& r, std::string_view bytes, bool zip) {
  if (r.a == nullptr) return Error(Errc::kInternal, "archive reader unavailable");
  enable_readers(r.a, zip);
  const char* what = zip ? "Failed to read zip archive" : "Failed to read tar archive";
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    if (zip && is_empty_zip(bytes)) return open_empty_zip(r, bytes);
    return archive_failure(what, r.a);
  }
  if (const char* why = zip ? nullptr : gzip_problem(r.a)) {
    return Error(Errc::kCorrupt, why).wrap(what);
  }
  return ok();
}

bool has_zip_magic(std::string_view magic) {
  if (magic.size() < 4 || magic[0] != 'P' || magic[1] != 'K') return false;
  return (magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6) ||
         (magic[2] == 7 && magic[3] == 8);
}

// The entry's name with back-slashes as separators too (ZIP names may use either).
std::string entry_name(archive_entry* e, bool zip) {
  const char* raw = archive_entry_pathname(e);
  std::string name = raw ? raw : "";
  if (zip) {
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
  }
  return name;
}

std::string_view last_component(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// |name| as a relative path when every component is acceptable; empty when the entry is skipped
// (a "." or ".." component, a drive or stream colon, or nothing left).
fs::path safe_relative(std::string_view rest, bool drop_dots = false) {
  fs::path out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    std::string_view part =
        rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    if (!part.empty() && !(drop_dots && part == ".")) {
      if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return {};
      out /= std::string(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The path below "ui/" of an acceptable tar entry name (its path compared component by
// component, so "ui//x" is "ui/x"); empty when the entry is skipped.
fs::path ui_relative(std::string_view name) {
  if (!name.starts_with("ui/")) return {};
  return safe_relative(name.substr(3));
}

// The same for a ZIP entry name, whose remainder after "ui/" is read as a path of its own: one
// that begins with "/" is rooted and skipped.
fs::path zip_ui_relative(std::string_view name) {
  if (!name.starts_with("ui/") || name.substr(3).starts_with('/')) return {};
  return safe_relative(name.substr(3));
}

// Copies the current entry's data into a new file |dest|; a failure of the system carries its
// own reason.
Result<void> read_entry_into(archive* a, const fs::path& dest) {
  using platform::PositionedFile;
  Result<PositionedFile> out = PositionedFile::open(dest, PositionedFile::Mode::kCreateTruncate);
  if (!out) return io_error("create " + dest.string(), out.error().cause);
  char buffer[kReadBuffer];
  std::uint64_t offset = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof(buffer));
    if (n < 0) return archive_failure("read archive entry " + dest.string(), a);
    if (n == 0) break;
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(buffer),
                                       static_cast<std::size_t>(n));
    while (!rest.empty()) {
      Result<std::size_t> wrote = out->write_at(offset, rest);
      if (!wrote) return io_error("write " + dest.string(), wrote.error().cause);
      if (*wrote == 0) {
        return io_error("write " + dest.string(), std::make_error_code(std::errc::io_error));
      }
      offset += *wrote;
      rest = rest.subspan(*wrote);
    }
  }
  return ok();
}

// Writes the regular files and folders of the open archive |r| below |dest|, each at the path
// |to_relative| gives its entry name (entries it gives no path are skipped). Links, devices and
// other special entries are never recreated. With |keep_exec_bit| a file is made 0755 when its
// entry is executable, else 0644. True when a file was written.
Result<bool> extract_entries(Reader& r, bool zip, const fs::path& dest,
                             fs::path (*to_relative)(std::string_view), bool keep_exec_bit) {
  bool wrote_file = false;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure("read archive entry", r.a);
    const std::string name = entry_name(e, zip);
    fs::path rel = to_relative(name);
    if (rel.empty()) continue;
    const mode_t type = archive_entry_filetype(e);
    const bool dir = zip ? name.ends_with('/') || type == AE_IFDIR : type == AE_IFDIR;
    std::error_code ec;
    if (dir) {
      fs::create_directories(dest / rel, ec);
      if (ec) return io_error("create " + (dest / rel).string(), ec);
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr) {
      continue;
    }
    fs::create_directories((dest / rel).parent_path(), ec);
    if (ec) return io_error("create " + (dest / rel).parent_path().string(), ec);
    if (Result<void> w = read_entry_into(r.a, dest / rel); !w) return std::move(w).error();
    if (keep_exec_bit) {
      const bool executable = (archive_entry_perm(e) & 0111) != 0;
      if (Result<void> m = platform::set_mode(dest / rel, executable ? 0755 : 0644); !m) {
        return std::move(m).error();
      }
    }
    wrote_file = true;
  }
  return wrote_file;
}

// An entry name below the archive's top, never absolute: absolute and drive-prefixed names are
// skipped, not re-rooted. A "." part names the folder it stands in ("./program" is "program",
// as archivers that pack a folder's content write it).
fs::path top_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return {};
  return safe_relative(name, true);
}

// Writes the "ui" entries of |archive| below |ui_dir|; true when a file was written.
Result<bool> unpack_ui(const fs::path& archive, bool zip, const fs::path& ui_dir) {
  Reader r;
  if (Result<void> o = open_archive(r, archive, zip); !o) return std::move(o).error();
  return extract_entries(r, zip, ui_dir, zip ? &zip_ui_relative : &ui_relative, false);
}

}  // namespace

Result<bool> is_zip_archive(const fs::path& path) {
  using platform::PositionedFile;
  Result<PositionedFile> in = PositionedFile::open(path, PositionedFile::Mode::kReadOnly);
  if (!in) return io_error("open archive " + path.string(), in.error().cause);
  std::array<std::uint8_t, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    Result<std::size_t> n = in->read_at(got, std::span(magic).subspan(got));
    if (!n) return io_error("read archive magic " + path.string(), n.error().cause);
    if (*n == 0) {
      return Error(Errc::kCorrupt, "read archive magic " + path.string() +
                                       ": the file ends before its first four bytes");
    }
    got += *n;
  }
  return has_zip_magic(std::string_view(reinterpret_cast<const char*>(magic.data()), 4));
}

Result<std::string> extract_agent_from_archive(const fs::path& path) {
  Result<bool> zip = is_zip_archive(path);
  if (!zip) return std::move(zip).error();
  Reader r;
  if (Result<void> o = open_archive(r, path, *zip); !o) return std::move(o).error();
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure("read archive entry", r.a);
    if (last_component(entry_name(e, *zip)) != kProgramName) continue;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string bytes;
    char buffer[kReadBuffer];
    for (;;) {
      la_ssize_t n = archive_read_data(r.a, buffer, sizeof(buffer));
      if (n < 0) return archive_failure("read archive entry", r.a);
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  return Error(Errc::kNotFound, "No tarnbeck-agent binary found in archive");
}

Result<void> unpack_agent_bundle(const fs::path& root, Slot slot, std::string_view program,
                                 const fs::path& archive, std::string_view build) {
  Result<bool> zip = is_zip_archive(archive);
  if (!zip) return std::move(zip).error();
  if (Result<void> dirs = ensure_slot_dirs(root); !dirs) return dirs;
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  const fs::path dir = slot_dir(root, slot);
  std::error_code ignored;
  fs::remove(dir / ".build", ignored);
  if (Result<void> w = platform::write_file_atomically(slot_binary_path(root, slot), program, 0755);
      !w) {
    return w;
  }
  const fs::path ui_dir = dir / "ui";
  fs::remove_all(ui_dir, ignored);
  Result<bool> wrote = unpack_ui(archive, *zip, ui_dir);
  if (!wrote) return std::move(wrote).error();
  if (*wrote) {
    EP_LOG_INFO(kAgentArchiveTarget, "Installed slot UI for {} to {}", slot_text(slot),
                ui_dir.string());
  }
  return platform::write_file_atomically(dir / ".build", build, 0644);
}

Result<void> unpack_archive_bytes(std::string_view bytes, const fs::path& dest) {
  const bool zip = has_zip_magic(bytes);
  Reader r;
  if (Result<void> o = open_archive_bytes(r, bytes, zip); !o) return std::move(o).error();
  Result<bool> wrote = extract_entries(r, zip, dest, &top_relative, true);
  if (!wrote) return std::move(wrote).error();
  return ok();
}

}  // namespace tarnbeck::updater
