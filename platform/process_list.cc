/*
 * Reads the folders and files under /proc through error codes, so that a process ending midway
 * shortens or empties the answer instead of throwing. The ids from the first function are only a
 * snapshot, and the other two may find nothing for one of them.
 */
#include "platform/process_list.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarnbeck::platform {

std::vector<std::uint32_t> list_process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "123" is taken, "self" and "12a" are not, nor is a number
    // too large for 32 bits.
    if (err == std::errc() && ptr == name.data() + name.size() && pid != 0) ids.push_back(pid);
  }
  return ids;
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and a last one without its zero
    // byte is kept too.
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> process_open_files(std::uint32_t pid) {
  std::vector<std::string> files;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // An error of its own per link, so a descriptor closed meanwhile is left out without ending
    // the loop, which stops on ec.
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec) files.push_back(target.string());
  }
  return files;
}

}  // namespace tarnbeck::platform
