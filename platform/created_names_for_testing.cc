/*
 * Drains a non-blocking inotify descriptor, owned by one object from open() to its destructor,
 * into a list of names. Reading consumes the events, so each take() starts where the last one
 * stopped.
 */
#include "platform/created_names_for_testing.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnbeck::platform {

Result<std::unique_ptr<CreatedNamesForTesting>> CreatedNamesForTesting::open(
    const std::filesystem::path& dir) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(Errc::kIo, std::string("inotify_init1: ") + std::strerror(errno));
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error(Errc::kIo, "inotify_add_watch " + dir.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<CreatedNamesForTesting>(new CreatedNamesForTesting(fd));
}

CreatedNamesForTesting::~CreatedNamesForTesting() { ::close(fd_); }

std::vector<std::string> CreatedNamesForTesting::take() {
  std::vector<std::string> names;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // With IN_NONBLOCK an empty queue gives -1 (EAGAIN) instead of blocking, which ends the loop.
    if (got <= 0) break;
    std::size_t offset = 0;
    while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(got)) {
      struct inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      const char* name = buffer + offset + sizeof header;
      // len includes the NUL padding after the name: a 16-byte header with len 16 moves offset
      // from 0 to 32.
      offset += sizeof header + header.len;
      if ((header.mask & IN_CREATE) != 0 && header.len > 0) {
        names.emplace_back(name, ::strnlen(name, header.len));
      }
    }
  }
  return names;
}

}  // namespace tarnbeck::platform
