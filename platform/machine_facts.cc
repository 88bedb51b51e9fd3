/*
 * Reads facts about the host, its accounts and the running process from /proc, /etc and system
 * calls, afresh on each call. The optional lookups answer none when the system gives nothing
 * usable. Lookups by uid build on passwd_entry_of, which handles the buffer; the home folder and
 * the primary group are picked out of its result. Walking all accounts takes a lock, as its cursor
 * belongs to the process.
 */
#include "platform/machine_facts.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

namespace tarnbeck::platform {
namespace fs = std::filesystem;

std::optional<std::uint64_t> logical_cpu_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which must not reach the cast to unsigned.
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> total_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) continue;
    // from_chars accepts no leading blanks, hence the trimming, and stops at the first non-digit.
    // From "MemTotal:   2048 kB" it reads 2048, and 2048 * 1024 gives 2097152 bytes.
    std::string_view rest = std::string_view(line).substr(kKey.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec == std::errc()) return kib * 1024;
  }
  // Reached when the file cannot be opened or has no such line with a usable number.
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Result<std::string> physical_hostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return io_error("uname", errno);
  return std::string(u.nodename);
}

std::optional<std::string> os_version_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view kKey = "PRETTY_NAME=";
      if (!line.starts_with(kKey)) continue;
      std::string value = line.substr(kKey.size());
      // Strips one pair of matching quotes; the size test keeps a lone quote from counting as both
      // ends. Escapes inside the value stay as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  std::string p = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec || p.empty()) return std::nullopt;
  // A program file replaced or deleted while it runs (an upgrade) reads with this mark; the
  // path it was started from is the one without it.
  constexpr std::string_view kDeleted = " (deleted)";
  // The strict comparison keeps a path that is nothing but the mark from becoming empty.
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return fs::path(p);
}

std::optional<fs::path> home_directory_of_current_user() {
  auto entry = passwd_entry_of(::geteuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return std::move(entry->home);
}

uid_t effective_uid() { return ::geteuid(); }

std::vector<LocalAccount> local_accounts(const std::optional<fs::path>& file) {
  std::vector<LocalAccount> out;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Reads entries through |next| until the end or an error, growing the buffer for an entry
  // that does not fit.
  auto read_all = [&](auto next) {
    for (;;) {
      const int rc = next();
      // The entry did not fit. The lambdas passed as next capture buf by reference and ask for its
      // data and size at each call, because resize may move the storage.
      if (rc == ERANGE) {
        buf.resize(buf.size() * 2);
        continue;
      }
      // The end of the list and a real error are treated alike: what was read so far is kept.
      if (rc != 0 || found == nullptr) return;
      out.push_back(
          LocalAccount{pw.pw_uid, pw.pw_dir != nullptr ? fs::path(pw.pw_dir) : fs::path()});
    }
  };
  if (file) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file->c_str(), "re"), &std::fclose);
    if (!f) return out;
    read_all([&] { return ::fgetpwent_r(f.get(), &pw, buf.data(), buf.size(), &found); });
    return out;
  }
  // The enumeration is one cursor for the whole process.
  static std::mutex mu;
  // Held until return, so that another call of this function cannot rewind or advance the cursor
  // midway.
  std::lock_guard lock(mu);
  ::setpwent();
  // Declared after the lock and so destroyed before it: endpwent runs while the lock is still
  // held.
  struct EndEnumeration {
    ~EndEnumeration() { ::endpwent(); }
  } end_enumeration;
  read_all([&] { return ::getpwent_r(&pw, buf.data(), buf.size(), &found); });
  return out;
}

std::optional<PasswdEntry> passwd_entry_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system's size is a hint and may be -1; the loop below doubles the buffer as long as the
  // entry does not fit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // found is null both for an unknown uid and for a failed lookup, so none covers the two.
  if (found == nullptr) return std::nullopt;
  PasswdEntry out;
  if (pw.pw_name != nullptr) out.name = pw.pw_name;
  out.primary_group = pw.pw_gid;
  if (pw.pw_dir != nullptr) out.home = pw.pw_dir;
  return out;
}

std::optional<gid_t> primary_group_of(uid_t uid) {
  auto entry = passwd_entry_of(uid);
  if (!entry) return std::nullopt;
  return entry->primary_group;
}

Result<void> change_owner(const fs::path& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return io_error("chown " + path.string(), errno);
  return ok();
}

Result<uid_t> owner_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error("stat " + path.string(), errno);
  return st.st_uid;
}

Result<void> secure_random_bytes(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked or be broken off by a signal, so the loop goes
    // on after the bytes already filled. An empty span needs no call.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("getrandom", errno);
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!secure_random_bytes(b)) {
    std::random_device device;
    for (auto& x : b) x = static_cast<std::uint8_t>(device());
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xab becomes 0x4b there, and 0xff becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens,
    // the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarnbeck::platform
