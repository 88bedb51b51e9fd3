// OVERVIEW: the strict JSON record codec: reading, compact and pretty writing, and the debug
// text form of every described type (core/codec/describe.h) and of the built-in kinds.
//
//   Result<T> read<T>(text)          the whole document; errors end in " at line L column C"
//   Result<T> read_json_value<T>(v)  the same rules applied to a JSON tree (no position)
//   std::string write(x)             compact JSON, as cloud and peers expect it
//   void append(out, x)              the same, appended to |out|
//   std::string write_pretty(x)      two-space indented JSON
//   nlohmann::json to_json_value(x)  the JSON tree (object keys in ascending order)
//   std::string debug(x)             `Name { field: value }`
//   std::string debug_pretty(x)      the alternate multi-line debug form
//
// Value kinds: bool; signed and unsigned integers of 8/16/32/64 bits (width-checked); double;
// std::string; std::optional<T>; std::vector<T>; std::map<std::string, T> (a JSON object; a
// repeated key keeps its last value); nlohmann::json (any JSON value, read by the same reader:
// nesting budget applies, a repeated key keeps its last value, objects keep ascending key order);
// Unit (null only: the payload of an operation without result); and described records,
// enumerations and unions.
//
// Reading errors are Errc::kCorrupt with the decoding-error text as message. A failed read
// returns nothing of the partly read value. All functions are thread-safe (no shared state).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/codec/describe.h"
#include "core/codec/json_text.h"
#include "core/codec/reader.h"
#include "core/codec/writer.h"

namespace tarnbeck::codec {

// The value of a field that must be null or absent ("nothing").
struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <class T>
constexpr DescKind kind_of() {
  return std::remove_cvref_t<decltype(kDescription<T>)>::kKind;
}

// How a record is named in error texts: "struct Name" or "struct variant Union::Variant"
// (the variant's name derived from its tag when not given).
struct RecordName {
  std::string_view name;
  const char* variant = nullptr;
  const char* variant_tag = nullptr;
  bool is_variant = false;
  std::string expected() const;
};

// Appends the debug name derived from a JSON name: "server-reflexive" -> "ServerReflexive".
void append_derived_name(std::string& out, std::string_view json_name);
std::string derived_name(const char* explicit_name, const char* json_name);
bool invalid_length(Reader& r, size_t index, const RecordName& name, size_t count);

// Marks the reader as reading held-back members while alive.
class HeldBack {
 public:
  explicit HeldBack(Reader& r) : r_(r), prev_(r.held_back()) { r.set_held_back(true); }
  ~HeldBack() { r_.set_held_back(prev_); }
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;

 private:
  Reader& r_;
  bool prev_;
};

}  // namespace detail

template <class T>
bool read_value(Reader& r, T& out);
template <class T>
void write_value(JsonWriter& w, const T& v);
template <class T>
void debug_value(DebugWriter& d, const T& v);

}  // namespace tarnbeck::codec

#define TARNBECK_CODEC_H_INSIDE
#include "core/codec/kind_codecs.h"  // IWYU pragma: export
#undef TARNBECK_CODEC_H_INSIDE

namespace tarnbeck::codec {

// ---------------------------------------------------------------- per-kind entry points

template <class T>
bool read_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    int c = r.peek_ws();
    if (c == 't') {
      out = true;
      return r.read_literal("true");
    }
    if (c == 'f') {
      out = false;
      return r.read_literal("false");
    }
    if (c == -1) return r.eof_value();
    return r.invalid_type("a boolean");
  } else if constexpr (detail::kIsInteger<T>) {
    constexpr const char* kName = detail::integer_name<T>();
    int c = r.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      if (c == -1) return r.eof_value();
      return r.invalid_type(kName);
    }
    Number n;
    if (!r.read_number(n)) return false;
    using L = std::numeric_limits<T>;
    if (n.kind == Number::kUnsigned) {
      if (n.u > static_cast<std::uint64_t>(L::max())) {
        return r.invalid_value(describe_number(n), kName);
      }
      out = static_cast<T>(n.u);
      return true;
    }
    if (n.kind == Number::kSigned) {
      if constexpr (std::is_unsigned_v<T>) {
        return r.invalid_value(describe_number(n), kName);
      } else {
        if (n.i < static_cast<std::int64_t>(L::min())) {
          return r.invalid_value(describe_number(n), kName);
        }
        out = static_cast<T>(n.i);
        return true;
      }
    }
    return r.invalid_type_found(describe_number(n), kName);
  } else if constexpr (std::is_same_v<T, double>) {
    int c = r.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      if (c == -1) return r.eof_value();
      return r.invalid_type("f64");
    }
    Number n;
    if (!r.read_number(n)) return false;
    out = n.kind == Number::kUnsigned ? static_cast<double>(n.u)
          : n.kind == Number::kSigned ? static_cast<double>(n.i)
                                      : n.f;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    int c = r.peek_ws();
    if (c == '"') return r.read_string(out);
    if (c == -1) return r.eof_value();
    return r.invalid_type("a string");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return r.read_any(out);
  } else if constexpr (std::is_same_v<T, Unit>) {
    int c = r.peek_ws();
    if (c == 'n') return r.read_literal("null");
    if (c == -1) return r.eof_value();
    return r.invalid_type("unit");
  } else if constexpr (detail::IsOptional<T>::value) {
    int c = r.peek_ws();
    if (c == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    if (c == -1) return r.eof_value();
    return read_value(r, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c == -1) return r.eof_value();
      return r.invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      bool has;
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      if constexpr (std::is_same_v<T, std::vector<bool>>) {
        bool flag = false;  // vector<bool> hands out proxies, not references
        if (!read_value(r, flag)) {
          r.failed_inside_element(out.size());
          return false;
        }
        out.push_back(flag);
      } else {
        if (!read_value(r, out.emplace_back())) {
          r.failed_inside_element(out.size() - 1);
          return false;
        }
      }
    }
    r.close_array();
    r.leave();
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c == -1) return r.eof_value();
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      std::string_view k;
      bool done;
      if (!r.next_key(first, k, done)) return false;
      if (done) break;
      std::string key(k);
      if (!r.colon()) return false;
      typename T::mapped_type v{};
      if (!read_value(r, v)) {
        r.failed_inside_key(key);
        return false;
      }
      out.insert_or_assign(std::move(key), std::move(v));
    }
    r.close_object();
    r.leave();
    return true;
  } else if constexpr (Described<T>) {
    constexpr DescKind kind = detail::kind_of<T>();
    if constexpr (kind == DescKind::kRecord) {
      return detail::RecordCodec<T>::read(r, out, detail::RecordCodec<T>::own_name());
    } else if constexpr (kind == DescKind::kEnum) {
      return detail::EnumCodec<T>::read(r, out);
    } else if constexpr (kind == DescKind::kTagged) {
      return detail::TaggedCodec<T>::read(r, out);
    } else {
      return detail::UntaggedCodec<T>::read(r, out);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no codec: describe it with EP_RECORD/EP_ENUM/...");
  }
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (detail::kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.any(v);
  } else if constexpr (std::is_same_v<T, Unit>) {
    w.null();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (Described<T>) {
    constexpr DescKind kind = detail::kind_of<T>();
    if constexpr (kind == DescKind::kRecord) {
      detail::RecordCodec<T>::write(w, v);
    } else if constexpr (kind == DescKind::kEnum) {
      detail::EnumCodec<T>::write(w, v);
    } else if constexpr (kind == DescKind::kTagged) {
      detail::TaggedCodec<T>::write(w, v);
    } else {
      detail::UntaggedCodec<T>::write(w, v);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no codec: describe it with EP_RECORD/EP_ENUM/...");
  }
}

template <class T>
void debug_value(DebugWriter& d, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    d.boolean(v);
  } else if constexpr (detail::kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      d.i64(v);
    } else {
      d.u64(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    d.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    d.any(v);
  } else if constexpr (std::is_same_v<T, Unit>) {
    d.raw("()");
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      d.begin_tuple("Some");
      d.item();
      debug_value(d, *v);
      d.end_tuple();
    } else {
      d.raw("None");
    }
  } else if constexpr (detail::IsVector<T>::value) {
    d.begin_list();
    for (const auto& e : v) {
      d.item();
      debug_value(d, e);
    }
    d.end_list();
  } else if constexpr (detail::IsStringMap<T>::value) {
    d.begin_map();
    for (const auto& [k, e] : v) {
      d.item();
      d.string(k);
      d.map_value();
      debug_value(d, e);
    }
    d.end_map();
  } else if constexpr (Described<T>) {
    constexpr DescKind kind = detail::kind_of<T>();
    if constexpr (kind == DescKind::kRecord) {
      detail::RecordCodec<T>::debug(d, v, kDescription<T>.name);
    } else if constexpr (kind == DescKind::kEnum) {
      detail::EnumCodec<T>::debug(d, v);
    } else if constexpr (kind == DescKind::kTagged) {
      detail::TaggedCodec<T>::debug(d, v);
    } else {
      detail::UntaggedCodec<T>::debug(d, v);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no codec: describe it with EP_RECORD/EP_ENUM/...");
  }
}

// ---------------------------------------------------------------- documents

// The decoding error of a failed read (Errc::kCorrupt).
Error decode_error(std::string message);

template <class T>
Result<T> read(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_value(r, value) || !r.finish()) return decode_error(r.error_text());
  return value;
}

// As read(), for a request body: a failure inside a member's value is told as "{path}: "
// before the reader's text ("enabled: invalid type: ... at line 1 column 12"); a failure
// elsewhere has no prefix.
template <class T>
Result<T> read_naming_path(std::string_view text) {
  Reader r(text);
  r.track_path(true);
  T value{};
  if (!read_value(r, value) || !r.finish()) {
    if (r.failed_path().empty()) return decode_error(r.error_text());
    return decode_error(r.failed_path() + ": " + r.error_text());
  }
  return value;
}

template <class T>
void append(std::string& out, const T& v) {
  JsonWriter w(out, false);
  write_value(w, v);
}

template <class T>
std::string write(const T& v) {
  std::string out;
  append(out, v);
  return out;
}

template <class T>
std::string write_pretty(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  write_value(w, v);
  return out;
}

template <class T>
nlohmann::json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    return nlohmann::json::parse(write(v), nullptr, false);
  }
}

// Reads |v| by T's rules. Error texts carry no position.
template <class T>
Result<T> read_json_value(const nlohmann::json& v) {
  std::string text;
  JsonWriter w(text, false);
  w.any(v);
  Reader r(text);
  T value{};
  if (!read_value(r, value) || !r.finish()) return decode_error(r.message());
  return value;
}

template <class T>
std::string debug(const T& v) {
  std::string out;
  DebugWriter d(out, false);
  debug_value(d, v);
  return out;
}

template <class T>
std::string debug_pretty(const T& v) {
  std::string out;
  DebugWriter d(out, true);
  debug_value(d, v);
  return out;
}

}  // namespace tarnbeck::codec

// ---- compiling a record's codec once ----
//
// Reading, writing and the debug form of a large record cost seconds of compile time in every
// file that uses them. A record's header can declare them compiled elsewhere, and one source
// file of its library compiles them:
//
//   // header, at global scope after the description:
//   EP_CODEC_EXTERN(tarnbeck::cloud::TransferTask)
//   // one .cc of the library, at global scope:
//   EP_CODEC_INSTANTIATE(tarnbeck::cloud::TransferTask)
//
// Every entry point (read, write, write_pretty, debug, records and envelopes that hold the type)
// then uses the one compiled copy.
#define EP_CODEC_EXTERN(Type)                                                                  \
  extern template bool ::tarnbeck::codec::read_value<Type>(::tarnbeck::codec::Reader&, Type&); \
  extern template void ::tarnbeck::codec::write_value<Type>(::tarnbeck::codec::JsonWriter&,    \
                                                            const Type&);                      \
  extern template void ::tarnbeck::codec::debug_value<Type>(::tarnbeck::codec::DebugWriter&,   \
                                                            const Type&);
#define EP_CODEC_INSTANTIATE(Type)                                                                 \
  template bool ::tarnbeck::codec::read_value<Type>(::tarnbeck::codec::Reader&, Type&);            \
  template void ::tarnbeck::codec::write_value<Type>(::tarnbeck::codec::JsonWriter&, const Type&); \
  template void ::tarnbeck::codec::debug_value<Type>(::tarnbeck::codec::DebugWriter&, const Type&);
