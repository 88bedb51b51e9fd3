/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. A SealingCipher
 * holds a keyed template context; an operation takes a copy from new_context, sets its own nonce
 * and works on that copy. The whole-buffer functions differ in where the nonce comes from and
 * whether it is stored, and meet in gcm_encrypt and gcm_decrypt. SealingStream keeps one copied
 * context across calls: start, updates in blob order, then the finish that matches its direction.
 * Decryption writes plaintext before the tag is checked, so the whole-buffer paths wipe their
 * output when it fails.
 */
#include "core/crypto/sealing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/large_buffer.h"

namespace tarnbeck::crypto {
namespace {

// 64 GiB, or 68,719,476,736 bytes. Text and associated data are each held to it separately, not as
// a sum; SealingStream applies it to the running total of its updates.
constexpr std::uint64_t kMaxGcmInput = std::uint64_t{1} << 36;

Error encryption_failed() { return Error(Errc::kInternal, kEncryptionFailed); }
Error decryption_failed() { return Error(Errc::kCorrupt, kDecryptionFailed); }
Error invalid_data(std::string_view reason) {
  return Error(Errc::kCorrupt, "Invalid data: " + std::string(reason));
}

// The AES-256-GCM implementation, fetched once per process.
const EVP_CIPHER* aes_256_gcm() {
  // A static local is initialised once even when several threads arrive together, and the fetched
  // cipher is kept for the life of the process. A failed fetch aborts, so callers need no null
  // check.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) {
      std::fputs("fatal: AES-256-GCM is not available\n", stderr);
      std::abort();
    }
    return c;
  }();
  return cipher;
}

// Releases a context on each early return. SealingStream takes the context over with release()
// once its setup has succeeded.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Feeds |n| bytes through EVP_CipherUpdate in pieces an int can describe. |in| may equal |out|.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  // EVP lengths are int, so 2^30 + 5 bytes go in as one piece of 1,073,741,824 and one of 5. GCM
  // yields as many bytes as it takes, so any other written count is a failure and both pointers
  // advance alike. Empty input makes no call and succeeds.
  while (n > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, piece) != 1 || written != piece) return false;
    out += piece;
    in += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  while (!aad.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(aad.size(), 1u << 30));
    int written = 0;
    // A null output pointer tells EVP that these bytes are associated data: authenticated but not
    // encrypted. They have to go in before the first byte of text.
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), piece) != 1) return false;
    aad = aad.subspan(static_cast<std::size_t>(piece));
  }
  return true;
}

// Encrypts |n| bytes from |in| to |out| (may be equal) and writes the tag.
bool gcm_encrypt(const SealingCipher& cipher, const std::uint8_t* nonce,
                 std::span<const std::uint8_t> aad, const std::uint8_t* in, std::size_t n,
                 std::uint8_t* out, std::uint8_t* tag) {
  if (n > kMaxGcmInput || aad.size() > kMaxGcmInput) return false;
  CtxPtr ctx(cipher.new_context());
  // The null cipher and key keep what the copied template already holds. Only the nonce and the
  // direction (1 for encryption) are set here.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  if (!feed_aad(ctx.get(), aad) || !update(ctx.get(), out, in, n)) return false;
  int final_len = 0;
  std::uint8_t scratch[16];
  // GCM has no padding, so finishing emits no bytes and |scratch| receives nothing. The tag can be
  // read only after this call.
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &final_len) != 1 || final_len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

// Decrypts and verifies; on failure |out| holds no meaningful data and the caller discards it.
bool gcm_decrypt(const SealingCipher& cipher, const std::uint8_t* nonce,
                 std::span<const std::uint8_t> aad, const std::uint8_t* in, std::size_t n,
                 const std::uint8_t* tag, std::uint8_t* out) {
  if (n > kMaxGcmInput || aad.size() > kMaxGcmInput) return false;
  CtxPtr ctx(cipher.new_context());
  // The template was set up for encryption; the last argument, 0, turns this copy to decryption.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  std::uint8_t tag_copy[kTagSize];
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, hence a local copy of the expected tag.
  std::memcpy(tag_copy, tag, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) != 1) return false;
  if (!feed_aad(ctx.get(), aad) || !update(ctx.get(), out, in, n)) return false;
  int final_len = 0;
  std::uint8_t scratch[16];
  // The expected tag is compared in this call, when the plaintext is already in |out|; a mismatch
  // makes it return something other than 1.
  return EVP_CipherFinal_ex(ctx.get(), scratch, &final_len) == 1 && final_len == 0;
}

// Fills from the last byte backwards: 258 gives six zero bytes, then 1 and 2.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

Result<Bytes> seal_with_nonce(const SealingCipher& cipher, const std::uint8_t* nonce,
                              std::span<const std::uint8_t> plaintext) {
  Bytes out = platform::reserve_large_bytes(plaintext.size() + kSealOverhead);
  out.resize(plaintext.size() + kSealOverhead);
  // For 100 bytes of plaintext the blob has 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at
  // 112 to 127. Storing the nonce means that opening needs nothing but the key.
  std::memcpy(out.data(), nonce, kNonceSize);
  if (!gcm_encrypt(cipher, nonce, {}, plaintext.data(), plaintext.size(), out.data() + kNonceSize,
                   out.data() + kNonceSize + plaintext.size())) {
    return encryption_failed();
  }
  return out;
}

}  // namespace

SealingCipher::SealingCipher(const Key32& key) {
  template_ = EVP_CIPHER_CTX_new();
  // No nonce is passed, so the template is keyed but not ready to encrypt by itself. A constructor
  // has no Result to return, so failure aborts; only a moved-from cipher has a null template.
  if (template_ == nullptr ||
      EVP_CipherInit_ex(template_, aes_256_gcm(), nullptr, key.data(), nullptr, 1) != 1) {
    std::fputs("fatal: cannot set up AES-256-GCM\n", stderr);
    std::abort();
  }
}

// Clearing the source leaves a single owner, so the context is freed once. EVP_CIPHER_CTX_free
// accepts null, which the moved-from object's destructor relies on.
SealingCipher::SealingCipher(SealingCipher&& other) noexcept : template_(other.template_) {
  other.template_ = nullptr;
}

SealingCipher& SealingCipher::operator=(SealingCipher&& other) noexcept {
  // Without this check, self-assignment would free the very context the object goes on to hold.
  if (this != &other) {
    EVP_CIPHER_CTX_free(template_);
    template_ = other.template_;
    other.template_ = nullptr;
  }
  return *this;
}

SealingCipher::~SealingCipher() { EVP_CIPHER_CTX_free(template_); }

// The caller owns the returned context and must free it. Handing out a copy keeps nonces and
// running state out of the shared template, which is what lets one const cipher serve several
// operations at once.
EVP_CIPHER_CTX* SealingCipher::new_context() const {
  if (template_ == nullptr) return nullptr;  // a moved-from cipher seals and opens nothing
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // Copying keeps the expanded key schedule; only the nonce is set per operation.
  if (EVP_CIPHER_CTX_copy(ctx, template_) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

SealingCipher new_aes_gcm(const Key32& key) { return SealingCipher(key); }

Result<SealingCipher> new_aes_gcm(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Error(Errc::kInvalidInput, "Invalid key length");
  Key32 k;
  std::copy(key.begin(), key.end(), k.begin());
  SealingCipher cipher(k);
  // The cipher has expanded the key into its own context by now, so the local copy can be wiped.
  secure_zero(k);
  return cipher;
}

Result<Bytes> seal(const Key32& key, std::span<const std::uint8_t> plaintext) {
  // Expands the key for this one call; holding a SealingCipher avoids repeating that work over
  // many seals.
  return seal(SealingCipher(key), plaintext);
}

Result<Bytes> seal(const SealingCipher& cipher, std::span<const std::uint8_t> plaintext) {
  std::uint8_t nonce[kNonceSize];
  fill_random(nonce);
  return seal_with_nonce(cipher, nonce, plaintext);
}

Result<Bytes> seal_data(const Key32& key, std::span<const std::uint8_t> plaintext,
                        std::uint32_t counter) {
  std::uint8_t nonce[kNonceSize] = {};
  // Counter 300 gives 0, 0, 1, 44, followed by the zero bytes of the initialiser. GCM needs a
  // different nonce for each message under one key, and the counter is the only part that varies.
  nonce[0] = static_cast<std::uint8_t>(counter >> 24);
  nonce[1] = static_cast<std::uint8_t>(counter >> 16);
  nonce[2] = static_cast<std::uint8_t>(counter >> 8);
  nonce[3] = static_cast<std::uint8_t>(counter);
  return seal_with_nonce(SealingCipher(key), nonce, plaintext);
}

Result<Bytes> open_sealed_data(const Key32& key, std::span<const std::uint8_t> blob) {
  // Checked before the cipher is built, so a blob this short is refused without expanding the key.
  if (blob.size() < kNonceSize) return invalid_data(kMissingNonce);
  return open_sealed_data(SealingCipher(key), blob);
}

Result<Bytes> open_sealed_data(const SealingCipher& cipher, std::span<const std::uint8_t> blob) {
  if (blob.size() < kNonceSize) return invalid_data(kMissingNonce);
  // With 12 to 27 bytes the nonce is there but the tag cannot be complete. The check also keeps
  // the subtraction below from wrapping around to a huge length.
  if (blob.size() < kSealOverhead) return decryption_failed();
  const std::size_t n = blob.size() - kSealOverhead;
  Bytes out(n);
  if (!gcm_decrypt(cipher, blob.data(), {}, blob.data() + kNonceSize, n,
                   blob.data() + kNonceSize + n, out.data())) {
    // Unverified plaintext may already have been written here when the tag check failed.
    secure_zero(out);
    return decryption_failed();
  }
  return out;
}

Result<std::size_t> seal_in_place(const SealingCipher& cipher, std::span<std::uint8_t> buffer,
                                  std::size_t plaintext_len) {
  const std::size_t n = plaintext_len;
  // The first comparison keeps the unsigned subtraction from wrapping; comparing the difference
  // also avoids an overflowing n + 28.
  EP_CHECK(buffer.size() >= n && buffer.size() - n >= kSealOverhead);
  // The plaintext must move before the nonce is drawn, because the nonce overwrites the first 12
  // bytes. With n = 20, bytes 0 to 19 move to 12 to 31, the tag fills 32 to 47 and the result is
  // 48. The two ranges can overlap, so memcpy would not do.
  std::memmove(buffer.data() + kNonceSize, buffer.data(), n);
  fill_random(buffer.first(kNonceSize));
  std::uint8_t* body = buffer.data() + kNonceSize;
  if (!gcm_encrypt(cipher, buffer.data(), {}, body, n, body, body + n)) {
    secure_zero(buffer.first(n + kSealOverhead));
    return encryption_failed();
  }
  return n + kSealOverhead;
}

Result<Bytes> seal_in_place(const SealingCipher& cipher, Bytes buffer) {
  const std::size_t n = buffer.size();
  // Resizing may move the storage, so the span is taken afterwards, while |n| keeps the plaintext
  // length from before.
  buffer.resize(n + kSealOverhead);
  auto sealed = seal_in_place(cipher, std::span<std::uint8_t>(buffer), n);
  if (!sealed) {
    buffer.clear();
    return std::move(sealed).error();
  }
  return buffer;
}

Result<Bytes> open_in_place(const SealingCipher& cipher, Bytes buffer) {
  if (buffer.size() < kSealOverhead) return invalid_data(kMissingNonceOrTag);
  const std::size_t n = buffer.size() - kSealOverhead;
  std::uint8_t* body = buffer.data() + kNonceSize;
  // Decrypts over the ciphertext itself. Only |n| bytes are written, so the tag just behind them
  // stays intact for the check.
  if (!gcm_decrypt(cipher, buffer.data(), {}, body, n, body + n, body)) {
    secure_zero(buffer);
    return decryption_failed();
  }
  // Closes the 12-byte gap left by the nonce, once the tag has been verified. The ranges overlap
  // when |n| exceeds 12.
  std::memmove(buffer.data(), body, n);
  buffer.resize(n);
  return buffer;
}

Result<Bytes> open_in_place(const Key32& key, Bytes buffer) {
  if (buffer.size() < kSealOverhead) return invalid_data(kMissingNonceOrTag);
  return open_in_place(SealingCipher(key), std::move(buffer));
}

Result<Bytes> seal_detached(const SealingCipher& cipher,
                            std::span<const std::uint8_t, kNonceSize> nonce,
                            std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> associated_data) {
  // The nonce is not part of the output, so whoever opens it must supply the same nonce and
  // associated data.
  Bytes out(plaintext.size() + kTagSize);
  if (!gcm_encrypt(cipher, nonce.data(), associated_data, plaintext.data(), plaintext.size(),
                   out.data(), out.data() + plaintext.size())) {
    return encryption_failed();
  }
  return out;
}

std::optional<Bytes> open_detached(const SealingCipher& cipher,
                                   std::span<const std::uint8_t, kNonceSize> nonce,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> associated_data) {
  // Exactly 16 bytes is acceptable input: a tag over empty text, which opens to empty Bytes.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::size_t n = sealed.size() - kTagSize;
  Bytes out(n);
  if (!gcm_decrypt(cipher, nonce.data(), associated_data, sealed.data(), n, sealed.data() + n,
                   out.data())) {
    secure_zero(out);
    return std::nullopt;
  }
  return out;
}

namespace {
// Used by both seal_frame and open_frame, so the two sides cannot drift apart. The index alone
// decides the nonce, so one index must not serve two different plaintexts under the same key.
void frame_nonce_and_aad(std::uint64_t index, std::uint8_t (&nonce)[kNonceSize],
                         std::uint8_t (&aad)[8]) {
  std::memset(nonce, 0, 4);
  put_be64(nonce + 4, index);
  put_be64(aad, index);
}
}  // namespace

Result<Bytes> seal_frame(const SealingCipher& cipher, std::span<const std::uint8_t> plaintext,
                         std::uint64_t frame_index) {
  std::uint8_t nonce[kNonceSize];
  std::uint8_t aad[8];
  frame_nonce_and_aad(frame_index, nonce, aad);
  return seal_detached(cipher, nonce, plaintext, aad);
}

Result<Bytes> open_frame(const SealingCipher& cipher, std::span<const std::uint8_t> frame,
                         std::uint64_t frame_index) {
  std::uint8_t nonce[kNonceSize];
  std::uint8_t aad[8];
  frame_nonce_and_aad(frame_index, nonce, aad);
  auto plain = open_detached(cipher, nonce, frame, aad);
  // A frame that is too short and one that fails authentication both arrive as nullopt and get the
  // same error.
  if (!plain) return decryption_failed();
  return std::move(*plain);
}

// Takes ownership of |ctx|, which start_seal or start_open has already keyed and given its nonce.
SealingStream::SealingStream(EVP_CIPHER_CTX* ctx, bool sealing) : ctx_(ctx), sealing_(sealing) {}

// The source keeps a null context, which update and both finish calls refuse with an error.
SealingStream::SealingStream(SealingStream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), sealing_(other.sealing_), done_(other.done_) {}

SealingStream& SealingStream::operator=(SealingStream&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    sealing_ = other.sealing_;
    done_ = other.done_;
  }
  return *this;
}

SealingStream::~SealingStream() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

Result<SealingStream> SealingStream::start_seal(const SealingCipher& cipher,
                                                std::span<std::uint8_t, kNonceSize> nonce) {
  // The caller has to keep this nonce as the first 12 bytes of the blob, since the stream does not
  // emit it again.
  fill_random(nonce);
  CtxPtr ctx(cipher.new_context());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 1) != 1) {
    return encryption_failed();
  }
  return SealingStream(ctx.release(), true);
}

Result<SealingStream> SealingStream::start_open(const SealingCipher& cipher,
                                                std::span<const std::uint8_t, kNonceSize> nonce) {
  CtxPtr ctx(cipher.new_context());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 0) != 1) {
    return decryption_failed();
  }
  // The tag is not needed yet; it is supplied in finish_open, after the ciphertext that precedes
  // it in the blob.
  return SealingStream(ctx.release(), false);
}

Result<void> SealingStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  auto failed = [this] { return sealing_ ? encryption_failed() : decryption_failed(); };
  // Compares with the room left, so no sum can overflow: with 10 bytes left, 10 are taken and 11
  // refused. The min keeps the subtraction from wrapping.
  if (ctx_ == nullptr || in.size() > kMaxGcmInput - std::min(done_, kMaxGcmInput)) return failed();
  // The qualified name is needed because the member update hides the free function.
  if (!tarnbeck::crypto::update(ctx_, out, in.data(), in.size())) return failed();
  done_ += in.size();
  return ok();
}

Result<void> SealingStream::finish_seal(std::span<std::uint8_t, kTagSize> tag) {
  // A stream opened for decryption is refused here, as finish_open refuses a sealing one.
  if (ctx_ == nullptr || !sealing_) return encryption_failed();
  int final_len = 0;
  std::uint8_t scratch[16];
  if (EVP_CipherFinal_ex(ctx_, scratch, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    return encryption_failed();
  }
  return ok();
}

Result<void> SealingStream::finish_open(std::span<const std::uint8_t, kTagSize> tag) {
  if (ctx_ == nullptr || sealing_) return decryption_failed();
  std::uint8_t tag_copy[kTagSize];
  std::memcpy(tag_copy, tag.data(), kTagSize);
  int final_len = 0;
  std::uint8_t scratch[16];
  // The tag must be set before the final call, because that call does the comparison. Until it
  // succeeds, what update handed out is unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) != 1 ||
      EVP_CipherFinal_ex(ctx_, scratch, &final_len) != 1 || final_len != 0) {
    return decryption_failed();
  }
  return ok();
}

}  // namespace tarnbeck::crypto
