#include "core/updater/agent_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <system_error>

#include "core/base/log.h"
#include "platform/files.h"

namespace tarnbeck::updater {

namespace fs = std::filesystem;

namespace {

constexpr char kAgentArchiveTarget[] = "tarnbeck::agent";
constexpr char kProgramName[] = "tarnbeck-agent";
constexpr std::size_t kReadBuffer = 8 * 1024;

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

Error archive_failure(std::string what, archive* a) {
  const char* why = archive_error_string(a);
  return Error(Errc::kCorrupt, std::move(what)).wrap(why ? why : "archive error");
}

// Opens |path| as the archive kind its first bytes name.
Result<void> open_archive(Reader& r, const fs::path& path, bool zip) {
  if (r.a == nullptr) return Error(Errc::kInternal, "archive reader unavailable");
  if (zip) {
    archive_read_support_format_zip(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_filename(r.a, path.c_str(), kReadBuffer) != ARCHIVE_OK) {
    return archive_failure(zip ? "Failed to read zip archive" : "open archive " + path.string(),
                           r.a);
  }
  return ok();
}

// Opens |bytes| (which must outlive the reader) as the archive kind its first bytes name.
Result<void> open_archive_bytes(Reader& r, std::string_view bytes, bool zip) {
  if (r.a == nullptr) return Error(Errc::kInternal, "archive reader unavailable");
  if (zip) {
    archive_read_support_format_zip(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_failure(zip ? "Failed to read zip archive" : "Failed to read tar archive", r.a);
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
fs::path safe_relative(std::string_view rest) {
  fs::path out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    std::string_view part =
        rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    if (!part.empty()) {
      if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return {};
      out /= std::string(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The path below "ui/" of an acceptable entry name; empty when the entry is skipped.
fs::path ui_relative(std::string_view name) {
  if (!name.starts_with("ui/")) return {};
  return safe_relative(name.substr(3));
}

Result<void> read_entry_into(archive* a, const fs::path& dest) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return io_error("create " + dest.string(), std::make_error_code(std::errc::io_error));
  char buffer[kReadBuffer];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof(buffer));
    if (n < 0) return archive_failure("read archive entry " + dest.string(), a);
    if (n == 0) break;
    out.write(buffer, n);
    if (!out) return io_error("write " + dest.string(), std::make_error_code(std::errc::io_error));
  }
  out.flush();
  if (!out) return io_error("write " + dest.string(), std::make_error_code(std::errc::io_error));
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
// skipped, not re-rooted.
fs::path top_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return {};
  return safe_relative(name);
}

// Writes the "ui" entries of |archive| below |ui_dir|; true when a file was written.
Result<bool> unpack_ui(const fs::path& archive, bool zip, const fs::path& ui_dir) {
  Reader r;
  if (Result<void> o = open_archive(r, archive, zip); !o) return std::move(o).error();
  return extract_entries(r, zip, ui_dir, &ui_relative, false);
}

}  // namespace

Result<bool> is_zip_archive(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return io_error("open archive " + path.string(),
                    std::make_error_code(std::errc::no_such_file_or_directory));
  }
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() != 4) {
    return io_error("read archive magic " + path.string(),
                    std::make_error_code(std::errc::io_error));
  }
  return has_zip_magic(std::string_view(magic, 4));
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
