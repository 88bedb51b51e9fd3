/*
 * The negotiation is checked from both ends, over connected TCP streams for the stream functions
 * and on plain byte buffers for the decoder. Full negotiations run the dialer and the listener at
 * the same time, while the raw-input and lazy cases run both ends in one coroutine and so fix the
 * order of the steps. The lists of cases hold the input and the expected outcome, and a fresh
 * io_context for each case keeps them apart.
 */
#include "core/p2p/multistream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/p2p/test_support.h"

namespace tarnbeck::p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Outcome = std::pair<Result<std::string>, Result<std::string>>;

// The list is taken by value, so it lives in this coroutine's frame for as long as
// multistream_select() refers to it. The reset on failure wakes a listener that is still waiting
// for another proposal.
asio::awaitable<Result<std::string>> dial_side(Stream& s, std::vector<std::string> protocols) {
  auto r = co_await multistream_select(s, protocols);
  if (!r) s.reset();
  co_return r;
}

// Mirrors dial_side(): without the reset, a dialer waiting for an answer would not notice that the
// listener has given up.
asio::awaitable<Result<std::string>> listen_side(Stream& s, std::vector<std::string> supported) {
  auto r = co_await multistream_listen(s, supported);
  if (!r) s.reset();
  co_return r;
}

asio::awaitable<Outcome> negotiate(Stream& d, Stream& l, std::vector<std::string> proposals,
                                   std::vector<std::string> supported) {
  // The && operator waits for both coroutines. A returned error is an ordinary value to it and
  // doesn't cancel the other side, which is why the two helpers reset their streams.
  auto [a, b] =
      co_await (dial_side(d, std::move(proposals)) && listen_side(l, std::move(supported)));
  co_return Outcome(std::move(a), std::move(b));
}

struct Case {
  const char* name;
  std::vector<std::string> proposals;
  std::vector<std::string> supported;
  // Empty when the negotiation is expected to fail.
  std::optional<std::string> selected;
};

TEST(MultistreamTest, NegotiatesOverLoopback) {
  const Case cases[] = {
      {"first", {"/noise"}, {"/noise"}, "/noise"},
      {"second after na", {"/tls/1.0.0", "/noise"}, {"/noise", "/yamux/1.0.0"}, "/noise"},
      {"none in common", {"/a", "/b"}, {"/c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The outcome must be the same for both sizes, so no result may depend on how the messages are
    // cut up on the way.
    for (std::size_t trickle : {std::size_t{1}, std::size_t{4096}}) {
      asio::io_context io;
      auto [d, l] = testing::tcp_pair(io);
      testing::TrickleStream td(std::move(d), trickle), tl(std::move(l), trickle);
      auto [a, b] = testing::run(io, negotiate(td, tl, c.proposals, c.supported));
      if (c.selected) {
        ASSERT_TRUE(a) << c.name << ": " << a.error().to_string();
        ASSERT_TRUE(b) << c.name << ": " << b.error().to_string();
        EXPECT_EQ(*a, *c.selected);
        EXPECT_EQ(*b, *c.selected);
      } else {
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error().message, "no protocol in common");
        // The listener doesn't know that the proposals have run out; it fails because the dialer's
        // reset ends its next read.
        EXPECT_FALSE(b);
      }
    }
  }
}

// Sends fixed bytes in place of a dialer. The half-close matters: a listener that wants more input
// then sees the end of the stream instead of waiting forever.
asio::awaitable<Result<std::string>> listen_to_raw(Stream& l, Stream& d, Bytes raw) {
  std::vector<std::string> supported{"/noise"};
  auto w = co_await d.write(raw);
  if (!w) co_return std::move(w).error();
  co_await d.close_write();
  co_return co_await multistream_listen(l, supported);
}

TEST(MultistreamTest, ListenerRefusesGarbage) {
  Bytes header = encode_multistream_message(kMultistreamProtocol);
  Bytes oversized = header;
  // Only the length is added, with no body behind it, so the refusal has to come from the number
  // itself.
  put_uvarint(oversized, 5000);
  Bytes truncated = header;
  auto msg = encode_multistream_message("/noise");
  // The message is eight bytes, a length of 7 and "/noise\n". Dropping two leaves five of the
  // seven body bytes, and the stream ends inside the proposal.
  truncated.insert(truncated.end(), msg.begin(), msg.end() - 2);
  Bytes no_newline = header;
  // The length of 3 is met in full by "abc", so what is wrong here is the missing newline and not
  // missing data.
  no_newline.insert(no_newline.end(), {3, 'a', 'b', 'c'});
  // The wrong header, the three-byte varint and the empty input fail while the header is read; the
  // others start with a good header and fail at the proposal.
  const std::pair<const char*, Bytes> cases[] = {
      {"wrong header", encode_multistream_message("/multistream/2.0.0")},
      {"oversized length", oversized},
      {"truncated proposal", truncated},
      {"no newline", no_newline},
      {"three-byte varint", Bytes{0xff, 0xff, 0x01}},
      {"empty", Bytes{}},
  };
  for (const auto& [name, raw] : cases) {
    asio::io_context io;
    auto [d, l] = testing::tcp_pair(io);
    auto r = testing::run(io, listen_to_raw(*l, *d, raw));
    EXPECT_FALSE(r) << name;
  }
}

TEST(MultistreamTest, DecoderRefusesEveryPrefixAndGarbage) {
  auto msg = encode_multistream_message("/yamux/1.0.0");
  auto whole = decode_multistream_message(msg);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->text, "/yamux/1.0.0");
  EXPECT_EQ((*whole)->consumed, msg.size());
  // The message is 14 bytes, one for the length and 13 for the text and newline. Each shorter
  // prefix, the empty one included, must give "nothing yet" and not an error.
  for (std::size_t n = 0; n < msg.size(); ++n) {
    auto part = decode_multistream_message(ByteView(msg).first(n));
    ASSERT_TRUE(part);
    EXPECT_FALSE(*part) << n;
  }
  // A length of zero has no room even for the newline.
  EXPECT_FALSE(decode_multistream_message(Bytes{0x00}));
  // These two bytes decode to 1 + 16 * 128 = 2049, a well-formed length that is over the limit of
  // 1024.
  EXPECT_FALSE(decode_multistream_message(Bytes{0x81, 0x10}));
  EXPECT_FALSE(decode_multistream_message(Bytes{0x02, 'a', 'b'}));
  // The body ends in a newline as it should, but holds another one before it.
  EXPECT_FALSE(decode_multistream_message(Bytes{0x03, 'a', '\n', '\n'}));
}

// The lazy dialer sends its request before any answer has come: the whole request is written
// and half-closed before the listener reads a byte, the listener negotiates and then finds the
// request intact behind the proposal, and the dialer's first read takes the answer before the
// response. A refusal fails that read.
struct LazyOutcome {
  // Starts as an error, so a step that didn't run can't pass for a success.
  Result<std::string> listened = Error(Errc::kInternal, "not run");
  Bytes request_seen;
  Result<std::size_t> response_read = Error(Errc::kInternal, "not run");
  Bytes response_seen;
  bool refused = false;
  std::string step_failed;  // a step that should not fail, with its error
};

asio::awaitable<LazyOutcome> lazy_exchange(std::unique_ptr<Stream> d, Stream& l,
                                           std::vector<std::string> supported, Bytes request) {
  LazyOutcome out;
  // Moves the outcome out of the coroutine, so it may be used only as the value of a co_return;
  // out has no usable content after it.
  auto failed = [&out](const char* step, const Error& e) {
    out.step_failed = std::string(step) + ": " + e.to_string();
    return std::move(out);
  };
  LazySelectStream lazy(std::move(d), "/test/echo/1.0.0");
  // Nothing reads the listener's side yet: a dialer that waited for the answer would stall here.
  if (auto w = co_await lazy.write(request); !w) co_return failed("write", w.error());
  if (auto w = co_await lazy.close_write(); !w) co_return failed("close", w.error());
  out.listened = co_await multistream_listen(l, supported);
  // After a refusal the listener has taken part of the request for a proposal, so the request is
  // looked for only when the negotiation succeeded.
  if (out.listened) {
    out.request_seen.resize(request.size());
    if (auto r = co_await read_exact(l, out.request_seen); !r) co_return failed("read", r.error());
    const Bytes response{'o', 'k'};
    if (auto w = co_await l.write(response); !w) co_return failed("answer", w.error());
  }
  if (auto w = co_await l.close_write(); !w) co_return failed("listener close", w.error());
  std::array<std::uint8_t, 16> buf{};
  // This first read makes the lazy stream check the header and the answer before it returns
  // response bytes.
  out.response_read = co_await lazy.read_some(buf);
  if (out.response_read) {
    out.response_seen.assign(buf.begin(), buf.begin() + static_cast<long>(*out.response_read));
  }
  out.refused = lazy.refused();
  co_return out;
}

TEST(MultistreamTest, LazyDialerWritesBeforeTheAnswerAndReadsItFirst) {
  // The value matters in the refused case. Read as a length, 0x5a is 90, so the listener takes the
  // next 90 bytes for a proposal, finds no newline at their end and gives up.
  Bytes small(100, 0x5a);
  Bytes large(200 * 1024);  // past the size that goes out in one frame with the negotiation
  // The values change from byte to byte, so a lost or moved piece of the large request doesn't
  // compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  struct LazyCase {
    const char* name;
    std::vector<std::string> supported;
    Bytes request;
    bool accepted;
  };
  const LazyCase cases[] = {
      {"small request", {"/other", "/test/echo/1.0.0"}, small, true},
      {"large request", {"/test/echo/1.0.0"}, large, true},
      {"refused", {"/other"}, small, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [d, l] = testing::tcp_pair(io);
    LazyOutcome out = testing::run(io, lazy_exchange(std::move(d), *l, c.supported, c.request));
    ASSERT_EQ(out.step_failed, "") << c.name;
    if (c.accepted) {
      ASSERT_TRUE(out.listened) << c.name << ": " << out.listened.error().to_string();
      EXPECT_EQ(*out.listened, "/test/echo/1.0.0") << c.name;
      EXPECT_EQ(out.request_seen, c.request) << c.name;
      ASSERT_TRUE(out.response_read) << c.name << ": " << out.response_read.error().to_string();
      EXPECT_EQ(out.response_seen, (Bytes{'o', 'k'})) << c.name;
      EXPECT_FALSE(out.refused) << c.name;
    } else {
      // The listener answered "na" and then took the request for a malformed proposal.
      EXPECT_FALSE(out.listened) << c.name;
      ASSERT_FALSE(out.response_read) << c.name;
      EXPECT_EQ(out.response_read.error().message, "no protocol in common") << c.name;
      EXPECT_TRUE(out.refused) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::p2p
