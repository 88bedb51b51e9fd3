#include "platform/port_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/child_process.h"
#include "platform/loopback_socket_test_support.h"

namespace tarnbeck::platform {
namespace {

TEST(PortListenerTest, ReadsTheListenersALoopbackConnectionReaches) {
  // 0x2382 is 9090. Listening (0A) on 127.0.0.1 and on every address count; another loopback
  // address, another port, a connection and a socket no process holds (inode 0) do not.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 "
      "112 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0200007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "113 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "114 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0100007F:2382 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 "
      "115 1 0000000000000000 20 4 30 10 -1\n"
      "   5: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "0 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(loopback_listeners_of(v4, false, 9090),
            (std::vector<LoopbackListener>{{111, 1000}, {112, 0}}));
  EXPECT_TRUE(loopback_listeners_of(v4, false, 909).empty());
  // In the IPv6 table :: and ::ffff:127.0.0.1 reach 127.0.0.1; ::1 does not.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2382 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 444 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:2382 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1001 0 445 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:2382 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1002 0 446 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(loopback_listeners_of(v6, true, 9090),
            (std::vector<LoopbackListener>{{444, 1000}, {445, 1001}}));
}

TEST(PortListenerTest, TellsTheProcessThatHoldsTheListeningSocket) {
  const auto [fd, port] = bind_loopback_tcp_socket();
  ASSERT_GE(fd, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_FALSE(loopback_port_held_by(port, self, uid));  // bound, not listening yet
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(loopback_port_held_by(port, self, uid));
  // Another process of the same account does not hold it, though it could have.
  auto other = ChildProcess::spawn("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_FALSE(loopback_port_held_by(port, other->pid(), uid));
  other->kill();
  (void)other->wait();
  // No such process any more: not held, whatever the owner.
  EXPECT_FALSE(loopback_port_held_by(port, other->pid(), uid));
  ::close(fd);
  EXPECT_FALSE(loopback_port_held_by(port, self, uid));
}

}  // namespace
}  // namespace tarnbeck::platform
