// UDP buffer sizing: the ladder over a scripted system, the state at the 2 MiB line, the log
// lines, the record's JSON, and a real socket whose kept sizes follow the system's ceilings.
#include "core/datachannel/udp_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <map>

#include "testing/log_capture.h"

namespace tarnbeck::datachannel {
namespace {

using platform::SocketBufferKind;
constexpr std::uint64_t kMiB = 1'048'576;

// A system that refuses requests above |accept_at_most| and keeps min(request, |ceiling|) of
// the first request it takes; |unreadable| kinds fail the read-back.
class ScriptedControl final : public UdpBufferControl {
 public:
  // A kind missing from this map is taken at whatever size is asked, and one missing from
  // |ceiling| is kept uncut, so a case names just the kinds it wants to restrict.
  std::map<SocketBufferKind, std::uint64_t> accept_at_most;
  std::map<SocketBufferKind, std::uint64_t> ceiling;
  std::map<SocketBufferKind, bool> unreadable;
  // Refused requests are recorded too, so the list shows the whole descent in order and also where
  // it stopped.
  std::map<SocketBufferKind, std::vector<std::uint64_t>> asked;

  std::error_code request(SocketBufferKind kind, std::uint64_t bytes) override {
    asked[kind].push_back(bytes);
    auto limit = accept_at_most.find(kind);
    // The limit itself is accepted: with 4 MiB, the asks for 16 and 8 return no_buffer_space and
    // the ask for 4 goes through. A refusal leaves kept_ as it was.
    if (limit != accept_at_most.end() && bytes > limit->second) {
      return std::make_error_code(std::errc::no_buffer_space);
    }
    auto cut = ceiling.find(kind);
    // The cut is silent, as on Linux: the caller gets success and learns the smaller size only
    // from kept(). A ceiling of 2 MiB turns a 16 MiB request into 2 MiB.
    kept_[kind] = cut == ceiling.end() ? bytes : std::min(bytes, cut->second);
    return {};
  }
  Result<std::uint64_t> kept(SocketBufferKind kind) override {
    if (unreadable[kind]) return Error(Errc::kIo, "unreadable");
    auto it = kept_.find(kind);
    // Until a request has been taken there is no entry, and 212992 bytes (208 KiB) stands for the
    // size a socket has before anyone changes it.
    return it == kept_.end() ? std::uint64_t{212992} : it->second;
  }

 private:
  std::map<SocketBufferKind, std::uint64_t> kept_;
};

// Each case is checked three ways: the returned status, the copy left in the slot, and the sizes
// asked for. The target in the expected status is 16 MiB throughout, whatever was granted.
TEST(UdpBuffersTest, LadderAndStateOverScriptedSystems) {
  const auto R = SocketBufferKind::kReceive;
  const auto S = SocketBufferKind::kSend;
  struct Case {
    const char* name;
    std::function<void(ScriptedControl&)> script;
    std::uint64_t want_receive;
    std::uint64_t want_send;
    UdpBufferOptimizationState want_state;
    // Lists the receive requests alone; the send side is checked through its kept size.
    std::vector<std::uint64_t> want_receive_asks;
  };
  using St = UdpBufferOptimizationState;
  const std::vector<Case> cases = {
      {"first request granted",
       [](ScriptedControl&) {},
       16 * kMiB,
       16 * kMiB,
       St::kReady,
       {16 * kMiB}},
      {"16 and 8 refused, 4 taken",
       [&](ScriptedControl& c) {
         c.accept_at_most = {{R, 4 * kMiB}, {S, 4 * kMiB}};
       },
       4 * kMiB,
       4 * kMiB,
       St::kReady,
       {16 * kMiB, 8 * kMiB, 4 * kMiB}},
      {"everything refused: the untouched size",
       [&](ScriptedControl& c) {
         // Even 1 MiB is above 0, so all five steps are refused. The sizing must still read back
         // and report the untouched 212992 bytes instead of 0.
         c.accept_at_most = {{R, 0}, {S, 0}};
       },
       212992,
       212992,
       St::kLimited,
       {16 * kMiB, 8 * kMiB, 4 * kMiB, 2 * kMiB, 1 * kMiB}},
      // Linux: the first request is taken and cut to the ceiling; nothing smaller is asked.
      {"cut to a ceiling below 2 MiB",
       [&](ScriptedControl& c) {
         c.ceiling = {{R, 212992}, {S, 212992}};
       },
       212992,
       212992,
       St::kLimited,
       {16 * kMiB}},
      {"cut to exactly 2 MiB",
       [&](ScriptedControl& c) {
         // The lower edge of "ready": min(16 MiB, 2 MiB) is exactly 2 MiB, which still counts. The
         // next case takes one byte from receive alone and must flip the state, although send
         // keeps 16 MiB.
         c.ceiling = {{R, 2 * kMiB}, {S, 2 * kMiB}};
       },
       2 * kMiB,
       2 * kMiB,
       St::kReady,
       {16 * kMiB}},
      {"one byte under 2 MiB",
       [&](ScriptedControl& c) {
         c.ceiling = {{R, 2 * kMiB - 1}, {S, 16 * kMiB}};
       },
       2 * kMiB - 1,
       16 * kMiB,
       St::kLimited,
       {16 * kMiB}},
      {"receive 1 MiB, send 16 MiB",
       [&](ScriptedControl& c) {
         // Send has no entry and so gets its full 16 MiB, which shows that one short buffer is
         // enough for "limited".
         c.ceiling = {{R, kMiB}};
       },
       kMiB,
       16 * kMiB,
       St::kLimited,
       {16 * kMiB}},
      {"send size unreadable",
       [&](ScriptedControl& c) {
         // The send request itself succeeds; only its read-back fails. The size is then recorded
         // as 0, which makes the state "limited" without failing the sizing.
         c.unreadable = {{S, true}};
       },
       16 * kMiB,
       0,
       St::kLimited,
       {16 * kMiB}},
  };
  for (const auto& c : cases) {
    // A fresh control and slot for each case keep asked sizes and stored outcomes from leaking
    // into the next one.
    ScriptedControl control;
    c.script(control);
    UdpBufferStatusSlot slot;
    const UdpBufferOptimizationStatus got = size_udp_buffers(control, "sender", slot);
    const UdpBufferOptimizationStatus want{c.want_receive, c.want_send, 16 * kMiB, c.want_state};
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(slot.load(), want) << c.name;
    EXPECT_EQ(control.asked[R], c.want_receive_asks) << c.name;
  }
}

TEST(UdpBuffersTest, LogLines) {
  struct Case {
    std::map<SocketBufferKind, std::uint64_t> ceiling;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "[DataChannel] listener UDP buffers: recv=16384KiB send=16384KiB (requested 16MiB)"},
      {{{SocketBufferKind::kReceive, kMiB}},
       "[DataChannel] listener UDP buffers remain critically limited: recv=1024KiB send=16384KiB "
       "(wanted 16MiB); transfers continue with reduced burst tolerance"},
  };
  for (const auto& c : cases) {
    testkit::LogCapture log;
    ScriptedControl control;
    control.ceiling = c.ceiling;
    UdpBufferStatusSlot slot;
    size_udp_buffers(control, "listener", slot);
    // This text begins both the ready and the limited line, so the count of one also proves that
    // the two are not logged together.
    auto lines = log.matching("[DataChannel] listener UDP buffers");
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // Comparing the end tolerates whatever the logger puts before the message. The ASSERT above
    // must come first, because lines[0] needs a line to exist.
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
  }
}

TEST(UdpBuffersTest, RecordJsonAndEmptySlot) {
  UdpBufferStatusSlot slot;
  EXPECT_FALSE(slot.load());
  EXPECT_EQ(
      codec::write(UdpBufferOptimizationStatus{16 * kMiB, 16 * kMiB, 16 * kMiB,
                                               UdpBufferOptimizationState::kReady}),
      R"({"receiveBytes":16777216,"sendBytes":16777216,"targetBytes":16777216,"state":"ready"})");
  EXPECT_EQ(codec::write(UdpBufferOptimizationStatus{0, 1, 16 * kMiB,
                                                     UdpBufferOptimizationState::kAutoFixed}),
            R"({"receiveBytes":0,"sendBytes":1,"targetBytes":16777216,"state":"auto_fixed"})");
  // A default-constructed status already carries the 16 MiB target and "limited", so an unfilled
  // record cannot read as "ready".
  EXPECT_EQ(codec::write(UdpBufferOptimizationStatus{}),
            R"({"receiveBytes":0,"sendBytes":0,"targetBytes":16777216,"state":"limited"})");
}

// A real socket: each kept size is the smaller of 16 MiB and the system's ceiling, never the
// doubled figure the kernel reports, and the state follows from those sizes.
TEST(UdpBuffersTest, RealSocketFollowsTheSystemCeilings) {
  const auto rmem = platform::socket_buffer_ceiling(SocketBufferKind::kReceive);
  const auto wmem = platform::socket_buffer_ceiling(SocketBufferKind::kSend);
  // The expected sizes are computed from both ceilings, so without them there is nothing to
  // compare with and the test is skipped instead of failed.
  if (!rmem || !wmem) GTEST_SKIP() << "net.core.rmem_max / wmem_max not readable";
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  boost::asio::ip::udp::socket socket(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  optimize_udp_buffers(socket, "listener");
  // Reads the process-wide record, not a local slot, so this also covers the path from
  // optimize_udp_buffers to the status answer.
  auto status = udp_buffer_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->receive_bytes, std::min(16 * kMiB, *rmem));
  EXPECT_EQ(status->send_bytes, std::min(16 * kMiB, *wmem));
  EXPECT_EQ(status->target_bytes, 16 * kMiB);
  const bool ready = status->receive_bytes >= 2 * kMiB && status->send_bytes >= 2 * kMiB;
  EXPECT_EQ(status->state,
            ready ? UdpBufferOptimizationState::kReady : UdpBufferOptimizationState::kLimited);
}

}  // namespace
}  // namespace tarnbeck::datachannel
