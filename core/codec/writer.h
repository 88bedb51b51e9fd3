// OVERVIEW: JsonWriter and DebugWriter, the two text sinks that record writers drive.
//
// JsonWriter writes JSON in the compact form (no whitespace at all) or the pretty form (two
// spaces per level, "key": value, one member or element per line, "{}" and "[]" for empty
// ones). Floats use append_f64; non-finite floats are written as null.
//
// DebugWriter writes the debug text form: `Name { a: 1, b: Some("x") }`, `Name` for a record
// without fields, `[1, 2]`, `{"k": v}`, `Tag(inner)`; in the alternate (pretty) form every field,
// element and tuple item stands on its own line, four spaces per level, each followed by ",".
//
// Both append to a caller's string and never fail. One writer per thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::codec {

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);
  void any(const nlohmann::json& v);  // keys of objects in the tree's order (ascending)

  void begin_object() { begin('{'); }
  void key(std::string_view k);  // then the value
  void end_object() { end('}'); }
  void begin_array() { begin('['); }
  void element();  // then the value
  void end_array() { end(']'); }

  std::string& out() { return out_; }

 private:
  void begin(char c);
  void end(char c);
  void separate();

  std::string& out_;
  bool pretty_;
  std::vector<char> has_items_;  // per open level: has a member or element been written
};

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void raw(std::string_view s) { out_ += s; }
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void any(const nlohmann::json&
               v);  // Null, Bool(true), Number(1), String("x"), Array [..], Object {..}

  // `Name { field: value, ... }`; a record with no field is `Name`.
  void begin_struct(std::string_view name);
  void field(std::string_view name);  // then the value
  void end_struct();
  // `Name(item, ...)`.
  void begin_tuple(std::string_view name);
  void item();  // then the value
  void end_tuple();
  // `[a, b]`.
  void begin_list();
  void end_list();
  // `{k: v, ...}`: item() before each key, map_value() between key and value.
  void begin_map();
  void map_value() { out_ += ": "; }
  void end_map();

 private:
  enum Kind : std::uint8_t { kStruct, kTuple, kList, kMap };
  struct Level {
    Kind kind;
    std::uint32_t count;
  };
  void next_item(std::string_view opener);
  void close(std::string_view compact_closer, char closer);
  void indent(size_t level);

  std::string& out_;
  bool pretty_;
  std::vector<Level> levels_;
};

}  // namespace tarnbeck::codec
