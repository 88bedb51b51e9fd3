// OVERVIEW: the small subset of the protocol-buffers wire format that the stack's messages use
// (keys, the Noise handshake payload, identify): varint and length-delimited fields.
//
// ProtoWriter appends fields; ProtoReader walks the fields of one encoded message, checking every
// length against the remaining input before use. Fixed 32/64-bit fields are skipped by the
// callers; group wire types are refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/peer/wire.h"

namespace tarnbeck::p2p {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5
};

class ProtoWriter {
 public:
  void add_varint(std::uint32_t field, std::uint64_t value);
  void add_bytes(std::uint32_t field, ByteView value);
  void add_string(std::uint32_t field, std::string_view value) {
    add_bytes(field, as_bytes(value));
  }

  const Bytes& bytes() const& { return out_; }
  Bytes&& take() && { return std::move(out_); }

 private:
  Bytes out_;
};

struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;  // kVarint, and the raw value of kFixed32/kFixed64
  ByteView bytes;            // kLengthDelimited: a view into the message
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView message) : in_(message) {}

  bool done() const { return in_.empty(); }
  // The next field. Errors: kCorrupt for a truncated field, a length beyond the message, field
  // number 0, or a group wire type.
  Result<ProtoField> next();

 private:
  Reader in_;
};

}  // namespace tarnbeck::p2p
