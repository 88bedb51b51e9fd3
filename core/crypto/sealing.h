// OVERVIEW: AES-256-GCM sealing and opening (32-byte key, 12-byte nonce, 16-byte tag).
//
// Stored layouts:
//   sealed blob   nonce (12) | ciphertext | tag (16); 28 bytes longer than the plaintext.
//                 `seal`/`seal_in_place` draw a random nonce; `seal_data` uses the counter
//                 nonce: counter as 4-byte big-endian, then 8 zero bytes. No associated data.
//                 Both kinds open with `open_sealed_data` and `open_in_place`.
//   sealed frame  ciphertext | tag (16); 16 bytes longer than the plaintext. The nonce is not
//                 stored: 4 zero bytes, then the frame index as 8-byte big-endian; the
//                 associated data is the frame index as 8-byte big-endian.
//   detached      ciphertext | tag (16) with the caller's nonce and associated data.
//
// No operation here creates or stores keys. Every failure is an Error whose message is exactly
// one of the sealing error texts: "Encryption failed", "Decryption failed" or
// "Invalid data: <reason>"; no partial output is ever returned. Authentication failures are not
// told apart (wrong key, nonce, index, associated data or an altered byte are all
// "Decryption failed"). Plaintexts or associated data longer than 2^36 bytes are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/result.h"
#include "core/crypto/crypto_types.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnbeck::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;  // 28

inline constexpr char kEncryptionFailed[] = "Encryption failed";
inline constexpr char kDecryptionFailed[] = "Decryption failed";
inline constexpr char kMissingNonce[] = "Encrypted data too short (missing nonce)";
inline constexpr char kMissingNonceOrTag[] = "Encrypted data too short (missing nonce or tag)";

// The AES-256-GCM state expanded once from one key (key schedule and GHASH key). Immutable
// after construction and safe to use from any number of threads at once without a lock; share
// it by std::shared_ptr where several holders need it. The key material is wiped when the
// cipher is destroyed. The AES-NI/PCLMUL code path is chosen once per process by OpenSSL.
class SealingCipher {
 public:
  explicit SealingCipher(const Key32& key);
  SealingCipher(SealingCipher&& other) noexcept;
  SealingCipher& operator=(SealingCipher&& other) noexcept;
  SealingCipher(const SealingCipher&) = delete;
  SealingCipher& operator=(const SealingCipher&) = delete;
  ~SealingCipher();

  // Internal: a fresh context for one operation, with the key schedule already set.
  EVP_CIPHER_CTX* new_context() const;

 private:
  EVP_CIPHER_CTX* template_ = nullptr;
};

// Builds the cipher of a 32-byte key; cannot fail.
SealingCipher new_aes_gcm(const Key32& key);
// Builds the cipher from a byte string of any length: every length other than 32 is refused
// with kInvalidInput "Invalid key length".
Result<SealingCipher> new_aes_gcm(std::span<const std::uint8_t> key);

// Sealed blob with a fresh random nonce. Errors: "Encryption failed".
Result<Bytes> seal(const Key32& key, std::span<const std::uint8_t> plaintext);
Result<Bytes> seal(const SealingCipher& cipher, std::span<const std::uint8_t> plaintext);

// Sealed blob with the counter nonce. The same key, plaintext and counter give the same bytes;
// keeping the counters of one key distinct is the caller's duty. Errors: "Encryption failed".
Result<Bytes> seal_data(const Key32& key, std::span<const std::uint8_t> plaintext,
                        std::uint32_t counter);

// Opens a sealed blob. Errors: fewer than 12 bytes -> "Invalid data: Encrypted data too short
// (missing nonce)"; a shorter rest than a tag or any authentication failure ->
// "Decryption failed".
Result<Bytes> open_sealed_data(const Key32& key, std::span<const std::uint8_t> blob);
Result<Bytes> open_sealed_data(const SealingCipher& cipher, std::span<const std::uint8_t> blob);

// Seals the plaintext held in |buffer| into a sealed blob with a random nonce in the same
// storage (grown by 28 bytes once). On failure the buffer is released.
// Errors: "Encryption failed".
Result<Bytes> seal_in_place(const SealingCipher& cipher, Bytes buffer);

// Seals the first |plaintext_len| bytes of |buffer| into a sealed blob with a random nonce in
// the same memory and returns the blob's length (|plaintext_len| + 28). REQUIRES:
// buffer.size() >= plaintext_len + kSealOverhead. On failure the buffer is wiped.
// Errors: "Encryption failed".
Result<std::size_t> seal_in_place(const SealingCipher& cipher, std::span<std::uint8_t> buffer,
                                  std::size_t plaintext_len);

// Opens the sealed blob held in |buffer| in place; the buffer keeps its storage and is
// shortened to the plaintext. On failure the buffer is released. Errors: fewer than 28 bytes
// -> "Invalid data: Encrypted data too short (missing nonce or tag)"; authentication failure
// -> "Decryption failed".
Result<Bytes> open_in_place(const SealingCipher& cipher, Bytes buffer);
Result<Bytes> open_in_place(const Key32& key, Bytes buffer);

// Seals one frame of an object-store transfer under its frame index (the sending side of
// open_frame). Errors: "Encryption failed".
Result<Bytes> seal_frame(const SealingCipher& cipher, std::span<const std::uint8_t> plaintext,
                         std::uint64_t frame_index);
// Opens one sealed frame. A frame opened with any index other than the one it was sealed
// with fails. Errors: "Decryption failed" (also for a frame shorter than 16 bytes).
Result<Bytes> open_frame(const SealingCipher& cipher, std::span<const std::uint8_t> frame,
                         std::uint64_t frame_index);

// Seals |plaintext| under the caller's nonce and associated data, giving ciphertext | tag.
// Keeping nonces unique under one key is the caller's duty. Errors: "Encryption failed".
Result<Bytes> seal_detached(const SealingCipher& cipher,
                            std::span<const std::uint8_t, kNonceSize> nonce,
                            std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> associated_data);

// Opens ciphertext | tag under the caller's nonce and associated data. An input shorter than
// 16 bytes, or any authentication failure, gives nothing; the caller words its own error.
std::optional<Bytes> open_detached(const SealingCipher& cipher,
                                   std::span<const std::uint8_t, kNonceSize> nonce,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> associated_data);

// A sealed blob (nonce | ciphertext | tag) made or opened in pieces, in order, so a large blob
// never has to be held whole. The bytes are those of seal/open_sealed_data. Opening hands out
// plaintext before the tag is checked: nothing of it may count as opened until finish_open
// succeeds. One object serves one blob from one thread at a time; it is movable.
class SealingStream {
 public:
  // Starts sealing under a fresh random nonce, written to |nonce|. Errors: "Encryption failed".
  static Result<SealingStream> start_seal(const SealingCipher& cipher,
                                          std::span<std::uint8_t, kNonceSize> nonce);
  // Starts opening a blob that begins with |nonce|. Errors: "Decryption failed".
  static Result<SealingStream> start_open(const SealingCipher& cipher,
                                          std::span<const std::uint8_t, kNonceSize> nonce);
  SealingStream(SealingStream&& other) noexcept;
  SealingStream& operator=(SealingStream&& other) noexcept;
  ~SealingStream();

  // Ciphers the next |in| into |out| (as long; the same memory is allowed). Errors: "Encryption
  // failed" or "Decryption failed", also past 2^36 bytes in all.
  Result<void> update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Ends a seal: the tag into |tag|. Errors: "Encryption failed".
  Result<void> finish_seal(std::span<std::uint8_t, kTagSize> tag);
  // Ends an open against the blob's |tag|. Errors: "Decryption failed" for any altered byte.
  Result<void> finish_open(std::span<const std::uint8_t, kTagSize> tag);

 private:
  SealingStream(EVP_CIPHER_CTX* ctx, bool sealing);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool sealing_ = false;
  std::uint64_t done_ = 0;
};

}  // namespace tarnbeck::crypto
