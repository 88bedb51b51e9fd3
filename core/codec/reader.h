// OVERVIEW: the single-pass JSON reader underneath every record reader (core/codec/codec.h).
//
// Reader holds one document, the cursor, the nesting budget and the first error. Record
// readers call its primitives to pull values straight into typed fields; nothing builds a
// general tree. Every primitive returns false after recording an error; the first recorded
// error wins and reading stops. Error texts are the fixed decoding-error texts (missing field,
// invalid type, "EOF while parsing a list", ...); error_text() appends
// " at line {} column {}" (lines from 1; the column is the 1-based byte column of the byte
// where reading stopped, or the byte count of the line at the end of the input).
//
// Strings are checked to be UTF-8 everywhere, also under skipped keys; a byte sequence that
// is not UTF-8 inside a string fails with "invalid unicode code point".
//
// A Reader is used by one thread; it borrows |text|, which must outlive it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::codec {

// A JSON number as the reader classifies it: integers that fit 64 bits stay integers, any
// number with a fraction or exponent, or beyond the 64-bit range, is a float; "-0" is a float.
struct Number {
  enum Kind : std::uint8_t { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-1`", "floating point `1.0`".
std::string describe_number(const Number& n);
// The unknown-variant list: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string describe_names(const char* const* names, size_t count);

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // ---- cursor ----
  // Skips whitespace; returns the next byte (0..255) without consuming it, or -1 at the end.
  int peek_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void bump() { ++p_; }
  const char* position() const { return p_; }
  void rewind(const char* pos) { p_ = pos; }
  // After the document's value: only whitespace may follow ("trailing characters").
  bool finish();

  // ---- errors ----
  bool fail(std::string message);  // at the cursor
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  std::string error_text() const;  // message + " at line {} column {}"
  // Forgets an error (the untagged-union reader tries variant after variant).
  void clear_error() {
    failed_ = false;
    message_.clear();
    path_.clear();
  }

  // Where a failed value sits, kept only while tracking is on: the record keys and map keys
  // from the document's root joined by ".", sequence positions as "[i]" ("items[0].name");
  // empty when the failure is not inside a member's value (a missing or repeated key of the
  // document's own record, trailing text, a document of another type).
  void track_path(bool on) { track_path_ = on; }
  const std::string& failed_path() const { return path_; }
  // Called on the way out of a failed member value or element, innermost first.
  void failed_inside_key(std::string_view key);
  void failed_inside_element(size_t index);

  // Standard errors. |expected| is the expected text ("a string", "u64", "struct X").
  bool eof_value() { return fail("EOF while parsing a value"); }
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_type_found(std::string_view found, std::string_view expected);
  // Describes the value at the cursor (reading strings, numbers and literals to do so; arrays
  // and objects are named without being read) and fails with the invalid-type error. A value
  // that is not well-formed fails with its syntax error instead.
  bool invalid_type(std::string_view expected);
  bool unknown_variant(std::string_view found, const char* const* names, size_t count);

  // ---- scalars ----
  // Each expects the cursor on the value's first byte (after peek_ws).
  bool read_literal(const char* word);  // "null", "true", "false"; the first byte matches
  bool read_number(Number& out);
  // Reads a string into |out| (copied). The cursor is on the opening quote.
  bool read_string(std::string& out);
  // Reads a string; |out| views the input when there are no escapes, else a scratch buffer
  // valid until the next read_string_view.
  bool read_string_view(std::string_view& out);

  // ---- structure ----
  // Consumes '{' or '[' and takes one level of the nesting budget ("recursion limit exceeded"
  // at the 128th level).
  bool enter();
  void leave() { ++depth_left_; }
  int depth_left() const { return depth_left_; }
  // A reader over text that stands inside another document takes over its nesting budget.
  void set_depth_left(int left) { depth_left_ = left; }
  // Object members: |first| is true before the first key. Sets |done| at '}' (not consumed;
  // close_object() consumes it). Otherwise reads the key into |key| (as read_string_view).
  bool next_key(bool& first, std::string_view& key, bool& done);
  bool colon();
  bool close_object();  // expects '}' (peeked by next_key)
  // Array elements: sets |has| to false at ']' (not consumed). With |first| false a ','
  // separates elements; "," before "]" is "trailing comma".
  bool next_element(bool& first, bool& has);
  bool close_array();  // expects ']' (peeked by next_element)
  // After the last field of a record's array form: "]" ends it, "," then "]" is
  // "trailing comma", anything else "trailing characters".
  bool end_fixed_array();
  // Held-back form of the same: counts the further elements, then fails with
  // "invalid length {read+further}, expected {read} elements in sequence". |first| is true when
  // no element of the array has been read yet (a tagged union's tag counts as one).
  bool end_fixed_array_held_back(size_t read, bool first);

  // Scans over one value without keeping it and without recursion. |max_depth| limits the
  // nesting inside it (unknown keys pass no limit).
  bool skip_value(int max_depth = 1 << 30);

  // Reads one value as a JSON tree: the nesting budget applies; within an object a repeated
  // key keeps its last value.
  bool read_any(nlohmann::json& out);

  // Held-back mode: set while a value is read again as a union variant or as members handed on
  // to a flattened record. Only the enumeration reader words its errors differently there.
  bool held_back() const { return held_back_; }
  void set_held_back(bool on) { held_back_ = on; }

 private:
  bool scan_string(std::string* out, std::string_view* view);
  bool read_hex4(std::uint16_t& v);
  bool fail_at(const char* at, std::string message);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kDepthBudget;
  bool held_back_ = false;
  bool track_path_ = false;
  bool failed_ = false;
  const char* error_at_ = nullptr;
  std::string message_;
  std::string path_;
  std::string scratch_;
  std::vector<char> skip_stack_;
};

}  // namespace tarnbeck::codec
