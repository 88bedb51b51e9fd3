#include "platform/mount_table.h"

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
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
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

}  // namespace tarnbeck::platform
