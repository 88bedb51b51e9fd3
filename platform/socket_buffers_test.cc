// Kernel buffer sizes read back in the unit they were asked for, whether the system granted a
// request in full or cut it to its ceiling.
#include "platform/socket_buffers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tarnbeck::platform {
namespace {

class UdpSocket {
 public:
  UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(SocketBuffersTest, KeptSizeIsTheGrantedRequest) {
  for (SocketBufferKind kind : {SocketBufferKind::kReceive, SocketBufferKind::kSend}) {
    const auto ceiling = socket_buffer_ceiling(kind);
    ASSERT_TRUE(ceiling) << "/proc/sys/net/core/{r,w}mem_max unreadable";
    // Below the ceiling a request is kept as asked; above it, cut to the ceiling (never refused).
    for (std::uint64_t ask : {std::uint64_t{65536}, std::uint64_t{16777216}, *ceiling + 4096}) {
      UdpSocket s;
      ASSERT_GE(s.fd(), 0);
      EXPECT_FALSE(request_socket_buffer(s.fd(), kind, ask)) << ask;
      auto kept = kept_socket_buffer(s.fd(), kind);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, std::min(ask, *ceiling)) << "asked " << ask << ", ceiling " << *ceiling;
    }
  }
}

TEST(SocketBuffersTest, ErrorsOfABadHandleOrSize) {
  EXPECT_TRUE(request_socket_buffer(-1, SocketBufferKind::kReceive, 65536));
  EXPECT_FALSE(kept_socket_buffer(-1, SocketBufferKind::kSend));
  UdpSocket s;
  EXPECT_EQ(request_socket_buffer(s.fd(), SocketBufferKind::kSend, std::uint64_t{1} << 40),
            std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
}  // namespace tarnbeck::platform
