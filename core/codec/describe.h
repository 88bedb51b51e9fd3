// OVERVIEW: record descriptions. A type is described once, right after its definition and in
// its own namespace, by one of the EP_ macros below; the reader, both JSON writers and the
// debug form (core/codec/codec.h) are derived from that description. See README.md.
//
//   struct ShareLinkArchiveIdentity {
//     std::string etag;
//     std::uint64_t stored_size = 0;
//   };
//   EP_RECORD(ShareLinkArchiveIdentity,
//             EP_FIELD(etag, "etag"),
//             EP_FIELD(stored_size, "storedSize"));
//
// Field presence follows the member's type and the field's modifiers:
//   std::optional<T> member        optional: an absent key and null both give none
//   .defaulted()                   an absent key keeps the member's initializer (null is still
//                                  refused unless the member is optional)
//   anything else                  required
//   .alias("type")                 a second key filling the same field
//   .skip_if_none() / .skip_if_empty() / .skip_if_false() / .skip_if(fn)
//                                  writer rules: leave the key out (skip_if_false: bool members
//                                  written only when true)
// The debug form names each field by its C++ member name, so members are the snake_case names
// that debug forms show; the JSON key is given explicitly.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnbeck::codec {

class DebugWriter;

// Record-wide options, given as the first item after the type in EP_RECORD.
enum class RecordFlags : unsigned {
  kNone = 0,
  kSortedKeys = 1,  // writers put the keys in ascending byte order
  kSkipNone = 2,    // writers leave out every optional field that is none (never null)
  // A value that is neither object nor array is refused expecting "struct X with N elements",
  // the record's count of fields, where other records say only "struct X".
  kCountedTypeError = 4,
  // Read from a JSON object only; the array of the values in declaration order is refused.
  kObjectOnly = 8,
};
constexpr RecordFlags operator|(RecordFlags a, RecordFlags b) {
  return static_cast<RecordFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(RecordFlags set, RecordFlags f) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0;
}
// The usual options of a request body: sorted keys, absent fields left out.
inline constexpr RecordFlags kRequestBody = RecordFlags::kSortedKeys | RecordFlags::kSkipNone;
inline constexpr RecordFlags kSortedKeys = RecordFlags::kSortedKeys;
inline constexpr RecordFlags kSkipNone = RecordFlags::kSkipNone;
inline constexpr RecordFlags kObjectOnly = RecordFlags::kObjectOnly;

template <class Owner, class M>
struct Field {
  using member_type = M;
  M Owner::*member = nullptr;
  const char* key = nullptr;
  const char* debug_name = nullptr;
  std::string_view alias_;  // empty: no second key
  bool defaulted_ = false;
  bool skip_none_ = false;
  bool skip_empty_ = false;
  bool (*skip_when_)(const M&) = nullptr;
  void (*debug_with_)(DebugWriter&, const M&) = nullptr;

  constexpr Field alias(const char* second_key) const {
    Field f = *this;
    f.alias_ = second_key;
    return f;
  }
  constexpr Field defaulted() const {
    Field f = *this;
    f.defaulted_ = true;
    return f;
  }
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.skip_none_ = true;
    return f;
  }
  constexpr Field skip_if_empty() const {
    Field f = *this;
    f.skip_empty_ = true;
    return f;
  }
  constexpr Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip_when_ = pred;
    return f;
  }
  constexpr Field skip_if_false() const requires std::is_same_v<M, bool> {
    return skip_if(&is_false);
  }
  static bool is_false(const M& v) { return !v; }
  // Debug-form rule: |fn| writes the field's value in place of the usual form (secrets, large
  // payloads). The JSON forms are not affected.
  constexpr Field debug_with(void (*fn)(DebugWriter&, const M&)) const {
    Field f = *this;
    f.debug_with_ = fn;
    return f;
  }
};

// A record member whose own fields stand at the level of the enclosing record's keys. The member
// is a record, or an untagged union: then every key the enclosing record does not name is
// collected, in order, into one object that the union reads (and a union's variant writes its
// keys at that place).
template <class Owner, class M>
struct FlattenField {
  using member_type = M;
  M Owner::*member;
  const char* debug_name;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(M Owner::*member, const char* key, const char* debug_name) {
  Field<Owner, M> f{};
  f.member = member;
  f.key = key;
  f.debug_name = debug_name;
  return f;
}
template <class Owner, class M>
constexpr FlattenField<Owner, M> flatten(M Owner::*member, const char* debug_name) {
  return FlattenField<Owner, M>{member, debug_name};
}

template <class F>
struct IsFlatten : std::false_type {};
template <class O, class M>
struct IsFlatten<FlattenField<O, M>> : std::true_type {};

enum class DescKind { kRecord, kEnum, kTagged, kUntagged };

template <class T, class... Fs>
struct RecordDesc {
  static constexpr DescKind kKind = DescKind::kRecord;
  static constexpr size_t kFieldCount = sizeof...(Fs);
  static constexpr size_t kFlattenCount = (size_t{IsFlatten<Fs>::value} + ... + 0);
  static_assert(kFieldCount <= 64, "a record has at most 64 fields");
  static_assert(kFlattenCount <= 1, "a record flattens at most one inner record");
  const char* name;
  RecordFlags flags;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(const char* name, RecordFlags flags, Fs... fields) {
  return {name, flags, {fields...}};
}
template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(const char* name, Fs... fields) {
  return {name, RecordFlags::kNone, {fields...}};
}

// One name of an enumeration: the value, its JSON text, and (when the derived one is wrong)
// its debug name. The derived debug name capitalises each word of the JSON text and drops the
// separators: "p2p" -> P2p, "server-reflexive" -> ServerReflexive.
template <class E>
struct EnumName {
  E value;
  const char* name;
  const char* debug = nullptr;
};

template <class E, size_t N>
struct EnumDesc {
  static constexpr DescKind kKind = DescKind::kEnum;
  static constexpr size_t kCount = N;
  const char* name;
  std::array<EnumName<E>, N> values;
  std::array<const char*, N> names;
  // Read from a JSON string only: the one-member object naming the variant is refused.
  bool names_only = false;
};

template <class E, size_t N>
constexpr EnumDesc<E, N> enumeration(const char* name, const EnumName<E> (&values)[N]) {
  EnumDesc<E, N> d{name, {}, {}};
  for (size_t i = 0; i < N; ++i) {
    d.values[i] = values[i];
    d.names[i] = values[i].name;
  }
  return d;
}
template <class E, size_t N>
constexpr EnumDesc<E, N> enumeration_names_only(const char* name, const EnumName<E> (&values)[N]) {
  EnumDesc<E, N> d = enumeration(name, values);
  d.names_only = true;
  return d;
}

// One variant of a union: the record (or, for untagged unions, any type) it holds, its tag
// value, and its name in debug forms and error texts (derived from the tag when null).
// A newtype variant shows as `Name(Inner { .. })` in debug forms and its errors name the inner
// record; a struct variant shows as `Name { .. }` and its errors name "struct variant U::Name".
template <class Alt>
struct Case {
  using type = Alt;
  const char* tag;
  const char* name = nullptr;
  bool newtype = false;
  constexpr Case as_newtype() const {
    Case c = *this;
    c.newtype = true;
    return c;
  }
};

template <class Alt>
constexpr Case<Alt> variant_case(const char* tag, const char* name = nullptr) {
  return Case<Alt>{tag, name, false};
}
template <class Alt>
constexpr Case<Alt> untagged_case(const char* name) {
  return Case<Alt>{name, name, true};
}
// An untagged variant that is a record shown as `Name { .. }` (no wrapper) in debug forms.
template <class Alt>
constexpr Case<Alt> untagged_struct_case(const char* name) {
  return Case<Alt>{name, name, false};
}

template <class U, class... Alts>
struct TaggedDesc {
  static constexpr DescKind kKind = DescKind::kTagged;
  static constexpr size_t kCount = sizeof...(Alts);
  const char* name;
  const char* tag_key;
  std::tuple<Case<Alts>...> cases;
  std::array<const char*, sizeof...(Alts)> tags;
};

template <class U, class... Alts>
constexpr TaggedDesc<U, Alts...> tagged_union(const char* name, const char* tag_key,
                                              Case<Alts>... cases) {
  return {name, tag_key, {cases...}, {cases.tag...}};
}

template <class U, class... Alts>
struct UntaggedDesc {
  static constexpr DescKind kKind = DescKind::kUntagged;
  static constexpr size_t kCount = sizeof...(Alts);
  const char* name;
  std::tuple<Case<Alts>...> cases;
};

template <class U, class... Alts>
constexpr UntaggedDesc<U, Alts...> untagged_union(const char* name, Case<Alts>... cases) {
  return {name, {cases...}};
}

// The description of T, found by argument-dependent lookup of codec_describe in T's namespace.
template <class T>
concept Described = requires {
  codec_describe(std::type_identity<T>{});
};

template <class T>
inline constexpr auto kDescription = codec_describe(std::type_identity<T>{});

}  // namespace tarnbeck::codec

// ---- declaration macros (use in the namespace of the described type) ----

// EP_RECORD(Type, [flags,] fields...): a record named as the type in error texts and debug
// forms. EP_RECORD_NAMED gives another name.
#define EP_RECORD(Type, ...) EP_RECORD_NAMED(Type, #Type __VA_OPT__(, ) __VA_ARGS__)
#define EP_RECORD_NAMED(Type, Name, ...)                                     \
  [[maybe_unused]] constexpr auto codec_describe(std::type_identity<Type>) { \
    using Self [[maybe_unused]] = Type;                                      \
    return ::tarnbeck::codec::record<Type>(Name __VA_OPT__(, ) __VA_ARGS__); \
  }
// A field: the member of the record and its JSON key. Chain modifiers: EP_FIELD(x,
// "x").defaulted().
#define EP_FIELD(member, key) ::tarnbeck::codec::field(&Self::member, key, #member)
// A member whose record's keys stand flattened beside the enclosing record's own keys.
#define EP_FLATTEN(member) ::tarnbeck::codec::flatten(&Self::member, #member)

// EP_ENUM(Type, {kA, "a"}, {kB, "b", "DebugB"}, ...): names in declaration order.
#define EP_ENUM(Type, ...)                                                   \
  [[maybe_unused]] constexpr auto codec_describe(std::type_identity<Type>) { \
    using enum Type;                                                         \
    return ::tarnbeck::codec::enumeration<Type>(#Type, {__VA_ARGS__});       \
  }

// EP_ENUM_NAMES_ONLY(Type, ...): as EP_ENUM, read from a JSON string only.
#define EP_ENUM_NAMES_ONLY(Type, ...)                                             \
  [[maybe_unused]] constexpr auto codec_describe(std::type_identity<Type>) {      \
    using enum Type;                                                              \
    return ::tarnbeck::codec::enumeration_names_only<Type>(#Type, {__VA_ARGS__}); \
  }

// EP_TAGGED_UNION(Type, "tagkey", EP_CASE(Alt, "tag"[, "DebugName"]), ...): Type derives from
// std::variant<Alt...>; the JSON object holds the tag key beside the variant's own keys.
#define EP_TAGGED_UNION(Type, tag_key, ...)                                    \
  [[maybe_unused]] constexpr auto codec_describe(std::type_identity<Type>) {   \
    return ::tarnbeck::codec::tagged_union<Type>(#Type, tag_key, __VA_ARGS__); \
  }
#define EP_CASE(Alt, ...) ::tarnbeck::codec::variant_case<Alt>(__VA_ARGS__)

// EP_UNTAGGED_UNION(Type, EP_UNTAGGED_CASE(Alt, "DebugName"), ...): variants tried in order.
#define EP_UNTAGGED_UNION(Type, ...)                                         \
  [[maybe_unused]] constexpr auto codec_describe(std::type_identity<Type>) { \
    return ::tarnbeck::codec::untagged_union<Type>(#Type, __VA_ARGS__);      \
  }
#define EP_UNTAGGED_CASE(Alt, name) ::tarnbeck::codec::untagged_case<Alt>(name)
// A struct variant of an untagged union: debug form `Name { field: value }` (`Name` alone
// without fields).
#define EP_UNTAGGED_STRUCT_CASE(Alt, name) ::tarnbeck::codec::untagged_struct_case<Alt>(name)
