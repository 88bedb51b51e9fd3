#include "platform/tcp_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "platform/loopback_socket_test_support.h"

namespace tarnbeck::platform {
namespace {

std::string link_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(TcpListenerTest, HandsOverOnlyAListenerOnTheExpectedAddressAndPort) {
  auto held = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(held) << held.error().to_string();
  const auto port = held->port();
  ASSERT_TRUE(port);
  EXPECT_GE(held->fd(), 10);
  EXPECT_TRUE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC);
  const std::string fd = std::to_string(held->fd());

  auto taken = take_handed_listener(fd, "127.0.0.1", *port);
  ASSERT_TRUE(taken);
  EXPECT_NE(*taken, held->fd());
  EXPECT_EQ(link_of(*taken), link_of(held->fd()));  // the same socket
  EXPECT_TRUE(::fcntl(*taken, F_GETFD) & FD_CLOEXEC);
  close_handed_copy(*taken);

  // Anything else is left alone: the agent binds its own.
  const std::uint16_t other_port = *port == 65535 ? 1 : *port + 1;
  EXPECT_FALSE(take_handed_listener(fd, "127.0.0.1", other_port));
  EXPECT_FALSE(take_handed_listener(fd, "127.0.0.2", *port));
  EXPECT_FALSE(take_handed_listener(fd, "::1", *port));
  EXPECT_FALSE(take_handed_listener(fd, "not an address", *port));
  for (const char* text : {"", "x", "-1", "3x", "99999"}) {
    EXPECT_FALSE(take_handed_listener(std::string(text), "127.0.0.1", *port)) << text;
  }
  EXPECT_FALSE(take_handed_listener(std::nullopt, "127.0.0.1", *port));

  // A socket that is bound but does not listen, and a file, are no listeners.
  const auto bound = bind_loopback_tcp_socket();
  ASSERT_GE(bound.fd, 0);
  EXPECT_FALSE(take_handed_listener(std::to_string(bound.fd), "127.0.0.1", bound.port));
  ::close(bound.fd);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(take_handed_listener(std::to_string(file), "127.0.0.1", *port));
  ::close(file);

  // Held, the port is nobody else's.
  auto again = TcpListener::listen("127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::kIo);
  EXPECT_FALSE(listening_port_uids(*port).empty());
  EXPECT_EQ(listening_port_uids(*port).front(), ::geteuid());
  EXPECT_FALSE(TcpListener::listen("nowhere", 1));
}

TEST(TcpListenerTest, AListenerSharedWithItsOwnAccountIsJoinedOnlyByASuccessor) {
  using Sharing = TcpListener::Sharing;
  auto first = TcpListener::listen("127.0.0.1", 0, Sharing::kFirstOfOwnAccount);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto port = first->port();
  ASSERT_TRUE(port);
  // A successor listens beside it; another first socket, or one that shares nothing, does not.
  auto beside = TcpListener::listen("127.0.0.1", *port, Sharing::kBesideOwnAccount);
  ASSERT_TRUE(beside) << beside.error().to_string();
  auto second_first = TcpListener::listen("127.0.0.1", *port, Sharing::kFirstOfOwnAccount);
  ASSERT_FALSE(second_first);
  EXPECT_EQ(second_first.error().code, Errc::kIo);
  EXPECT_FALSE(TcpListener::listen("127.0.0.1", *port));
  // The port stays held while either is open, and the successor's socket alone is no longer
  // joined by a first one.
  first->close();
  EXPECT_FALSE(TcpListener::listen("127.0.0.1", *port));
  EXPECT_FALSE(TcpListener::listen("127.0.0.1", *port, Sharing::kFirstOfOwnAccount));
  beside->close();
  EXPECT_TRUE(TcpListener::listen("127.0.0.1", *port, Sharing::kFirstOfOwnAccount));
  // A listener that shares nothing is joined by no one.
  auto alone = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(TcpListener::listen("127.0.0.1", *alone->port(), Sharing::kBesideOwnAccount));
}

TEST(TcpListenerTest, AChildGetsTheListenerAsFdThreeAndNothingElse) {
  auto held = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(held) << held.error().to_string();
  const auto out = std::filesystem::temp_directory_path() /
                   ("tcp-listener-test-" + std::to_string(::getpid()) + ".out");
  std::filesystem::remove(out);
  ChildOptions options;
  options.append_output = out;
  options.pass_fd = held->fd();
  auto child = ChildProcess::spawn(
      "/bin/sh", {"-c", "readlink /proc/self/fd/3; exec ls /proc/self/fd"}, options);
  ASSERT_TRUE(child) << child.error().to_string();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(out);
  // ls's own listing of the folder takes the next number.
  EXPECT_EQ(text.str(), link_of(held->fd()) + "\n0\n1\n2\n3\n4\n");

  // Without pass_fd the child gets nothing above standard error.
  std::filesystem::remove(out);
  ChildOptions plain;
  plain.append_output = out;
  auto other = ChildProcess::spawn("/bin/sh", {"-c", "exec ls /proc/self/fd"}, plain);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->wait());
  std::ifstream in2(out);
  std::stringstream text2;
  text2 << in2.rdbuf();
  std::filesystem::remove(out);
  EXPECT_EQ(text2.str(), "0\n1\n2\n3\n");
}

// The service manager's variables count only for the process they name.
TEST(TcpListenerTest, PassedSocketsAreThoseTheServiceManagerMeantForThisProcess) {
  using Text = std::optional<std::string>;
  struct Case {
    Text pid;
    Text fds;
    std::optional<int> count;
  };
  const Case cases[] = {
      {"4242", "1", 1},
      {"4242", "2", 2},
      {"4243", "1", std::nullopt},  // another process's (a parent's, inherited)
      {"4242", "0", std::nullopt},
      {std::nullopt, "1", std::nullopt},
      {"4242", std::nullopt, std::nullopt},
      {"", "1", std::nullopt},
      {"4242 ", "1", std::nullopt},
      {"+4242", "1", std::nullopt},
      {"4242", "-1", std::nullopt},
      {"4242", "1x", std::nullopt},
      {"4242", "99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid.value_or("(unset)") + " " + c.fds.value_or("(unset)"));
    EXPECT_EQ(passed_descriptor_count(c.pid, c.fds, 4242), c.count);
  }
}

}  // namespace
}  // namespace tarnbeck::platform
