// OVERVIEW: multistream-select "/multistream/1.0.0", which agrees on the protocol that a byte
// stream carries next.
//
// A message is an unsigned varint length, then that many bytes ending in '\n'. The dialer sends
// the header and its proposals one at a time, waiting for the listener to echo a proposal or to
// answer "na"; the listener echoes the first proposal it supports. Neither side reads past the
// last negotiation message, so the stream carries the selected protocol from the next byte on.
// A dialer with a single proposal may skip the wait (LazySelectStream): it writes the header,
// the proposal and its first data at once, and reads the listener's answer before its first
// read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer/transport.h"
#include "core/peer/wire.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNotAvailable = "na";
// Longest message accepted, '\n' included; protocol ids are far shorter.
inline constexpr std::size_t kMaxMultistreamMessage = 1024;
// Proposals a listener answers on one stream before it gives up on the dialer.
inline constexpr int kMaxMultistreamAttempts = 64;

// One message: varint length, |text|, '\n'. REQUIRES: text has no '\n' and is shorter than the
// limit.
Bytes encode_multistream_message(std::string_view text);

struct MultistreamMessage {
  std::string text;  // without the trailing '\n'
  std::size_t consumed = 0;
};
// Decodes one message from the front of |in|: nothing when |in| holds only part of it. Errors
// (kProtocol): malformed length, a length of zero or over the limit, no trailing '\n', or a '\n'
// inside the text.
Result<std::optional<MultistreamMessage>> decode_multistream_message(ByteView in);

// Reads one message from |s| without reading past it. Errors: kProtocol as above, stream errors.
asio::awaitable<Result<std::string>> read_multistream_message(Stream& s);

// The dialer's side: proposes |protocols| in order and returns the one the listener accepted.
// Errors: kProtocol "no protocol in common" when every proposal was refused, or a bad header or
// answer; stream errors. REQUIRES: |protocols| is not empty and outlives the call.
asio::awaitable<Result<std::string>> multistream_select(Stream& s,
                                                        const std::vector<std::string>& protocols);

// The dialer's side for a single proposal, without waiting for the answer: the header and
// |protocol| are written ahead of the first write to the stream, and the listener's header and
// answer are read and checked before the first read, so a request goes out without a round
// trip. A refusal fails that first read (and every later one) with kProtocol "no protocol in
// common"; refused() then tells it apart from other failures. A listener reads nothing past the
// proposal while it negotiates, so the data that follows waits in the stream for the protocol.
class LazySelectStream final : public Stream {
 public:
  LazySelectStream(std::unique_ptr<Stream> inner, std::string protocol);

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> close_write() override;
  void reset() override;

  // True once the listener answered the proposal with "na".
  bool refused() const { return refused_; }

 private:
  asio::awaitable<Result<void>> propose();
  asio::awaitable<Result<void>> confirm();

  std::unique_ptr<Stream> inner_;
  std::string protocol_;
  bool proposed_ = false;
  bool confirmed_ = false;
  bool refused_ = false;
  std::optional<Error> failure_;  // the failed confirmation, given to every later read
};

// The listener's side: answers proposals until one is in |supported| and returns it. Errors:
// kProtocol for a bad header or too many refused proposals; stream errors (including the dialer
// closing after refusals). REQUIRES: |supported| outlives the call.
asio::awaitable<Result<std::string>> multistream_listen(Stream& s,
                                                        const std::vector<std::string>& supported);

}  // namespace tarnbeck::p2p
