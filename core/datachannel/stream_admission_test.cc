#include "core/datachannel/stream_admission.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnbeck::datachannel {
namespace {

namespace ip = boost::asio::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

OfferedTransfer offered(std::vector<ip::address> ips, std::uint32_t count) {
  return OfferedTransfer{"12D3KooWInitiator", std::move(ips), count};
}

TEST(StreamAdmissionTest, TcpStreamMustComeFromTheInitiator) {
  struct Case {
    const char* name;
    std::optional<OfferedTransfer> transfer;
    const char* remote;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"node connection address", offered({addr("192.168.1.20")}, 3), "192.168.1.20", ""},
      {"one of the Initiate's sender addresses",
       offered({addr("192.168.1.20"), addr("10.1.2.3")}, 3), "10.1.2.3", ""},
      {"mapped form of the initiator's IPv4 address", offered({addr("192.168.1.20")}, 3),
       "::ffff:192.168.1.20", ""},
      {"initiator known by its mapped form", offered({addr("::ffff:10.1.2.3")}, 3), "10.1.2.3", ""},
      {"IPv6 initiator", offered({addr("fd00::5")}, 1), "fd00::5", ""},
      {"another host", offered({addr("192.168.1.20")}, 3), "192.168.1.21",
       "address 192.168.1.21 is not the initiator's of transfer t1"},
      {"mapped form of another host", offered({addr("192.168.1.20")}, 3), "::ffff:192.168.1.99",
       "address 192.168.1.99 is not the initiator's of transfer t1"},
      {"no initiator address known", offered({}, 3), "192.168.1.20",
       "address 192.168.1.20 is not the initiator's of transfer t1"},
      {"transfer not live or not offered", std::nullopt, "192.168.1.20",
       "transfer t1 is not offered"},
      {"no connections offered", offered({addr("192.168.1.20")}, 0), "192.168.1.20",
       "transfer t1 already has its 0 offered connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamAdmission admission;
    auto got = admission.admit_tcp("t1", c.transfer, addr(c.remote));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, Errc::kPermission);
    }
  }
}

TEST(StreamAdmissionTest, TakesAtMostTheOfferedCountPerTransfer) {
  StreamAdmission admission;
  const auto transfer = offered({addr("10.0.0.2")}, 2);
  auto first = admission.admit_tcp("a", transfer, addr("10.0.0.2"));
  EXPECT_TRUE(first);
  // A refused address takes nothing from the count.
  EXPECT_FALSE(admission.admit_tcp("a", transfer, addr("10.0.0.3")));
  auto second = admission.admit_tcp("a", transfer, addr("10.0.0.2"));
  EXPECT_TRUE(second);
  auto third = admission.admit_tcp("a", transfer, addr("10.0.0.2"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "transfer a already has its 2 offered connections");
  // Another transfer has its own count.
  auto other = admission.admit_tcp("b", transfer, addr("10.0.0.2"));
  EXPECT_TRUE(other);
  // A transfer no longer offered takes no stream.
  EXPECT_FALSE(admission.admit_tcp("a", std::nullopt, addr("10.0.0.2")));
}

// A stream gives its place back when it ends: a sender whose connections dropped (a network
// outage) opens them again, up to the offer, and a transfer whose streams have all ended is
// counted no more.
TEST(StreamAdmissionTest, AStreamThatEndsGivesItsPlaceBack) {
  StreamAdmission admission;
  const auto transfer = offered({addr("10.0.0.2")}, 2);
  const std::string initiator = "12D3KooWInitiator";
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC" : "TCP");
    auto admit = [&] {
      return quic ? admission.admit_quic("a", transfer, initiator)
                  : admission.admit_tcp("a", transfer, addr("10.0.0.2"));
    };
    std::vector<StreamSlot> running;
    for (int i = 0; i < 2; ++i) {
      auto slot = admit();
      ASSERT_TRUE(slot) << slot.error().to_string();
      running.push_back(std::move(*slot));
    }
    ASSERT_FALSE(admit());
    // Both streams drop; both are opened again, and no more than the offer.
    for (int round = 0; round < 3; ++round) {
      running.clear();
      for (int i = 0; i < 2; ++i) {
        auto slot = admit();
        ASSERT_TRUE(slot) << "round " << round << ": " << slot.error().to_string();
        running.push_back(std::move(*slot));
      }
      auto more = admit();
      ASSERT_FALSE(more);
      EXPECT_EQ(more.error().message, "transfer a already has its 2 offered connections");
    }
    // One given back early (release); a moved-from slot gives nothing back a second time.
    running[0].release();
    StreamSlot moved = std::move(running[1]);
    running.clear();
    auto again = admit();
    ASSERT_TRUE(again);
    ASSERT_FALSE(admit());
    moved.release();
    again->release();
    EXPECT_EQ(admission.transfers_counted(), 0u);
  }
  // Many transfers that each had a stream leave nothing behind once their streams end.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(admission.admit_tcp("t" + std::to_string(i), transfer, addr("10.0.0.2")));
  }
  EXPECT_EQ(admission.transfers_counted(), 0u);
}

// A sender that opens a connection again while the receiver still reads the old stream (the
// network dropped it without a word to the receiver, so its read has long waited for a byte) is
// taken: the old stream is stopped, and its end takes nothing from the place of the one that
// replaced it.
TEST(StreamAdmissionTest, AConnectionOpenedAgainStopsTheStreamItReplaces) {
  boost::asio::io_context io;
  StreamAdmission admission;
  const auto transfer = offered({addr("10.0.0.2")}, 2);
  const std::string initiator = "12D3KooWInitiator";
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC" : "TCP");
    auto admit = [&](std::uint32_t index, std::shared_ptr<StreamStop> stop) {
      return quic ? admission.admit_quic("a", transfer, initiator, index, std::move(stop))
                  : admission.admit_tcp("a", transfer, addr("10.0.0.2"), index, std::move(stop));
    };
    int cuts = 0;
    auto old_stop = std::make_shared<StreamStop>(io.get_executor(), [&cuts] { ++cuts; });
    auto first = admit(0, old_stop);
    auto second = admit(1, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(admit(2, nullptr)) << "a third connection beside the two offered";
    old_stop->read_started(StreamStop::Clock::now() - std::chrono::minutes(1));
    auto again = admit(0, nullptr);
    ASSERT_TRUE(again) << again.error().to_string();
    io.run();
    io.restart();
    EXPECT_EQ(cuts, 1);
    ASSERT_TRUE(old_stop->reason());
    EXPECT_EQ(old_stop->reason()->message, "connection 0 was opened again");
    first->release();
    EXPECT_FALSE(admit(2, nullptr)) << "the replaced stream's end freed the new one's place";
    again->release();
    auto third = admit(2, nullptr);
    EXPECT_TRUE(third);
    third->release();
    second->release();
  }
  EXPECT_EQ(admission.transfers_counted(), 0u);
}

// QUIC streams are held to the offer as TCP streams are: an initiator that opens more streams
// than it was offered gets no more (each would take a share of the memory budget).
TEST(StreamAdmissionTest, QuicStreamsAreHeldToTheOfferedCount) {
  StreamAdmission admission;
  const auto transfer = offered({addr("10.0.0.2")}, 2);
  const std::string initiator = "12D3KooWInitiator";
  auto first = admission.admit_quic("a", transfer, initiator);
  EXPECT_TRUE(first);
  // Another peer is refused and takes nothing from the count.
  EXPECT_FALSE(admission.admit_quic("a", transfer, "12D3KooWOther"));
  auto second = admission.admit_quic("a", transfer, initiator);
  EXPECT_TRUE(second);
  for (int i = 0; i < 3; ++i) {
    auto more = admission.admit_quic("a", transfer, initiator);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "transfer a already has its 2 offered connections");
  }
  // The transports are counted apart: a sender that falls back to TCP gets its connections.
  auto tcp = admission.admit_tcp("a", transfer, addr("10.0.0.2"));
  EXPECT_TRUE(tcp);
  auto other = admission.admit_quic("b", transfer, initiator);
  EXPECT_TRUE(other);
  EXPECT_FALSE(admission.admit_quic("a", std::nullopt, initiator));
  EXPECT_EQ(admission.transfers_counted(), 2u);
}

TEST(StreamAdmissionTest, QuicStreamMustCarryTheInitiatorsPeerId) {
  struct Case {
    const char* name;
    std::optional<OfferedTransfer> transfer;
    const char* peer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"initiator", offered({}, 4), "12D3KooWInitiator", ""},
      {"another paired peer", offered({}, 4), "12D3KooWOther",
       "peer 12D3KooWOther is not the initiator of transfer t1"},
      {"empty peer id", offered({}, 4), "", "peer  is not the initiator of transfer t1"},
      {"transfer without a known initiator", OfferedTransfer{"", {}, 4}, "",
       "peer  is not the initiator of transfer t1"},
      {"transfer not offered", std::nullopt, "12D3KooWInitiator", "transfer t1 is not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_quic_stream("t1", c.transfer, c.peer);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Anyone who shares the initiator's address and knows the transfer id can name a running
// connection index. A stream that is receiving, waits on the receiver (not reading), or has
// waited for a byte only a short while is not cut: the new connection is refused and takes
// nothing. One silent for long enough is replaced, and a transfer's replacements are bounded.
TEST(StreamAdmissionTest, AConnectionOpenedAgainDoesNotCutALiveStream) {
  boost::asio::io_context io;
  const auto transfer = offered({addr("10.0.0.2")}, 2);
  const std::string initiator = "12D3KooWInitiator";
  const auto now = StreamStop::Clock::now();
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC" : "TCP");
    StreamAdmission admission(std::chrono::seconds(15), 3);
    auto admit = [&](std::uint32_t index, std::shared_ptr<StreamStop> stop) {
      return quic ? admission.admit_quic("a", transfer, initiator, index, std::move(stop))
                  : admission.admit_tcp("a", transfer, addr("10.0.0.2"), index, std::move(stop));
    };
    int cuts = 0;
    auto live = std::make_shared<StreamStop>(io.get_executor(), [&cuts] { ++cuts; });
    auto first = admit(0, live);
    ASSERT_TRUE(first);
    struct Case {
      const char* name;
      std::function<void()> state;
    };
    const std::vector<Case> live_states = {
        {"between reads", [&] { live->read_ended(100); }},
        {"a read waiting 1 s", [&] { live->read_started(now - std::chrono::seconds(1)); }},
        {"a read waiting 14 s", [&] { live->read_started(now - std::chrono::seconds(14)); }},
    };
    for (const Case& c : live_states) {
      SCOPED_TRACE(c.name);
      c.state();
      for (int attempt = 0; attempt < 10; ++attempt) {
        auto cut = admit(0, nullptr);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message, "connection 0 of transfer a is still receiving");
        EXPECT_EQ(cut.error().code, Errc::kPermission);
      }
      io.run();
      io.restart();
      EXPECT_EQ(cuts, 0);
      EXPECT_FALSE(live->reason());
    }
    // The place of the other connection is still free.
    auto second = admit(1, nullptr);
    EXPECT_TRUE(second);
    // Silent for long: replaced, three times the offer (six) at most.
    std::vector<StreamSlot> slots;
    std::shared_ptr<StreamStop> silent = live;
    for (int reopen = 0; reopen < 6; ++reopen) {
      silent->read_started(now - std::chrono::minutes(1));
      auto next = std::make_shared<StreamStop>(io.get_executor(), nullptr);
      auto taken = admit(0, next);
      ASSERT_TRUE(taken) << "reopen " << reopen << ": " << taken.error().to_string();
      slots.push_back(std::move(*taken));
      silent = next;
    }
    io.run();
    io.restart();
    EXPECT_EQ(cuts, 1);
    silent->read_started(now - std::chrono::minutes(1));
    auto over = admit(0, nullptr);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "transfer a has opened its connections again 6 times");
    EXPECT_FALSE(silent->reason());
    first->release();
    second->release();
    slots.clear();
    EXPECT_EQ(admission.transfers_counted(), 0u);
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
