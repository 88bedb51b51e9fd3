/*
 * Negotiation is built from length-prefixed lines of text that share one encoder and one check of
 * the body, whether the bytes come from a buffer or from a stream. Dialers send the header
 * together with their first proposal, and the listener sends its own header before it reads, so
 * neither end waits for the other to begin. The lazy dialer cuts the same exchange in two: the
 * first write, half-close or read sends the proposal, and the first read takes the answer. Its
 * flags keep that progress between calls.
 */
#include "core/p2p/multistream.h"

#include <algorithm>

namespace tarnbeck::p2p {

Bytes encode_multistream_message(std::string_view text) {
  Bytes out;
  // The length counts the newline but not itself: "na" becomes the bytes 3, 'n', 'a', '\n'.
  put_uvarint(out, text.size() + 1);
  put_bytes(out, as_bytes(text));
  out.push_back('\n');
  return out;
}

namespace {
// Takes a body without its length prefix and returns the text without the final newline. A body of
// just "\n" gives an empty text, while "a\n\n" is refused for the newline left inside.
Result<std::string> check_body(ByteView body) {
  if (body.empty() || body.back() != '\n')
    return Error(Errc::kProtocol, "multistream message lacks its newline");
  auto text = as_chars(body.first(body.size() - 1));
  if (text.find('\n') != std::string_view::npos)
    return Error(Errc::kProtocol, "newline inside multistream message");
  return std::string(text);
}
}  // namespace

Result<std::optional<MultistreamMessage>> decode_multistream_message(ByteView in) {
  auto len = decode_uvarint_prefix(in);
  if (len.status == VarintStatus::kInvalid)
    return Error(Errc::kProtocol, "malformed multistream length");
  if (len.status == VarintStatus::kNeedMore) {
    // Two varint bytes carry 14 bits, enough for any length up to the limit of 1024. If two bytes
    // don't finish the length it must be too long, and asking for more input would only delay the
    // error.
    if (in.size() >= 2) return Error(Errc::kProtocol, "multistream message too long");
    return std::optional<MultistreamMessage>();
  }
  // Checked before the body is looked for, so a length of 5000 fails at once instead of being
  // treated as a message still to be completed.
  if (len.value == 0 || len.value > kMaxMultistreamMessage)
    return Error(Errc::kProtocol, "multistream message length out of range");
  if (in.size() - len.length < len.value) return std::optional<MultistreamMessage>();
  auto text = check_body(in.subspan(len.length, static_cast<std::size_t>(len.value)));
  if (!text) return std::move(text).error();
  // The consumed count includes the prefix, so a caller can step straight to the next message: for
  // "na" it is 1 + 3 = 4.
  return std::optional<MultistreamMessage>(
      MultistreamMessage{std::move(*text), len.length + static_cast<std::size_t>(len.value)});
}

asio::awaitable<Result<std::string>> read_multistream_message(Stream& s) {
  // The length is at most two varint bytes (the limit is under 2^14); read it byte by byte so that
  // nothing after the message is consumed.
  std::uint8_t head[2];
  std::size_t have = 0;
  std::uint64_t len = 0;
  for (;;) {
    // Reached with two bytes read and the length still open, as after 0xff 0xff; a third byte is
    // not taken from the stream.
    if (have == sizeof head) co_return Error(Errc::kProtocol, "multistream message too long");
    auto r = co_await read_exact(s, std::span<std::uint8_t>(head + have, 1));
    if (!r) co_return std::move(r).error();
    ++have;
    auto v = decode_uvarint_prefix(ByteView(head, have));
    if (v.status == VarintStatus::kInvalid)
      co_return Error(Errc::kProtocol, "malformed multistream length");
    if (v.status == VarintStatus::kOk) {
      len = v.value;
      break;
    }
  }
  if (len == 0 || len > kMaxMultistreamMessage)
    co_return Error(Errc::kProtocol, "multistream message length out of range");
  // Allocated after the range check, so a length sent by the other side costs at most 1024 bytes.
  Bytes body(static_cast<std::size_t>(len));
  auto r = co_await read_exact(s, body);
  if (!r) co_return std::move(r).error();
  co_return check_body(body);
}

asio::awaitable<Result<std::string>> multistream_select(Stream& s,
                                                        const std::vector<std::string>& protocols) {
  EP_CHECK(!protocols.empty());
  Bytes out = encode_multistream_message(kMultistreamProtocol);
  bool header_checked = false;
  for (const auto& proposal : protocols) {
    auto msg = encode_multistream_message(proposal);
    // In the first round out already holds the header, so both leave in one write. It is cleared
    // after each write, and later rounds send the proposal alone.
    put_bytes(out, msg);
    auto w = co_await s.write(out);
    if (!w) co_return std::move(w).error();
    out.clear();
    // The listener sends its header once, ahead of its first answer, so it is read in the first
    // round only.
    if (!header_checked) {
      auto header = co_await read_multistream_message(s);
      if (!header) co_return std::move(header).error();
      if (*header != kMultistreamProtocol)
        co_return Error(Errc::kProtocol, "unexpected multistream header '" + *header + "'");
      header_checked = true;
    }
    auto answer = co_await read_multistream_message(s);
    if (!answer) co_return std::move(answer).error();
    if (*answer == proposal) co_return proposal;
    // "na" moves on to the next proposal. Another text means the two sides no longer agree on
    // where they are, so the negotiation ends there.
    if (*answer != kMultistreamNotAvailable)
      co_return Error(Errc::kProtocol, "unexpected multistream answer '" + *answer + "'");
  }
  co_return Error(Errc::kProtocol, "no protocol in common");
}

LazySelectStream::LazySelectStream(std::unique_ptr<Stream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

asio::awaitable<Result<void>> LazySelectStream::propose() {
  if (proposed_) co_return ok();
  // Set before the write suspends, so a read that starts while a write is still proposing doesn't
  // send the negotiation a second time.
  proposed_ = true;
  Bytes out = encode_multistream_message(kMultistreamProtocol);
  put_bytes(out, encode_multistream_message(protocol_));
  co_return co_await inner_->write(out);
}

// Takes exactly two messages, the header and the answer, off the inner stream; the first bytes of
// the response stay there for read_some().
asio::awaitable<Result<void>> LazySelectStream::confirm() {
  auto header = co_await read_multistream_message(*inner_);
  if (!header) co_return std::move(header).error();
  if (*header != kMultistreamProtocol)
    co_return Error(Errc::kProtocol, "unexpected multistream header '" + *header + "'");
  auto answer = co_await read_multistream_message(*inner_);
  if (!answer) co_return std::move(answer).error();
  if (*answer == protocol_) co_return ok();
  if (*answer == kMultistreamNotAvailable) {
    refused_ = true;
    co_return Error(Errc::kProtocol, "no protocol in common");
  }
  co_return Error(Errc::kProtocol, "unexpected multistream answer '" + *answer + "'");
}

asio::awaitable<Result<std::size_t>> LazySelectStream::read_some(std::span<std::uint8_t> buf) {
  if (!confirmed_) {
    // A failed confirmation may have used up part of the answer, so it can't be run again; later
    // reads get the stored error.
    if (failure_) co_return *failure_;
    // A reader that never wrote still has to propose before an answer can come.
    if (auto proposed = co_await propose(); !proposed) {
      failure_ = proposed.error();
      co_return std::move(proposed).error();
    }
    auto confirmed = co_await confirm();
    if (!confirmed) {
      failure_ = confirmed.error();
      co_return std::move(confirmed).error();
    }
    confirmed_ = true;
  }
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<Result<void>> LazySelectStream::write(std::span<const std::uint8_t> data) {
  // A small first write (a request's head) goes out with the negotiation in one frame.
  constexpr std::size_t kJoinedFirstWrite = 64 * 1024;
  // Up to 64 KiB the data is copied behind the proposal and sent in one write. A larger write
  // sends the proposal by itself and then the caller's buffer without copying it. An empty first
  // write sends just the proposal.
  if (!proposed_ && data.size() <= kJoinedFirstWrite) {
    proposed_ = true;
    Bytes out = encode_multistream_message(kMultistreamProtocol);
    put_bytes(out, encode_multistream_message(protocol_));
    put_bytes(out, ByteView(data.data(), data.size()));
    co_return co_await inner_->write(out);
  }
  if (auto proposed = co_await propose(); !proposed) co_return proposed;
  co_return co_await inner_->write(data);
}

asio::awaitable<Result<void>> LazySelectStream::close_write() {
  // Closing without having written still sends the proposal first; the listener would otherwise
  // see the end of the stream with no protocol named.
  if (auto proposed = co_await propose(); !proposed) co_return proposed;
  co_return co_await inner_->close_write();
}

void LazySelectStream::reset() { inner_->reset(); }

asio::awaitable<Result<std::string>> multistream_listen(Stream& s,
                                                        const std::vector<std::string>& supported) {
  auto header_out = encode_multistream_message(kMultistreamProtocol);
  auto w = co_await s.write(header_out);
  if (!w) co_return std::move(w).error();
  auto header = co_await read_multistream_message(s);
  if (!header) co_return std::move(header).error();
  if (*header != kMultistreamProtocol)
    co_return Error(Errc::kProtocol, "unexpected multistream header '" + *header + "'");
  // Each refused proposal is answered with "na", including the last one allowed, before the error
  // is returned. The dialer sets the order of preference, since the first proposal found in
  // supported wins.
  for (int attempt = 0; attempt < kMaxMultistreamAttempts; ++attempt) {
    auto proposal = co_await read_multistream_message(s);
    if (!proposal) co_return std::move(proposal).error();
    const bool known = std::find(supported.begin(), supported.end(), *proposal) != supported.end();
    auto reply =
        encode_multistream_message(known ? std::string_view(*proposal) : kMultistreamNotAvailable);
    auto wr = co_await s.write(reply);
    if (!wr) co_return std::move(wr).error();
    if (known) co_return std::move(*proposal);
  }
  co_return Error(Errc::kProtocol, "too many refused multistream proposals");
}

}  // namespace tarnbeck::p2p
