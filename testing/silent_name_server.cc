#include "testing/silent_name_server.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/private_mount.h"
#include "testing/temp_dir.h"

namespace tarnbeck::testkit {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr char kSilentServerNet[] = "127.53";
constexpr char kSilentServerFd[] = "TARNBECK_SILENT_NAME_SERVER_FD";
constexpr char kSilentServerConf[] = "TARNBECK_SILENT_NAME_SERVER_CONF";
constexpr std::size_t kDnsHeaderSize = 12;

}  // namespace

void rerun_with_silent_name_server(const char* child_env, const char* test_name) {
  // Bound here: the child's user namespace may not bind a low port. The socket passes to the
  // child open (the descriptor is inherited), and queries wait in its queue unanswered.
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Each test that runs at the same time (another of this suite, or another copy of it) takes a
  // loopback address of its own: every 127/8 address is this machine's.
  std::string address;
  for (unsigned block = 0; block < 256; ++block) {
    address = std::string(kSilentServerNet) + "." + std::to_string(block) + ".9";
    socket.bind(udp::endpoint(asio::ip::make_address_v4(address), 53), ec);
    if (ec != boost::system::errc::address_in_use) break;
  }
  if (ec) {
    GTEST_SKIP() << "cannot bind a name server on " << address
                 << ":53 (needs root): " << ec.message();
  }
  TempDir dir;
  const auto conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:30 attempts:1\n";
  setenv(kSilentServerFd, std::to_string(socket.native_handle()).c_str(), 1);
  setenv(kSilentServerConf, conf.c_str(), 1);
  rerun_in_private_mount_namespace(child_env, test_name);
  unsetenv(kSilentServerFd);
  unsetenv(kSilentServerConf);
}

SilentNameServer::SilentNameServer() {
  const char* fd = std::getenv(kSilentServerFd);
  const char* conf = std::getenv(kSilentServerConf);
  if (fd == nullptr || conf == nullptr) {
    failure_ = "not started by rerun_with_silent_name_server";
    return;
  }
  boost::system::error_code ec;
  socket_.emplace(io_);
  socket_->assign(udp::v4(), std::atoi(fd), ec);
  if (ec) {
    failure_ = "the name server's socket did not pass: " + ec.message();
    return;
  }
  const std::string mount = std::string("mount --bind '") + conf + "' /etc/resolv.conf 2>&1";
  if (std::system(mount.c_str()) != 0) {
    failure_ = "cannot mount: " + mount;
    return;
  }
  mounted_ = true;
}

SilentNameServer::~SilentNameServer() {
  io_.stop();
  if (refuser_.joinable()) refuser_.join();
}

void SilentNameServer::start_refusing() {
  if (!mounted_ || refuser_.joinable()) return;
  refuse_next();
  refuser_ = std::thread([this] { io_.run(); });
}

void SilentNameServer::refuse_next() {
  socket_->async_receive_from(
      asio::buffer(query_), from_, [this](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        if (n >= kDnsHeaderSize) {
          query_[2] |= 0x80;                                               // a response
          query_[3] = static_cast<unsigned char>((query_[3] & 0xf0) | 5);  // REFUSED
          boost::system::error_code ignored;
          socket_->send_to(asio::buffer(query_.data(), n), from_, 0, ignored);
        }
        refuse_next();
      });
}

}  // namespace tarnbeck::testkit
