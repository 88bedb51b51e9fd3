// OVERVIEW: the STUN subset this system speaks (RFC 8489 wire rules): Binding Requests and
// Binding Indications out, Binding Success Responses in. Pure functions over byte spans: no
// state, no allocation, nothing read outside the given span. No authentication, no
// MESSAGE-INTEGRITY or FINGERPRINT, no retransmission; callers decide what to retry and log.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/result.h"

namespace tarnbeck::quic {

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingIndication = 0x0011;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunAttrXorMappedAddress = 0x0020;

// 12 opaque bytes chosen by the sender of a request; compared bytewise.
using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunTransactionIdHash {
  std::size_t operator()(const StunTransactionId& id) const noexcept;
};

// The codec's error: a variant and at most 16 bits of detail. Small and copyable so that other
// errors can carry it.
class StunError {
 public:
  enum class Kind : std::uint8_t {
    kHeaderTooShort,
    kInvalidMagicCookie,
    kUnexpectedMessageType,  // carries the message type
    kMessageLengthOutOfBounds,
    kTransactionIdMismatch,
    kMalformedAttribute,
    kUnsupportedAddressFamily,  // carries the family byte
    kMissingMappedAddress,
  };

  constexpr StunError(Kind kind, std::uint16_t value = 0) : kind_(kind), value_(value) {}
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t value() const { return value_; }

  // The fixed display text, e.g. "unexpected STUN message type 0x0111".
  std::string text() const;
  // The variant name, followed by the carried value for the two variants that carry one:
  // "UnexpectedMessageType(273)".
  std::string debug() const;

  friend constexpr bool operator==(const StunError&, const StunError&) = default;

 private:
  Kind kind_;
  std::uint16_t value_;
};

// An address or a StunError.
template <class T>
class StunResult {
 public:
  StunResult(T v) : ok_(true), value_(v), error_(StunError::Kind::kHeaderTooShort) {}
  StunResult(StunError e) : ok_(false), value_{}, error_(e) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  const StunError& error() const { return error_; }

 private:
  bool ok_;
  T value_;
  StunError error_;
};

using StunBytes = std::span<const std::uint8_t>;
using StunMessage = std::array<std::uint8_t, kStunHeaderSize>;

// A fresh id from the operating system's secure random source. Aborts if that source fails,
// which a working system never does (there is no error to give back).
StunTransactionId new_stun_transaction_id();

// The 20-byte Binding Request / Binding Indication of |id|, without attributes.
StunMessage encode_binding_request(const StunTransactionId& id);
StunMessage encode_binding_indication(const StunTransactionId& id);

// True when |bytes| could be a STUN message of this system: at least 20 bytes, the type's two
// top bits zero, and the magic cookie in place. Never fails.
bool is_stun_message(StunBytes bytes);

// The transaction id of a buffer that passes is_stun_message.
// Errors: kHeaderTooShort, kInvalidMagicCookie (also for a type with its top bits set).
StunResult<StunTransactionId> stun_transaction_of(StunBytes bytes);

// The server-reflexive address of a Binding Success Response to |expected|. XOR-MAPPED-ADDRESS
// wins over MAPPED-ADDRESS; of several MAPPED-ADDRESS attributes the last one counts.
// Errors, checked in this order: kHeaderTooShort, kInvalidMagicCookie, kUnexpectedMessageType,
// kTransactionIdMismatch, kMalformedAttribute (length not a multiple of 4),
// kMessageLengthOutOfBounds, then per attribute kMalformedAttribute / kUnsupportedAddressFamily,
// and finally kMissingMappedAddress.
StunResult<boost::asio::ip::udp::endpoint> parse_binding_response(
    StunBytes bytes, const StunTransactionId& expected);

// One address attribute value; |xor_id| is null for MAPPED-ADDRESS and the transaction id for
// XOR-MAPPED-ADDRESS. Errors: kMalformedAttribute, kUnsupportedAddressFamily.
StunResult<boost::asio::ip::udp::endpoint> parse_mapped_address(StunBytes value,
                                                                const StunTransactionId* xor_id);

}  // namespace tarnbeck::quic
