/*
 * Checks the socket helpers against real sockets and files in a scratch folder. The fixture names
 * the folder after the process and the running test, so parallel runs do not share one. keep()
 * collects descriptors, which TearDown closes before it removes the folder.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tarnbeck::platform {
namespace {

namespace fs = std::filesystem;

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("local-socket-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // With an error code given, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  fs::path dir_;
  std::vector<int> fds_;
};

TEST_F(LocalSocketTest, PeerOfASocketPairIsThisProcessUser) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Reached after socketpair has succeeded; a failed call would leave pair unset.
  keep(pair[0]);
  keep(pair[1]);
  Result<Uid> peer = peer_uid(pair[0]);
  ASSERT_TRUE(peer) << peer.error().to_string();
  EXPECT_EQ(*peer, effective_uid());
  EXPECT_FALSE(peer_uid(-1));
}

TEST_F(LocalSocketTest, SocketFileKindAndOwner) {
  const fs::path sock = dir_ / "a.sock";
  ASSERT_TRUE(fits_local_socket_address(sock));
  const int fd = keep(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size - 1 bytes are copied, so the path ends in a NUL.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  std::ofstream(dir_ / "plain") << "x";
  fs::create_symlink(sock, dir_ / "link");
  EXPECT_TRUE(is_socket_file(sock));
  EXPECT_FALSE(is_socket_file(dir_ / "plain"));
  EXPECT_FALSE(is_socket_file(dir_ / "link"));  // a link to a socket is not one
  EXPECT_FALSE(is_socket_file(dir_ / "missing"));

  // Giving a file to the user who already owns it needs no privilege, so this passes without root.
  EXPECT_TRUE(set_owner(sock, effective_uid()));
  EXPECT_FALSE(set_owner(dir_ / "missing", effective_uid()));
}

TEST_F(LocalSocketTest, AddressLengthLimit) {
  const std::size_t limit = sizeof(sockaddr_un{}.sun_path);
  EXPECT_TRUE(fits_local_socket_address(fs::path(std::string(limit - 1, 'a'))));
  EXPECT_FALSE(fits_local_socket_address(fs::path(std::string(limit, 'a'))));
}

}  // namespace
}  // namespace tarnbeck::platform
