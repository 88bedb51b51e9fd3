/*
 * Two peers agree on keys over a raw stream, prove their identities and go on over an encrypted
 * stream. noise_handshake() runs three framed messages through a SymmetricState, whose hash and
 * chaining key must change in the same order on both sides. The encrypted payloads carry an
 * identity key and a signature over the sender's static key, from which verify_noise_payload()
 * derives the peer id. The state then splits into one cipher per direction for NoiseStream.
 * Messages must reach the wire in the order they were encrypted, because the nonce is a counter
 * that isn't sent.
 */
#include "core/p2p/noise.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {
namespace {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;

Error protocol_error(std::string msg) { return Error(Errc::kProtocol, "noise: " + std::move(msg)); }

// ---- primitives -------------------------------------------------------------------------------

Hash sha256(ByteView a, ByteView b = {}) {
  // Hashes a followed by b as one input, so callers needn't join them first; b may be empty.
  Hash out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  EP_CHECK(ok);
  return out;
}

Hash hmac(ByteView key, ByteView data) {
  Hash out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// HKDF as the Noise framework defines it, two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView ikm) {
  // The first HMAC condenses the input into a temporary key. The outputs are HMACs under that key:
  // the first over the byte 1, the second over the first output followed by the byte 2.
  Hash temp = hmac(chaining_key, ikm);
  std::uint8_t one = 1;
  Hash out1 = hmac(temp, ByteView(&one, 1));
  std::uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  Hash out2 = hmac(temp, ByteView(buf, 33));
  // Both outputs can be computed from the temporary key, so it is wiped from the stack.
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

struct X25519Pair {
  Key priv{};
  Key pub{};
};

// Each step runs only if the ones before it succeeded, and the two frees accept null, so one exit
// covers a failure at any point.
Result<X25519Pair> x25519_generate() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  X25519Pair kp;
  std::size_t len = 32;
  ok = ok && EVP_PKEY_get_raw_private_key(pkey, kp.priv.data(), &len) == 1 && len == 32;
  // The raw-key calls take the buffer size in len and write the real size back, so it is set again
  // before the second call.
  len = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(pkey, kp.pub.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error(Errc::kInternal, "cannot generate X25519 key");
  return kp;
}

// Computes the shared secret of our private key and the other side's public key. Either key object
// may be null after a failure; the checks stop before using it and the frees accept it.
Result<Key> x25519(const Key& priv, ByteView pub) {
  if (pub.size() != 32) return protocol_error("bad public key length");
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  Key out{};
  std::size_t len = 32;
  // OpenSSL refuses a low-order public key whose shared secret would be all zeros.
  bool ok = ctx != nullptr && theirs != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!ok) return protocol_error("key agreement failed");
  return out;
}

// ---- CipherState ------------------------------------------------------------------------------

class CipherState {
 public:
  // One direction's key and message counter. An object without a key can be made, moved and
  // destroyed, but encrypting or decrypting needs initialize_key() first.
  CipherState() = default;
  // Copying is ruled out because two copies would own the same context, and would also use the
  // same nonce twice under one key.
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& o) noexcept { *this = std::move(o); }
  // Swapping hands this object's old context and key to the source, whose destructor frees and
  // wipes them. The move constructor relies on the member defaults, so the source is left with a
  // null context and no key.
  CipherState& operator=(CipherState&& o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(key_, o.key_);
    std::swap(nonce_, o.nonce_);
    std::swap(has_key_, o.has_key_);
    return *this;
  }
  ~CipherState() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  void initialize_key(const Key& k) {
    key_ = k;
    // Counting restarts at zero for each new key, on both sides, so the first message under a key
    // has nonce 0.
    nonce_ = 0;
    has_key_ = true;
    if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
    EP_CHECK(ctx_ != nullptr);
    // The -1 leaves the direction open. Each later call sets just the direction and the nonce, and
    // the key stays loaded in the context.
    EP_CHECK(EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr, -1) ==
             1);
  }
  bool has_key() const { return has_key_; }

  // Writes plaintext.size() + 16 bytes to |out|.
  Result<void> encrypt(ByteView ad, ByteView plaintext, std::uint8_t* out) {
    EP_DCHECK(has_key_);
    // Tested before next_iv() advances the counter. The largest value is reserved in Noise, and
    // stopping here also keeps the counter from wrapping round to nonces already used.
    if (nonce_ == UINT64_MAX) return protocol_error("nonce exhausted");
    auto iv = next_iv();
    int len = 0;
    // Passing no cipher and no key keeps those already loaded. An update without an output buffer
    // feeds the associated data into the tag and writes nothing; the tag itself goes right behind
    // the ciphertext.
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 1) == 1 &&
              (ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(),
                                              static_cast<int>(ad.size())) == 1) &&
              (plaintext.empty() || EVP_CipherUpdate(ctx_, out, &len, plaintext.data(),
                                                     static_cast<int>(plaintext.size())) == 1) &&
              EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) == 1;
    if (!ok) return Error(Errc::kInternal, "noise: encryption failed");
    return ok_result();
  }

  // Encrypts the concatenation of |parts| (no associated data) and writes it and the tag to |out|:
  // the parts' total size plus 16 bytes.
  Result<void> encrypt_parts(std::span<const ByteView> parts, std::uint8_t* out) {
    EP_DCHECK(has_key_);
    if (nonce_ == UINT64_MAX) return protocol_error("nonce exhausted");
    auto iv = next_iv();
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 1) == 1;
    // The cipher runs on across the parts, so the result equals that of encrypting one joined
    // buffer. Parts of 3 and 5 bytes fill positions 0 to 2 and 3 to 7, and the tag takes 8 to 23.
    for (const ByteView& part : parts) {
      if (!ok || part.empty()) continue;
      ok = EVP_CipherUpdate(ctx_, out, &len, part.data(), static_cast<int>(part.size())) == 1 &&
           static_cast<std::size_t>(len) == part.size();
      out += part.size();
    }
    ok = ok && EVP_CipherFinal_ex(ctx_, out, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out) == 1;
    if (!ok) return Error(Errc::kInternal, "noise: encryption failed");
    return ok_result();
  }

  // Writes ciphertext.size() - 16 bytes to |out|. REQUIRES: ciphertext.size() >= 16.
  Result<void> decrypt(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
    EP_DCHECK(has_key_ && ciphertext.size() >= 16);
    if (nonce_ == UINT64_MAX) return protocol_error("nonce exhausted");
    auto iv = next_iv();
    const std::size_t n = ciphertext.size() - 16;
    int len = 0;
    std::uint8_t tag[16];
    // Copied because the OpenSSL control call takes a pointer to non-const data, while the
    // ciphertext is const.
    std::memcpy(tag, ciphertext.data() + n, 16);
    // The tag is checked in the final call, after plaintext has been written to out, so a caller
    // must not use out when this returns an error.
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 0) == 1 &&
              (ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(),
                                              static_cast<int>(ad.size())) == 1) &&
              (n == 0 ||
               EVP_CipherUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
              EVP_CipherFinal_ex(ctx_, out + n, &len) == 1;
    if (!ok) return protocol_error("decryption failed");
    return ok_result();
  }

 private:
  static Result<void> ok_result() { return ok(); }
  // Builds the 12-byte nonce as four zero bytes and the counter in little-endian order, then
  // advances the counter. Counter 258 gives iv[4] = 2 and iv[5] = 1, with the rest zero.
  std::array<std::uint8_t, 12> next_iv() {
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 8; ++i)
      iv[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    ++nonce_;
    return iv;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  // Counter for the next message. Sender and receiver each advance their own by one per message,
  // so a message that is lost, repeated or out of order no longer decrypts.
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// ---- SymmetricState and the XX pattern --------------------------------------------------------

class SymmetricState {
 public:
  SymmetricState() {
    static_assert(kNoiseProtocolName.size() == 32);
    // Noise uses a protocol name of exactly the hash length as the first hash value, without
    // hashing it; the assertion above keeps that true if the name is changed.
    std::memcpy(h_.data(), kNoiseProtocolName.data(), 32);
    ck_ = h_;
    // Even an empty prologue changes the hash, so leaving this call out would make the first
    // encrypted field fail on the other side.
    mix_hash({});  // empty prologue
  }
  void mix_hash(ByteView data) { h_ = sha256(h_, data); }
  // Mixes a shared secret into the chaining key and loads a new cipher key, which also sets the
  // nonce back to 0. Each key therefore depends on all the secrets mixed in before it.
  void mix_key(const Key& ikm) {
    auto [ck, k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cipher_.initialize_key(k);
  }
  // Appends the field to out as it goes on the wire: in the clear before the first mix_key(),
  // encrypted and with a tag after it. The current hash is the associated data, which ties each
  // field to everything sent before it.
  Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    if (!cipher_.has_key()) {
      put_bytes(out, plaintext);
    } else {
      out.resize(at + plaintext.size() + kNoiseTagSize);
      auto r = cipher_.encrypt(h_, plaintext, out.data() + at);
      if (!r) return r;
    }
    // Hashes just what this call appended; the bytes before at belong to fields that have been
    // mixed in already.
    mix_hash(ByteView(out).subspan(at));
    return ok();
  }
  // Undoes encrypt_and_hash() for one field. The hash must still be the old one while decrypting,
  // and is then updated with the bytes from the wire and not with the plaintext, as the sender
  // did.
  Result<Bytes> decrypt_and_hash(ByteView ciphertext) {
    Bytes plain;
    if (!cipher_.has_key()) {
      plain.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kNoiseTagSize) return protocol_error("handshake message too short");
      plain.resize(ciphertext.size() - kNoiseTagSize);
      auto r = cipher_.decrypt(h_, ciphertext, plain.data());
      if (!r) return std::move(r).error();
    }
    mix_hash(ciphertext);
    return plain;
  }
  // Derives the two transport keys from the final chaining key. The first is for messages from the
  // initiator and the second for those from the responder, and both counters start at 0.
  std::pair<CipherState, CipherState> split() {
    auto [k1, k2] = hkdf2(ck_, {});
    CipherState c1, c2;
    c1.initialize_key(k1);
    c2.initialize_key(k2);
    return {std::move(c1), std::move(c2)};
  }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

// ---- the encrypted stream ---------------------------------------------------------------------

class NoiseStream final : public SealingStream {
 public:
  // The raw stream must stand right behind the last handshake message, since the first bytes read
  // from it are taken as a frame length.
  NoiseStream(std::unique_ptr<Stream> raw, CipherState send, CipherState recv)
      : raw_(std::move(raw)), send_(std::move(send)), recv_(std::move(recv)) {}
  ~NoiseStream() override = default;

  // Returns decrypted bytes from whole messages, as a message can't be checked before its tag has
  // arrived. A result of 0 for a non-empty buffer means that the raw stream ended between two
  // messages.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      // What is left of a message that didn't fit earlier goes out before newer frames are
      // touched, which keeps the bytes in order.
      if (plain_pos_ < plain_.size()) {
        const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
        std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        co_return n;
      }
      // Gather one whole frame: two length bytes, then the ciphertext.
      std::size_t frame_len = 0;
      for (;;) {
        const std::size_t have = in_end_ - in_pos_;
        if (have >= 2) {
          frame_len = get_be16(in_.data() + in_pos_);
          if (frame_len < kNoiseTagSize) co_return protocol_error("transport message too short");
          if (have >= 2 + frame_len) break;
        }
        // With nothing unread, going back to the start of the buffer costs nothing and often saves
        // the move below.
        if (in_pos_ > 0 && in_pos_ == in_end_) in_pos_ = in_end_ = 0;
        // Makes room for a frame of the largest size behind the unread bytes. What is moved is
        // less than one whole frame, so in a buffer of four such frames the next read always has
        // space.
        if (in_.size() - in_end_ < 2 + kNoiseMaxMessage) {
          std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
          in_end_ -= in_pos_;
          in_pos_ = 0;
        }
        auto n = co_await raw_->read_some(
            std::span<std::uint8_t>(in_.data() + in_end_, in_.size() - in_end_));
        if (!n) co_return std::move(n).error();
        // An end between frames is a normal close. An end with part of a frame waiting means data
        // was cut off, and is reported as an error so that it isn't taken for a complete stream.
        if (*n == 0) {
          if (in_end_ == in_pos_) co_return std::size_t{0};
          co_return Error(Errc::kIo, "noise: connection closed inside a message");
        }
        in_end_ += *n;
      }
      // A view into in_, usable until the next raw read, which may move or overwrite the buffer.
      ByteView cipher(in_.data() + in_pos_ + 2, frame_len);
      in_pos_ += 2 + frame_len;
      const std::size_t plain_len = frame_len - kNoiseTagSize;
      // An empty message is still decrypted, to check its tag and to keep the counter in step. The
      // loop then goes on, since returning 0 would look like the end of the stream.
      if (plain_len == 0) {
        auto r = recv_.decrypt({}, cipher, nullptr);
        if (!r) co_return fail(std::move(r).error());
        continue;
      }
      // When the whole message fits, it is decrypted straight into the caller's buffer and the
      // copy through plain_ is saved.
      if (buf.size() >= plain_len) {
        auto r = recv_.decrypt({}, cipher, buf.data());
        if (!r) co_return fail(std::move(r).error());
        std::size_t done = plain_len;
        // Further whole messages already received go straight into the caller's buffer too.
        while (in_end_ - in_pos_ >= 2) {
          // Stops without consuming anything at a frame that is incomplete, too short or too big
          // for the space left; the next call deals with it. With a 100-byte buffer and messages
          // of 40, 50 and 20 bytes, this call returns 90 and the third message waits.
          const std::size_t len = get_be16(in_.data() + in_pos_);
          if (len < kNoiseTagSize || in_end_ - in_pos_ < 2 + len ||
              buf.size() - done < len - kNoiseTagSize)
            break;
          auto more = recv_.decrypt({}, ByteView(in_.data() + in_pos_ + 2, len), buf.data() + done);
          if (!more) co_return fail(std::move(more).error());
          in_pos_ += 2 + len;
          done += len - kNoiseTagSize;
        }
        co_return done;
      }
      // The message is larger than the caller's buffer, so it is decrypted here in full, and the
      // top of the loop hands out the first part.
      plain_.resize(plain_len);
      plain_pos_ = 0;
      auto r = recv_.decrypt({}, cipher, plain_.data());
      if (!r) co_return fail(std::move(r).error());
    }
  }

  // Encrypts all the data into out_ and sends it with one raw write. The next call clears out_, so
  // a write must finish before another starts.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    out_.clear();
    std::size_t pos = 0;
    // The body runs at least once, so writing no data still sends one message holding just a tag.
    do {
      const std::size_t n = std::min(data.size() - pos, kNoiseMaxPlaintext);
      const std::size_t at = out_.size();
      out_.resize(at + 2 + n + kNoiseTagSize);
      // The frame length is big-endian and counts the tag. For 1000 bytes of plaintext it is 1016,
      // sent as 0x03 0xf8.
      out_.data()[at] = static_cast<std::uint8_t>((n + kNoiseTagSize) >> 8);
      out_.data()[at + 1] = static_cast<std::uint8_t>(n + kNoiseTagSize);
      auto r = send_.encrypt({}, data.subspan(pos, n), out_.data() + at + 2);
      if (!r) co_return r;
      pos += n;
    } while (pos < data.size());
    co_return co_await raw_->write(out_.view());
  }

  // Encrypts into sealed_ without any I/O; flush() sends it. The nonces are used up here, so a
  // write() before the flush would put a later message on the wire first and the other side
  // couldn't decrypt it. Unlike write(), empty input makes no message.
  Result<void> seal(std::span<const ByteView> parts) override {
    std::size_t total = 0;
    for (const ByteView& p : parts) total += p.size();
    // Cut the parts into messages of at most the largest plaintext, each encrypted in one pass
    // from wherever its pieces lie.
    std::vector<ByteView>& pieces = seal_pieces_;
    std::size_t part = 0, part_pos = 0;
    while (total > 0) {
      const std::size_t n = std::min(total, kNoiseMaxPlaintext);
      pieces.clear();
      // Collects views until they add up to n bytes, going on to the next part when one is used
      // up. If the limit is L, parts of 10 and L bytes give a first message of 10 and L - 10 bytes
      // and a second one with the last 10.
      for (std::size_t need = n; need > 0;) {
        const ByteView& p = parts[part];
        const std::size_t take = std::min(need, p.size() - part_pos);
        if (take > 0) pieces.push_back(p.subspan(part_pos, take));
        need -= take;
        part_pos += take;
        if (part_pos == p.size()) {
          ++part;
          part_pos = 0;
        }
      }
      // Appended behind earlier messages, so several seal() calls can share one flush().
      const std::size_t at = sealed_.size();
      sealed_.resize(at + 2 + n + kNoiseTagSize);
      sealed_.data()[at] = static_cast<std::uint8_t>((n + kNoiseTagSize) >> 8);
      sealed_.data()[at + 1] = static_cast<std::uint8_t>(n + kNoiseTagSize);
      auto r = send_.encrypt_parts(pieces, sealed_.data() + at + 2);
      if (!r) return r;
      total -= n;
    }
    return ok();
  }

  asio::awaitable<Result<void>> flush() override {
    if (sealed_.empty()) co_return ok();
    // No seal() may run while this write waits: it could move the buffer being sent, and the clear
    // below would drop what it added.
    auto r = co_await raw_->write(sealed_.view());
    sealed_.clear();
    co_return r;
  }

  // Doesn't send what is still in sealed_, so flush() has to come first.
  asio::awaitable<Result<void>> close_write() override { return raw_->close_write(); }
  void reset() override { raw_->reset(); }

 private:
  // Used when a message doesn't decrypt. Later messages can't be read on after that, so the raw
  // stream is reset and the other side learns of it as well.
  Error fail(Error e) {
    raw_->reset();
    return e;
  }

  std::unique_ptr<Stream> raw_;
  CipherState send_;
  CipherState recv_;
  // Received ciphertext. The unread bytes lie from in_pos_ up to in_end_, and there is room for
  // four frames of the largest size.
  Bytes in_ = Bytes(4 * (2 + kNoiseMaxMessage));
  std::size_t in_pos_ = 0, in_end_ = 0;
  // Plaintext of one message that was too big for the caller's buffer; the bytes from plain_pos_
  // on are still to be handed out.
  RawBuffer plain_;
  std::size_t plain_pos_ = 0;
  RawBuffer out_;
  RawBuffer sealed_;
  // Kept between calls to reuse its storage. The views point into the caller's parts and mean
  // nothing once seal() has returned.
  std::vector<ByteView> seal_pieces_;
};

asio::awaitable<Result<void>> write_frame(Stream& s, const Bytes& msg) {
  // Tested before the cast to 16 bits, which would cut a longer size and send a wrong length.
  if (msg.size() > kNoiseMaxMessage) co_return protocol_error("handshake message too large");
  Bytes framed;
  framed.reserve(2 + msg.size());
  put_be16(framed, static_cast<std::uint16_t>(msg.size()));
  put_bytes(framed, msg);
  co_return co_await s.write(framed);
}

// Reads exactly one frame. Anything behind it stays in the raw stream, where the next handshake
// step or NoiseStream expects to find it.
asio::awaitable<Result<Bytes>> read_frame(Stream& s) {
  std::uint8_t len[2];
  auto r = co_await read_exact(s, len);
  if (!r) co_return std::move(r).error();
  Bytes msg(get_be16(len));  // bounded by the two-byte length
  r = co_await read_exact(s, msg);
  if (!r) co_return std::move(r).error();
  co_return msg;
}

// Runs the XX pattern for either role. The two branches mirror each other, and each mix has to
// happen at the same point in both, or the next encrypted field fails to decrypt. On success keys
// holds our sending cipher and then our receiving one; the stream in the result stays null for
// noise_handshake() to fill in.
asio::awaitable<Result<SecuredStream>> run_handshake(Stream& raw, const NoiseIdentity& id,
                                                     bool initiator,
                                                     const std::optional<PeerId>& expected,
                                                     std::pair<CipherState, CipherState>& keys) {
  SymmetricState ss;
  auto e = x25519_generate();
  if (!e) co_return std::move(e).error();
  // The remote side's ephemeral key (re) and static key (rs).
  Key re{};
  Key rs{};
  std::optional<PeerId> remote;

  // Refers to rs, so it may be called only after the remote static key has been decrypted into it.
  auto read_remote_payload = [&](ByteView payload_bytes) -> Result<PeerId> {
    auto payload = decode_noise_payload(payload_bytes);
    if (!payload) return std::move(payload).error();
    return verify_noise_payload(*payload, rs, expected);
  };

  if (initiator) {
    // -> e
    Bytes m1(e->pub.begin(), e->pub.end());
    ss.mix_hash(e->pub);
    // There is no key yet and the payload is empty, so nothing is added to the message, but the
    // hash still changes. The responder does the same with the empty rest of the frame.
    auto r = ss.encrypt_and_hash({}, m1);
    if (!r) co_return std::move(r).error();
    auto w = co_await write_frame(raw, m1);
    if (!w) co_return std::move(w).error();
    // <- e, ee, s, es
    auto m2 = co_await read_frame(raw);
    if (!m2) co_return std::move(m2).error();
    // Covers the fixed fields, a 32-byte ephemeral key and a 48-byte encrypted static key. Whether
    // the rest can hold a tag is checked when the payload is decrypted.
    if (m2->size() < 32 + 32 + kNoiseTagSize)
      co_return protocol_error("second handshake message too short");
    std::memcpy(re.data(), m2->data(), 32);
    ss.mix_hash(re);
    auto ee = x25519(e->priv, re);
    if (!ee) co_return std::move(ee).error();
    // The static key that follows is encrypted under the key from ee, and the payload under the
    // one that es replaces it with, so each mix must come just before its field.
    ss.mix_key(*ee);
    auto s = ss.decrypt_and_hash(ByteView(*m2).subspan(32, 32 + kNoiseTagSize));
    if (!s) co_return std::move(s).error();
    std::memcpy(rs.data(), s->data(), 32);
    auto es = x25519(e->priv, rs);
    if (!es) co_return std::move(es).error();
    ss.mix_key(*es);
    auto payload = ss.decrypt_and_hash(ByteView(*m2).subspan(32 + 32 + kNoiseTagSize));
    if (!payload) co_return std::move(payload).error();
    auto peer = read_remote_payload(*payload);
    if (!peer) co_return std::move(peer).error();
    remote = std::move(*peer);
    // -> s, se
    Bytes m3;
    // Still uses the key from es, where the second message's payload took nonce 0, so this field
    // has nonce 1. It works because one cipher state serves both directions during the handshake.
    r = ss.encrypt_and_hash(id.static_public(), m3);
    if (!r) co_return std::move(r).error();
    // Our static key with the remote ephemeral one; the responder gets the same secret from its
    // ephemeral key and our static one.
    auto se = x25519(id.static_private(), re);
    if (!se) co_return std::move(se).error();
    ss.mix_key(*se);
    r = ss.encrypt_and_hash(id.payload(), m3);
    if (!r) co_return std::move(r).error();
    w = co_await write_frame(raw, m3);
    if (!w) co_return std::move(w).error();
    keys = ss.split();
  } else {
    // <- e
    auto m1 = co_await read_frame(raw);
    if (!m1) co_return std::move(m1).error();
    if (m1->size() < 32) co_return protocol_error("first handshake message too short");
    std::memcpy(re.data(), m1->data(), 32);
    ss.mix_hash(re);
    // Whatever follows the 32-byte key is an unencrypted payload. Its content isn't used, but it
    // has to go into the hash or the two sides would differ.
    auto p1 = ss.decrypt_and_hash(ByteView(*m1).subspan(32));
    if (!p1) co_return std::move(p1).error();
    // -> e, ee, s, es
    Bytes m2(e->pub.begin(), e->pub.end());
    ss.mix_hash(e->pub);
    auto ee = x25519(e->priv, re);
    if (!ee) co_return std::move(ee).error();
    ss.mix_key(*ee);
    // Same order as the initiator reads it: static key under ee, then es, then the payload. The
    // ephemeral key in front is already hashed, and encrypt_and_hash() leaves it alone.
    auto r = ss.encrypt_and_hash(id.static_public(), m2);
    if (!r) co_return std::move(r).error();
    auto es = x25519(id.static_private(), re);
    if (!es) co_return std::move(es).error();
    ss.mix_key(*es);
    r = ss.encrypt_and_hash(id.payload(), m2);
    if (!r) co_return std::move(r).error();
    auto w = co_await write_frame(raw, m2);
    if (!w) co_return std::move(w).error();
    // <- s, se
    auto m3 = co_await read_frame(raw);
    if (!m3) co_return std::move(m3).error();
    // At least 64 bytes: the 32-byte static key with its tag, and the tag of a payload that may be
    // empty.
    if (m3->size() < 32 + 2 * kNoiseTagSize)
      co_return protocol_error("third handshake message too short");
    auto s = ss.decrypt_and_hash(ByteView(*m3).first(32 + kNoiseTagSize));
    if (!s) co_return std::move(s).error();
    std::memcpy(rs.data(), s->data(), 32);
    auto se = x25519(e->priv, rs);
    if (!se) co_return std::move(se).error();
    ss.mix_key(*se);
    auto payload = ss.decrypt_and_hash(ByteView(*m3).subspan(32 + kNoiseTagSize));
    if (!payload) co_return std::move(payload).error();
    // The responder learns here who is calling, after its own identity has gone out in the second
    // message.
    auto peer = read_remote_payload(*payload);
    if (!peer) co_return std::move(peer).error();
    remote = std::move(*peer);
    auto [c1, c2] = ss.split();
    keys = {std::move(c2), std::move(c1)};  // the responder sends with the second key
  }
  OPENSSL_cleanse(e->priv.data(), e->priv.size());
  co_return SecuredStream{nullptr, std::move(*remote)};
}

}  // namespace

// Writes the identity key as field 1, the signature as field 2 and the extensions as a nested
// message in field 4, where each muxer is an entry of field 2. Without muxers field 4 is left out.
Bytes encode_noise_payload(const NoiseHandshakePayload& payload) {
  ProtoWriter w;
  w.add_bytes(1, payload.identity_key);
  w.add_bytes(2, payload.identity_sig);
  if (!payload.stream_muxers.empty()) {
    ProtoWriter ext;
    for (const auto& m : payload.stream_muxers) ext.add_string(2, m);
    w.add_bytes(4, ext.bytes());
  }
  return std::move(w).take();
}

// Reads the fields and judges nothing but their form. If a key or signature is repeated the last
// one counts, and one that is absent stays empty for verify_noise_payload() to deal with.
Result<NoiseHandshakePayload> decode_noise_payload(ByteView encoded) {
  if (encoded.size() > kMaxNoisePayload) return protocol_error("handshake payload too large");
  NoiseHandshakePayload p;
  ProtoReader r(encoded);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return protocol_error("malformed handshake payload: " + f.error().message);
    // Unknown fields and other wire types are skipped, so a peer may send additions this code
    // doesn't know.
    if (f->type != WireType::kLengthDelimited) continue;
    if (f->number == 1) {
      p.identity_key.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 2) {
      p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 4) {
      ProtoReader ext(f->bytes);
      std::size_t entries = 0;
      while (!ext.done()) {
        auto e = ext.next();
        if (!e) return protocol_error("malformed handshake extensions: " + e.error().message);
        // Counts entries of every kind, including those that are skipped below.
        if (++entries > kMaxNoiseExtensionEntries)
          return protocol_error("too many handshake extensions");
        if (e->number == 2 && e->type == WireType::kLengthDelimited)
          p.stream_muxers.emplace_back(as_chars(e->bytes));
      }
    }
  }
  return p;
}

// Proves that the holder of the identity key vouches for the static key used in this handshake.
// The identity key alone is public and would prove nothing. Without an expected peer, whichever
// Ed25519 identity passes is returned.
Result<PeerId> verify_noise_payload(const NoiseHandshakePayload& payload, ByteView remote_static,
                                    const std::optional<PeerId>& expected) {
  auto key = decode_public_key(payload.identity_key);
  if (!key) return protocol_error("remote identity key: " + key.error().message);
  if (key->type != KeyType::kEd25519) {
    return protocol_error("unsupported key type " + std::string(key_type_name(key->type)));
  }
  // Must match the bytes signed in NoiseIdentity::create(): the prefix, then the raw 32-byte
  // static key.
  Bytes signed_data = to_bytes(kNoiseSignaturePrefix);
  put_bytes(signed_data, remote_static);
  if (!verify_signature(*key, signed_data, payload.identity_sig)) {
    return protocol_error("remote static key signature does not verify");
  }
  PeerId id = PeerId::from_public_key(*key);
  // Compared after the signature has been verified, so the id named in the error is one the remote
  // side has proven.
  if (expected && *expected != id) {
    return protocol_error("peer id mismatch: expected " + expected->to_base58() + ", proven " +
                          id.to_base58());
  }
  return id;
}

// Makes the static key and signs it once; the encoded payload is then reused for each handshake
// with this identity, while run_handshake() makes a new ephemeral key each time.
Result<std::shared_ptr<const NoiseIdentity>> NoiseIdentity::create(const Ed25519KeyPair& identity) {
  auto kp = x25519_generate();
  if (!kp) return std::move(kp).error();
  auto id = std::make_shared<NoiseIdentity>();
  id->static_private_ = kp->priv;
  id->static_public_ = kp->pub;
  Bytes signed_data = to_bytes(kNoiseSignaturePrefix);
  put_bytes(signed_data, kp->pub);
  NoiseHandshakePayload payload;
  payload.identity_key = encode_public_key(identity.public_key());
  payload.identity_sig = identity.sign(signed_data);
  id->payload_ = encode_noise_payload(payload);
  id->local_peer_ = PeerId::from_public_key(identity.public_key());
  // The identity holds its own copy of the private key, so this temporary one is wiped.
  OPENSSL_cleanse(kp->priv.data(), kp->priv.size());
  return std::shared_ptr<const NoiseIdentity>(std::move(id));
}

// Owns the raw stream throughout: a failed handshake resets it, and a finished one moves it into
// the NoiseStream. The shared identity is held by this coroutine, so it outlives the reference
// given to run_handshake().
asio::awaitable<Result<SecuredStream>> noise_handshake(
    std::unique_ptr<Stream> raw, std::shared_ptr<const NoiseIdentity> identity, bool initiator,
    std::optional<PeerId> expected) {
  std::pair<CipherState, CipherState> keys;
  auto done = co_await run_handshake(*raw, *identity, initiator, expected, keys);
  if (!done) {
    raw->reset();
    co_return std::move(done).error();
  }
  done->stream =
      std::make_unique<NoiseStream>(std::move(raw), std::move(keys.first), std::move(keys.second));
  co_return std::move(*done);
}

}  // namespace tarnbeck::p2p
