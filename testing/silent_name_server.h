// OVERVIEW: a name server that never answers, for tests of name look-ups that must end at their
// own deadline. The system resolver cannot be pointed at a port, so the test runs itself again
// in a mount namespace of its own whose /etc/resolv.conf names only this server (port 53 on a
// loopback address of its own, "options timeout:30 attempts:1": a look-up of any name that
// needs the DNS takes 30 s).
//
//   TEST(Dns, EndsAtItsDeadline) {
//     if (std::getenv(kChild) == nullptr) {
//       testkit::rerun_with_silent_name_server(kChild, "Dns.EndsAtItsDeadline");
//       return;
//     }
//     testkit::SilentNameServer dns;        // before the io_context: outlives it
//     if (!dns.mounted()) GTEST_SKIP() << dns.failure();
//     asio::io_context io;
//     ... look up "something.invalid", expect the wait to end at its deadline ...
//     dns.start_refusing();                  // the abandoned look-ups end, the context can go
//   }
//
// Skipped with the reason where the port cannot be bound (it needs root) or no mount namespace
// can be made.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <thread>

namespace tarnbeck::testkit {

// A name that only the DNS can resolve, so its look-up waits for the silent server.
inline constexpr char kUnresolvableName[] = "tarnbeck-test-lookup.invalid";

// Binds the server, then runs this program with only |test_name| (a gtest filter) and
// |child_env|=1 set in a private mount namespace, and expects it to pass.
void rerun_with_silent_name_server(const char* child_env, const char* test_name);

// In the child: mounts the resolv.conf naming the server over /etc/resolv.conf.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }

  // From now on every query, queued or new, is answered with REFUSED, so the look-ups still
  // waiting end at once. Until destruction.
  void start_refusing();

 private:
  void refuse_next();

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::udp::socket> socket_;
  std::array<unsigned char, 1500> query_{};
  boost::asio::ip::udp::endpoint from_;
  bool mounted_ = false;
  std::string failure_;
  std::thread refuser_;
};

}  // namespace tarnbeck::testkit
