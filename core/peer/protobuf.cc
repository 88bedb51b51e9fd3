/*
 * Encodes and decodes fields as a varint key, with the field number above three bits of wire type,
 * followed by the payload. The writer only appends to its buffer; next() moves one cursor past one
 * field, so callers loop until done(). After an error the cursor may already be past the key, so
 * the rest of the message cannot be read as fields.
 */
#include "core/peer/protobuf.h"

namespace tarnbeck::p2p {

void ProtoWriter::add_varint(std::uint32_t field, std::uint64_t value) {
  put_uvarint(out_, (std::uint64_t{field} << 3) | 0);
  put_uvarint(out_, value);
}

// Field 2 with three bytes writes key 0x12, length 0x03, then the bytes.
void ProtoWriter::add_bytes(std::uint32_t field, ByteView value) {
  put_uvarint(out_, (std::uint64_t{field} << 3) | 2);
  put_uvarint(out_, value.size());
  put_bytes(out_, value);
}

Result<ProtoField> ProtoReader::next() {
  auto key = in_.uvarint();
  if (!key) return Error(Errc::kCorrupt, "truncated protobuf field key");
  ProtoField f;
  const std::uint64_t number = *key >> 3;
  // Checked while still 64 bits wide, so an oversized number cannot wrap into a valid one when
  // narrowed.
  if (number == 0 || number > 0x1fffffff)
    return Error(Errc::kCorrupt, "invalid protobuf field number");
  f.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      auto v = in_.uvarint();
      if (!v) return Error(Errc::kCorrupt, "truncated protobuf varint");
      f.type = WireType::kVarint;
      f.varint = *v;
      return f;
    }
    case 1: {
      auto v = in_.take(8);
      if (!v) return Error(Errc::kCorrupt, "truncated protobuf fixed64");
      f.type = WireType::kFixed64;
      // Little-endian: going from the last byte down leaves byte 0 lowest, so 01 02 followed by
      // zeros gives 0x201.
      for (int i = 7; i >= 0; --i) f.varint = (f.varint << 8) | (*v)[static_cast<std::size_t>(i)];
      return f;
    }
    case 2: {
      auto len = in_.uvarint();
      if (!len) return Error(Errc::kCorrupt, "truncated protobuf length");
      auto v = in_.take(*len);
      if (!v) return Error(Errc::kCorrupt, "protobuf field longer than its message");
      f.type = WireType::kLengthDelimited;
      f.bytes = *v;
      return f;
    }
    case 5: {
      auto v = in_.take(4);
      if (!v) return Error(Errc::kCorrupt, "truncated protobuf fixed32");
      f.type = WireType::kFixed32;
      for (int i = 3; i >= 0; --i) f.varint = (f.varint << 8) | (*v)[static_cast<std::size_t>(i)];
      return f;
    }
    default:
      return Error(Errc::kCorrupt, "unsupported protobuf wire type");
  }
}

}  // namespace tarnbeck::p2p
