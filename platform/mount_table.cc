/*
 * Splits the kernel's mount tables into lines and fields, and tells from mountinfo and from device
 * numbers whether a folder is a mount root. Fields are split first and unescaped after, because an
 * escaped blank belongs to its field. The parsers take text and open no file; the readers load a
 * whole table and hand it over.
 */
#include "platform/mount_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/ascii.h"

namespace tarnbeck::platform {
namespace {

// Mount-table fields escape blanks and backslashes as three octal digits ("\\040").
std::string unescape_mount_field(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs all three digits within the field; anything shorter or not octal is copied
    // as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // For the digits 040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line still
    // counts.
    const auto f = split_blank_fields(text.substr(0, nl));
    if (f.size() >= 3) {
      out.push_back(
          MountEntry{unescape_mount_field(f[0]), unescape_mount_field(f[1]), std::string(f[2])});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<MountEntry>> read_mount_table() {
  constexpr char kPath[] = "/proc/self/mounts";
  std::ifstream in(kPath, std::ios::binary);
  if (!in) {
    const int err = errno ? errno : EIO;
    return Error(Errc::kIo, std::string(kPath) + ": " + std::strerror(err),
                 std::error_code(err, std::generic_category()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str());
}

bool mountinfo_lists(std::string_view mountinfo, std::string_view path) {
  while (!mountinfo.empty()) {
    const std::size_t nl = mountinfo.find('\n');
    const auto f = split_blank_fields(mountinfo.substr(0, nl));
    if (f.size() >= 5 && unescape_mount_field(f[4]) == path) return true;
    if (nl == std::string_view::npos) break;
    mountinfo.remove_prefix(nl + 1);
  }
  return false;
}

MountState mount_state_of(const std::filesystem::path& root) {
  std::error_code ec;
  // The result has no links or dots, so parent_path is the real parent and the string can equal a
  // mount point in the table. A missing path fails here.
  const std::filesystem::path real = std::filesystem::canonical(root, ec);
  if (ec) return MountState::kUndetermined;
  struct stat own {};
  struct stat parent {};
  if (::stat(real.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return MountState::kUndetermined;
  if (::stat(real.parent_path().c_str(), &parent) != 0) return MountState::kUndetermined;
  // For / the parent is / itself, so the devices agree and the table below decides.
  if (own.st_dev != parent.st_dev) return MountState::kMounted;
  // A bind mount of a folder of the same file system keeps the device: the table tells.
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return MountState::kUndetermined;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return MountState::kUndetermined;
  return mountinfo_lists(text.str(), real.string()) ? MountState::kMounted
                                                    : MountState::kPlainDirectory;
}

}  // namespace tarnbeck::platform
