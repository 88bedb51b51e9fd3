// The codecs of described records, enumerations and unions: how each kind is read, written and
// given its debug form. Internal to the codec: included by core/codec/codec.h only, after the
// declarations of read_value, write_value and debug_value that these templates call.
#pragma once

#ifndef TARNBECK_CODEC_H_INSIDE
#error "include core/codec/codec.h, not core/codec/kind_codecs.h"
#endif

namespace tarnbeck::codec {

namespace detail {

// ---------------------------------------------------------------- records

// Which fields an object has filled so far (bit I: field I), the flattened record's set, and
// the members collected for a flattened union ("k":v,"k":v as they came).
struct RecordState {
  std::uint64_t filled = 0;
  std::uint64_t inner_filled = 0;
  std::string collected;
};

template <class U>
struct UntaggedCodec;

template <class F>
constexpr bool is_union_flatten() {
  if constexpr (IsFlatten<F>::value) {
    return kind_of<typename F::member_type>() == DescKind::kUntagged;
  } else {
    return false;
  }
}

template <class T>
struct RecordCodec {
  static constexpr const auto& desc = kDescription<T>;
  using Desc = std::remove_cvref_t<decltype(desc)>;
  static constexpr size_t N = Desc::kFieldCount;
  static constexpr bool kHasFlatten = Desc::kFlattenCount > 0;
  static constexpr bool kFlattensUnion = []<size_t... I>(std::index_sequence<I...>) {
    return (is_union_flatten<std::remove_cvref_t<decltype(std::get<I>(desc.fields))>>() || ... ||
            false);
  }
  (std::make_index_sequence<N>{});

  using State = RecordState;

  // Reads the record at the cursor in the object or array form.
  static bool read(Reader& r, T& obj, const RecordName& name) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      if (!read_object_body(r, obj, name, {})) return false;
      r.leave();
      return true;
    }
    if constexpr (!kHasFlatten && !has_flag(desc.flags, RecordFlags::kObjectOnly)) {
      if (c == '[') {
        if (!r.enter()) return false;
        if (!read_array_fields(r, obj, name, true)) return false;
        r.leave();
        return true;
      }
    }
    if (c == -1) return r.eof_value();
    if constexpr (has_flag(desc.flags, RecordFlags::kCountedTypeError)) {
      return r.invalid_type(name.expected() + " with " + std::to_string(N) +
                            (N == 1 ? " element" : " elements"));
    }
    return r.invalid_type(name.expected());
  }

  static RecordName own_name() { return RecordName{desc.name}; }

  // After '{': members up to and including '}', then the fields left unfilled are settled.
  // Members under |skip_key| are scanned over (a union's tag, already read).
  static bool read_object_body(Reader& r, T& obj, const RecordName& name,
                               std::string_view skip_key) {
    State st;
    bool first = true;
    for (;;) {
      std::string_view key;
      bool done;
      if (!r.next_key(first, key, done)) return false;
      if (done) break;
      // A union's tag was checked when the union found it; other unknown keys are dropped.
      int res = (!skip_key.empty() && key == skip_key) ? 0 : dispatch(r, obj, key, st);
      if (res < 0) return false;
      if (res == 0 && (!r.colon() || !r.skip_value())) return false;
    }
    r.close_object();
    return settle(r, obj, st);
  }

  // Key matching over the own fields and the flattened record's fields: 1 when the key named a
  // field and its value was read, 0 when no field has that key, -1 on error.
  static int dispatch(Reader& r, T& obj, std::string_view key, State& st) {
    int res = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)(((res = dispatch_one<I>(r, obj, key, st)) != 0) || ...);
    }
    (std::make_index_sequence<N>{});
    if constexpr (kFlattensUnion) {
      if (res == 0) return collect(r, key, st);
    }
    return res;
  }

  // A key no own field names goes, with its value as written, to the flattened union.
  static int collect(Reader& r, std::string_view key, State& st) {
    if (!st.collected.empty()) st.collected += ',';
    append_json_string(st.collected, key);
    st.collected += ':';
    if (!r.colon()) return -1;
    r.peek_ws();
    const char* start = r.position();
    if (!r.skip_value(r.depth_left())) return -1;
    st.collected.append(start, r.position());
    return 1;
  }

  template <size_t I>
  static int dispatch_one(Reader& r, T& obj, std::string_view key, State& st) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (IsFlatten<F>::value) {
      using Inner = typename F::member_type;
      if constexpr (kind_of<Inner>() == DescKind::kUntagged) {
        return 0;  // collected once no own field has taken the key
      } else {
        static_assert(!RecordCodec<Inner>::kHasFlatten, "flattened records do not nest");
        State inner_state{st.inner_filled, 0, {}};
        int res = RecordCodec<Inner>::dispatch_held_back(r, obj.*(f.member), key, inner_state);
        st.inner_filled = inner_state.filled;
        return res;
      }
    } else {
      if (key != f.key && (f.alias_.empty() || key != f.alias_)) return 0;
      constexpr std::uint64_t bit = std::uint64_t{1} << I;
      if (st.filled & bit) {
        r.duplicate_field(f.key);
        return -1;
      }
      st.filled |= bit;
      if (!r.colon()) return -1;
      if (read_value(r, obj.*(f.member))) return 1;
      r.failed_inside_key(f.key);
      return -1;
    }
  }

  // Members handed on from a record that flattens this one.
  static int dispatch_held_back(Reader& r, T& obj, std::string_view key, State& st) {
    HeldBack hb(r);
    return dispatch(r, obj, key, st);
  }

  static bool settle(Reader& r, T& obj, const State& st) {
    bool ok = true;
    [&]<size_t... I>(std::index_sequence<I...>) { (void)((ok = settle_one<I>(r, obj, st)) && ...); }
    (std::make_index_sequence<N>{});
    return ok;
  }

  template <size_t I>
  static bool settle_one(Reader& r, T& obj, const State& st) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (IsFlatten<F>::value) {
      using Inner = typename F::member_type;
      if constexpr (kind_of<Inner>() == DescKind::kUntagged) {
        // The collected members are read as one object, nested as deep as the record itself.
        std::string text;
        text.reserve(st.collected.size() + 2);
        text += '{';
        text += st.collected;
        text += '}';
        Reader sub(text);
        sub.set_depth_left(r.depth_left() + 1);
        if (read_value(sub, obj.*(f.member)) && sub.finish()) return true;
        return r.fail(sub.message());
      } else {
        return RecordCodec<Inner>::settle(r, obj.*(f.member), State{st.inner_filled, 0, {}});
      }
    } else {
      if (st.filled & (std::uint64_t{1} << I)) return true;
      if (f.defaulted_) return true;
      if constexpr (IsOptional<typename F::member_type>::value) {
        (obj.*(f.member)).reset();
        return true;
      } else {
        return r.missing_field(f.key);
      }
    }
  }

  // After '[' (and, for a tagged union, after its tag): the fields in declaration order, then
  // the end of the array.
  static bool read_array_fields(Reader& r, T& obj, const RecordName& name, bool first) {
    static_assert(!kHasFlatten, "a record with a flattened member has no array form");
    bool ok = true;
    size_t read_count = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((ok = array_one<I>(r, obj, name, first, read_count)) && ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
    if (r.held_back()) return r.end_fixed_array_held_back(read_count, first);
    return r.end_fixed_array();
  }

  template <size_t I>
  static bool array_one(Reader& r, T& obj, const RecordName& name, bool& first,
                        size_t& read_count) {
    const auto& f = std::get<I>(desc.fields);
    bool has;
    if (!r.next_element(first, has)) return false;
    if (!has) {
      if (f.defaulted_) return true;
      return invalid_length(r, I, name, N);
    }
    ++read_count;
    return read_value(r, obj.*(f.member));
  }

  // ---- writing ----
  static constexpr auto sorted_order() {
    std::array<std::pair<std::string_view, size_t>, N> keys{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((keys[I] = {key_of<I>(), I}), ...); }
    (std::make_index_sequence<N>{});
    std::sort(keys.begin(), keys.end());
    std::array<size_t, N> order{};
    for (size_t i = 0; i < N; ++i) order[i] = keys[i].second;
    return order;
  }

  template <size_t I>
  static constexpr std::string_view key_of() {
    const auto& f = std::get<I>(desc.fields);
    if constexpr (IsFlatten<std::remove_cvref_t<decltype(f)>>::value) {
      return {};
    } else {
      return f.key;
    }
  }

  static void write(JsonWriter& w, const T& obj) {
    w.begin_object();
    write_fields(w, obj);
    w.end_object();
  }

  static void write_fields(JsonWriter& w, const T& obj) {
    if constexpr (has_flag(desc.flags, RecordFlags::kSortedKeys)) {
      static_assert(!kHasFlatten, "sorted keys with a flattened member are not supported");
      static constexpr auto order = sorted_order();
      for (size_t i : order) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((i == I ? (write_one<I>(w, obj), 0) : 0), ...);
        }
        (std::make_index_sequence<N>{});
      }
    } else {
      [&]<size_t... I>(std::index_sequence<I...>) { (write_one<I>(w, obj), ...); }
      (std::make_index_sequence<N>{});
    }
  }

  template <size_t I>
  static void write_one(JsonWriter& w, const T& obj) {
    const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    using M = typename F::member_type;
    const M& v = obj.*(f.member);
    if constexpr (IsFlatten<F>::value) {
      if constexpr (kind_of<M>() == DescKind::kUntagged) {
        UntaggedCodec<M>::write_fields(w, v);
      } else {
        RecordCodec<M>::write_fields(w, v);
      }
    } else {
      if constexpr (IsOptional<M>::value) {
        if (!v.has_value() && (f.skip_none_ || has_flag(desc.flags, RecordFlags::kSkipNone))) {
          return;
        }
      }
      if constexpr (requires { v.empty(); }) {
        if (f.skip_empty_ && v.empty()) return;
      }
      if (f.skip_when_ != nullptr && f.skip_when_(v)) return;
      w.key(f.key);
      write_value(w, v);
    }
  }

  // ---- debug form ----
  static void debug(DebugWriter& d, const T& obj, std::string_view name) {
    d.begin_struct(name);
    [&]<size_t... I>(std::index_sequence<I...>) { (debug_one<I>(d, obj), ...); }
    (std::make_index_sequence<N>{});
    d.end_struct();
  }

  template <size_t I>
  static void debug_one(DebugWriter& d, const T& obj) {
    const auto& f = std::get<I>(desc.fields);
    d.field(f.debug_name);
    if constexpr (!IsFlatten<std::remove_cvref_t<decltype(f)>>::value) {
      if (f.debug_with_ != nullptr) {
        f.debug_with_(d, obj.*(f.member));
        return;
      }
    }
    debug_value(d, obj.*(f.member));
  }
};

// ---------------------------------------------------------------- enumerations

template <class E>
struct EnumCodec {
  static constexpr const auto& desc = kDescription<E>;
  static constexpr size_t N = std::remove_cvref_t<decltype(desc)>::kCount;

  static bool lookup(Reader& r, std::string_view s, E& out) {
    for (size_t i = 0; i < N; ++i) {
      if (s == desc.values[i].name) {
        out = desc.values[i].value;
        return true;
      }
    }
    return r.unknown_variant(s, desc.names.data(), N);
  }

  static bool read(Reader& r, E& out) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string_view s;
      return r.read_string_view(s) && lookup(r, s, out);
    }
    if constexpr (desc.names_only) {
      if (c == '{') return r.invalid_type("string");
    }
    if (c == '{') {
      if (r.held_back()) {
        // Held back, the object must have exactly one member.
        const char* start = r.position();
        if (!r.enter()) return false;
        size_t members = 0;
        bool first = true;
        for (;;) {
          std::string_view key;
          bool done;
          if (!r.next_key(first, key, done)) return false;
          if (done) break;
          if (!r.colon() || !r.skip_value()) return false;
          ++members;
        }
        r.close_object();
        r.leave();
        if (members != 1) return r.invalid_value("map", "map with a single key");
        r.rewind(start);
      }
      if (!r.enter()) return false;
      int k = r.peek_ws();
      if (k == -1) return r.eof_value();
      if (k == '}') return r.invalid_type("variant identifier");
      if (k != '"') return r.fail("key must be a string");
      std::string_view s;
      if (!r.read_string_view(s) || !lookup(r, s, out) || !r.colon()) return false;
      int v = r.peek_ws();
      if (v == 'n') {
        if (!r.read_literal("null")) return false;
      } else if (v == -1) {
        return r.eof_value();
      } else {
        return r.invalid_type("unit");
      }
      int e = r.peek_ws();
      if (e == -1) return r.fail("EOF while parsing an object");
      if (e != '}') return r.fail("expected value");
      r.bump();
      r.leave();
      return true;
    }
    if (c == -1) return r.eof_value();
    if (r.held_back()) return r.invalid_type("string or map");
    return r.fail("expected value");
  }

  static const EnumName<E>* find(E v) {
    for (size_t i = 0; i < N; ++i) {
      if (desc.values[i].value == v) return &desc.values[i];
    }
    return nullptr;
  }

  static void write(JsonWriter& w, E v) {
    const EnumName<E>* n = find(v);
    w.string(n ? n->name : "");
  }

  static void debug(DebugWriter& d, E v) {
    const EnumName<E>* n = find(v);
    if (n == nullptr) {
      d.raw("?");
    } else if (n->debug != nullptr) {
      d.raw(n->debug);
    } else {
      std::string s;
      append_derived_name(s, n->name);
      d.raw(s);
    }
  }
};

// ---------------------------------------------------------------- unions

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}

template <class U>
struct TaggedCodec {
  static constexpr const auto& desc = kDescription<U>;
  static constexpr size_t N = std::remove_cvref_t<decltype(desc)>::kCount;

  static bool read_tag(Reader& r, size_t& index) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    if (c != '"') return r.invalid_type("variant identifier");
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    for (size_t i = 0; i < N; ++i) {
      if (s == desc.tags[i]) {
        index = i;
        return true;
      }
    }
    return r.unknown_variant(s, desc.tags.data(), N);
  }

  template <size_t I>
  static RecordName variant_name() {
    const auto& c = std::get<I>(desc.cases);
    using Alt = typename std::remove_cvref_t<decltype(c)>::type;
    if (c.newtype) return RecordName{kDescription<Alt>.name};
    return RecordName{desc.name, c.name, c.tag, true};
  }

  static bool read(Reader& r, U& out) {
    int c = r.peek_ws();
    if (c == '{') {
      // First pass: find the tag; the other members are scanned over.
      const char* start = r.position();
      if (!r.enter()) return false;
      bool found = false;
      size_t index = 0;
      bool first = true;
      for (;;) {
        std::string_view key;
        bool done;
        if (!r.next_key(first, key, done)) return false;
        if (done) break;
        if (key == desc.tag_key) {
          if (found) return r.duplicate_field(desc.tag_key);
          if (!r.colon() || !read_tag(r, index)) return false;
          found = true;
        } else if (!r.colon() || !r.skip_value(r.depth_left())) {
          // The members are held back until the tag is known, so their nesting counts.
          return false;
        }
      }
      r.close_object();
      r.leave();
      if (!found) return r.missing_field(desc.tag_key);
      // Second pass: the same members read as the variant's record.
      r.rewind(start);
      HeldBack hb(r);
      bool ok = false;
      visit_index(index, [&]<size_t I>() {
        using Alt = typename std::remove_cvref_t<decltype(std::get<I>(desc.cases))>::type;
        auto& alt = as_variant(out).template emplace<Alt>();
        ok = r.enter() &&
             RecordCodec<Alt>::read_object_body(r, alt, variant_name<I>(), desc.tag_key);
        if (ok) r.leave();
      });
      return ok;
    }
    if (c == '[') {
      if (!r.enter()) return false;
      bool first = true;
      bool has;
      if (!r.next_element(first, has)) return false;
      if (!has) return r.missing_field(desc.tag_key);
      size_t index = 0;
      if (!read_tag(r, index)) return false;
      HeldBack hb(r);
      bool ok = false;
      visit_index(index, [&]<size_t I>() {
        using Alt = typename std::remove_cvref_t<decltype(std::get<I>(desc.cases))>::type;
        auto& alt = as_variant(out).template emplace<Alt>();
        if constexpr (RecordCodec<Alt>::kHasFlatten) {
          // A variant with flattened members has no array form.
          ok = r.invalid_type_found("sequence", variant_name<I>().expected());
        } else {
          ok = RecordCodec<Alt>::read_array_fields(r, alt, variant_name<I>(), false);
        }
      });
      if (ok) r.leave();
      return ok;
    }
    if (c == -1) return r.eof_value();
    std::string expected = "internally tagged enum ";
    expected += desc.name;
    return r.invalid_type(expected);
  }

  template <class F>
  static void visit_index(size_t index, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (f.template operator()<I>(), 0) : 0), ...);
    }
    (std::make_index_sequence<N>{});
  }

  template <class F>
  static void visit_value(const U& v, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) { ((visit_if<I>(v, f)), ...); }
    (std::make_index_sequence<N>{});
  }

  template <size_t I, class F>
  static void visit_if(const U& v, F& f) {
    using Alt = typename std::remove_cvref_t<decltype(std::get<I>(desc.cases))>::type;
    if (const Alt* alt = std::get_if<Alt>(&as_variant(v))) f(std::get<I>(desc.cases), *alt);
  }

  static void write(JsonWriter& w, const U& v) {
    visit_value(v, [&](const auto& c, const auto& alt) {
      using Alt = std::remove_cvref_t<decltype(alt)>;
      w.begin_object();
      w.key(desc.tag_key);
      w.string(c.tag);
      RecordCodec<Alt>::write_fields(w, alt);
      w.end_object();
    });
  }

  static void debug(DebugWriter& d, const U& v) {
    visit_value(v, [&](const auto& c, const auto& alt) {
      using Alt = std::remove_cvref_t<decltype(alt)>;
      std::string name = derived_name(c.name, c.tag);
      if (c.newtype) {
        d.begin_tuple(name);
        d.item();
        debug_value(d, alt);
        d.end_tuple();
      } else {
        RecordCodec<Alt>::debug(d, alt, name);
      }
    });
  }
};

template <class U>
struct UntaggedCodec {
  static constexpr const auto& desc = kDescription<U>;
  static constexpr size_t N = std::remove_cvref_t<decltype(desc)>::kCount;

  static bool read(Reader& r, U& out) {
    int c = r.peek_ws();
    if (c == -1) return r.eof_value();
    const char* start = r.position();
    // The value is held back whole: its syntax and nesting are checked first, so that only a
    // well-formed value is offered to the variants.
    if (!r.skip_value(r.depth_left())) return false;
    const char* end = r.position();
    HeldBack hb(r);
    bool matched = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((matched = matched || try_one<I>(r, out, start)), ...);
    }
    (std::make_index_sequence<N>{});
    if (matched) return true;
    r.rewind(end);
    std::string m = "data did not match any variant of untagged enum ";
    m += desc.name;
    return r.fail(std::move(m));
  }

  template <size_t I>
  static bool try_one(Reader& r, U& out, const char* start) {
    using Alt = typename std::remove_cvref_t<decltype(std::get<I>(desc.cases))>::type;
    r.rewind(start);
    const int depth = r.depth_left();
    Alt alt{};
    if (read_value(r, alt)) {
      as_variant(out).template emplace<Alt>(std::move(alt));
      return true;
    }
    r.clear_error();
    while (r.depth_left() < depth) r.leave();
    return false;
  }

  static void write(JsonWriter& w, const U& v) {
    std::visit([&](const auto& alt) { write_value(w, alt); }, as_variant(v));
  }

  // Flattened: the variant's keys at the enclosing record's level.
  // REQUIRES: every variant is a record.
  static void write_fields(JsonWriter& w, const U& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          static_assert(kind_of<Alt>() == DescKind::kRecord,
                        "a flattened union holds records only");
          RecordCodec<Alt>::write_fields(w, alt);
        },
        as_variant(v));
  }

  static void debug(DebugWriter& d, const U& v) {
    [&]<size_t... I>(std::index_sequence<I...>) { ((debug_if<I>(d, v)), ...); }
    (std::make_index_sequence<N>{});
  }

  template <size_t I>
  static void debug_if(DebugWriter& d, const U& v) {
    const auto& c = std::get<I>(desc.cases);
    using Alt = typename std::remove_cvref_t<decltype(c)>::type;
    if (const Alt* alt = std::get_if<Alt>(&as_variant(v))) {
      if constexpr (Described<Alt>) {
        if constexpr (kind_of<Alt>() == DescKind::kRecord) {
          if (!c.newtype) {
            RecordCodec<Alt>::debug(d, *alt, c.name);
            return;
          }
        }
      }
      d.begin_tuple(c.name);
      d.item();
      debug_value(d, *alt);
      d.end_tuple();
    }
  }
};

}  // namespace detail

}  // namespace tarnbeck::codec
