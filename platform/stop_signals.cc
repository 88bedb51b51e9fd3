/*
 * Turns SIGINT and SIGTERM into bytes in a pipe that ordinary code can wait on. The handler writes
 * 'T' or 'I' to the write end; wait_stop_signal reads one byte per call and maps it back.
 * queue_stop_signal calls the handler directly, so it takes the same path.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace tarnbeck::platform {

namespace {

std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::once_flag g_once;
int g_install_errno = 0;

void on_signal(int signo) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const char byte = signo == SIGTERM ? 'T' : 'I';
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

Result<void> install_stop_signal_handlers() {
  std::call_once(g_once, [] {
    int fds[2];
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and a wait's read returns
    // at once on an empty one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_install_errno = errno;
      return;
    }
    g_read_fd = fds[0];
    // Stored before sigaction, so the first signal already finds the pipe.
    g_write_fd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
      g_install_errno = errno;
    }
  });
  if (g_install_errno != 0) return io_error("install stop signal handlers", g_install_errno);
  return ok();
}

std::optional<StopSignal> wait_stop_signal(std::chrono::milliseconds limit) {
  if (g_read_fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char byte = 0;
    if (::read(g_read_fd, &byte, 1) == 1) {
      return byte == 'T' ? StopSignal::kTerminate : StopSignal::kInterrupt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The poll result is ignored because the loop reads again and rechecks the deadline; the
    // 60-second cap keeps the cast within int.
    pollfd p{g_read_fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
}

void queue_stop_signal(StopSignal signal) {
  on_signal(signal == StopSignal::kTerminate ? SIGTERM : SIGINT);
}

}  // namespace tarnbeck::platform
