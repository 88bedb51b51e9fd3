#include "core/base/async/resolve_within.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/async/test_util.h"
#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

TEST(ResolveWithinTest, AnswersOfTheResolverPassThrough) {
  struct Case {
    const char* host;
    const char* port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "3478", true},
      {"::1", "19302", true},
      {"127.0.0.1", "no-such-service-here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    asio::io_context io;
    auto got = start(io, resolve_udp_within(c.host, c.port, std::chrono::seconds(5)));
    io.run();
    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE(got->value().has_value()) << "reported as a timeout";
    const auto& [ec, results] = *got->value();
    if (!c.ok) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.begin()->endpoint().address().to_string(), c.host);
    EXPECT_EQ(std::to_string(results.begin()->endpoint().port()), c.port);
  }
}

// A name server that takes every query and never answers: the child mounts a resolv.conf
// naming it over /etc/resolv.conf, in a mount namespace of its own, so the system resolver
// waits 30 s for an answer.
constexpr char kSilentChild[] = "TARNBECK_RESOLVE_WITHIN_SILENT_CHILD";
constexpr char kSilentFd[] = "TARNBECK_RESOLVE_WITHIN_SILENT_FD";
constexpr char kSilentConf[] = "TARNBECK_RESOLVE_WITHIN_SILENT_CONF";
constexpr char kSilentServer[] = "127.53.0.9";

// Answers every query waiting on |fd| with REFUSED, so the resolver gives up at once.
void refuse_queries(int fd) {
  std::array<unsigned char, 1500> buf{};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  for (;;) {
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    buf[2] |= 0x80;                                            // a response
    buf[3] = static_cast<unsigned char>((buf[3] & 0xf0) | 5);  // REFUSED
    (void)sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&from), len);
    len = sizeof from;
  }
}

TEST(ResolveWithinTest, SilentNameServerEndsTheWaitAtTheDeadline) {
  if (std::getenv(kSilentChild) == nullptr) {
    // Port 53 on a loopback address of its own, bound here: the child's user namespace may not
    // bind a low port. The socket passes to the child open.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, kSilentServer, &addr.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      close(fd);
      GTEST_SKIP() << "cannot bind a name server on " << kSilentServer
                   << ":53 (needs root): " << std::strerror(err);
    }
    testkit::TempDir dir;
    const auto conf = dir / "resolv.conf";
    std::ofstream(conf) << "nameserver " << kSilentServer << "\noptions timeout:30 attempts:1\n";
    setenv(kSilentFd, std::to_string(fd).c_str(), 1);
    setenv(kSilentConf, conf.c_str(), 1);
    testkit::rerun_in_private_mount_namespace(
        kSilentChild, "ResolveWithinTest.SilentNameServerEndsTheWaitAtTheDeadline");
    unsetenv(kSilentFd);
    unsetenv(kSilentConf);
    close(fd);
    return;
  }
  const int fd = std::atoi(std::getenv(kSilentFd));
  const std::string mount =
      std::string("mount --bind '") + std::getenv(kSilentConf) + "' /etc/resolv.conf 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount: " << mount;

  asio::io_context io;
  const auto began = std::chrono::steady_clock::now();
  auto got = start(
      io, resolve_udp_within("tarnbeck-resolve-test.invalid", "3478", std::chrono::seconds(1)));
  while (!got->has_value() && io.run_one() > 0) {
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(got->value().has_value()) << "the look-up ended before its deadline";
  // The resolver alone would take 30 s.
  EXPECT_LT(waited, std::chrono::seconds(10));

  // The abandoned look-up is still running: let the name server refuse it, and its late result
  // lands in state of its own while the waiter is long gone.
  std::atomic<bool> stop{false};
  std::thread server([fd, &stop] {
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) refuse_queries(fd);
    }
  });
  io.restart();
  io.run();
  stop.store(true);
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20))
      << "the refused look-up did not end";
}

}  // namespace
}  // namespace tarnbeck
