/*
 * Turns a sequence of calls (open a level, announce an item, write its value, close the level)
 * into JSON or debug text. Each writer keeps a stack with one entry per open level, and that entry
 * decides whether the next item needs a separator and whether the closer needs its own line. The
 * stack's size gives the indentation. Calls must therefore nest: items and closers look at the top
 * entry without checking that there is one. The two any() methods walk a JSON tree by driving
 * these same calls recursively.
 */
#include "core/codec/writer.h"

#include <cmath>

#include "core/codec/json_text.h"

namespace tarnbeck::codec {

void JsonWriter::u64(std::uint64_t v) { append_u64(out_, v); }
void JsonWriter::i64(std::int64_t v) { append_i64(out_, v); }
void JsonWriter::f64(double v) {
  // JSON has no spelling for infinity or NaN, and append_f64 would write infinity as inf, which no
  // JSON reader accepts.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_f64(out_, v);
}
void JsonWriter::string(std::string_view v) { append_json_string(out_, v); }

void JsonWriter::begin(char c) {
  out_ += c;
  // The new level starts without items, so its first member gets no comma.
  has_items_.push_back(0);
}

// Runs before every member or element. The comma goes in front of an item rather than behind it,
// so the writer needs no notice of which item is the last. In the pretty form the open level
// itself counts towards the indentation: a member of an object inside a top-level array stands at
// 2 * 2 = 4 spaces.
void JsonWriter::separate() {
  char& has = has_items_.back();
  if (has) out_ += ',';
  has = 1;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
}

void JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void JsonWriter::element() { separate(); }

void JsonWriter::end(char c) {
  bool had = has_items_.back();
  // Popping before the indentation is computed puts the closer in the column of the line that
  // opened the level. A level without items skips the line break, which gives {} and [].
  has_items_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += c;
}

void JsonWriter::any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      return;
    // Unsigned and signed integers take separate paths so that both ends of the range survive:
    // 18446744073709551615 does not fit int64, and negative numbers do not fit uint64.
    case nlohmann::json::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      i64(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      f64(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) {
        element();
        any(e);
      }
      end_array();
      return;
    case nlohmann::json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        any(e);
      }
      end_object();
      return;
    // Besides null itself, this takes the library's binary and discarded values, which have no
    // JSON text.
    default:
      null();
  }
}

void DebugWriter::string(std::string_view s) { append_debug_string(out_, s); }
void DebugWriter::u64(std::uint64_t v) { append_u64(out_, v); }
void DebugWriter::i64(std::int64_t v) { append_i64(out_, v); }
void DebugWriter::f64(double v) { append_f64_debug(out_, v); }

void DebugWriter::indent(size_t level) { out_.append(4 * level, ' '); }

// The opener is written with the first item, not when the level begins. That is how a record
// without fields ends up as its bare name.
void DebugWriter::next_item(std::string_view opener) {
  Level& l = levels_.back();
  if (l.count == 0) {
    out_ += opener;
    if (pretty_) out_ += '\n';
  } else {
    out_ += pretty_ ? ",\n" : ", ";
  }
  ++l.count;
  if (pretty_) indent(levels_.size());
}

void DebugWriter::close(std::string_view compact_closer, char closer) {
  Level l = levels_.back();
  levels_.pop_back();
  // Nothing was opened for an empty level, so nothing is closed. The level has still been popped,
  // which keeps the stack in step.
  if (l.count == 0) return;
  if (pretty_) {
    out_ += ",\n";
    indent(levels_.size());
    out_ += closer;
  } else {
    out_ += compact_closer;
  }
}

void DebugWriter::begin_struct(std::string_view name) {
  out_ += name;
  levels_.push_back({kStruct, 0});
}

void DebugWriter::field(std::string_view name) {
  // The pretty opener has no trailing space because next_item puts a line break right after it.
  next_item(pretty_ ? " {" : " { ");
  out_ += name;
  out_ += ": ";
}

void DebugWriter::end_struct() { close(" }", '}'); }

void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  levels_.push_back({kTuple, 0});
}

void DebugWriter::item() {
  switch (levels_.back().kind) {
    case kTuple:
      next_item("(");
      break;
    case kList:
      next_item("[");
      break;
    case kMap:
      next_item("{");
      break;
    case kStruct:
      next_item(pretty_ ? " {" : " { ");
      break;
  }
}

void DebugWriter::end_tuple() { close(")", ')'); }

void DebugWriter::begin_list() { levels_.push_back({kList, 0}); }

void DebugWriter::end_list() {
  // An empty list must still show its brackets, and close() writes nothing for a level without
  // items. The count has to be read before close() pops the level.
  if (levels_.back().count == 0) out_ += "[]";
  close("]", ']');
}

void DebugWriter::begin_map() { levels_.push_back({kMap, 0}); }

void DebugWriter::end_map() {
  if (levels_.back().count == 0) out_ += "{}";
  close("}", '}');
}

// Names the JSON type around each value: {"a":[1]} becomes Object {"a": Array [Number(1)]} in the
// compact form.
void DebugWriter::any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      raw("Null");
      return;
    case nlohmann::json::value_t::boolean:
      begin_tuple("Bool");
      item();
      boolean(v.get<bool>());
      end_tuple();
      return;
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_float:
      begin_tuple("Number");
      item();
      // The unsigned test must come first, because is_number_integer() is also true for unsigned
      // values. Read as int64, a value above 9223372036854775807 would not keep its number.
      if (v.is_number_unsigned()) {
        u64(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        i64(v.get<std::int64_t>());
      } else {
        f64(v.get<double>());
      }
      end_tuple();
      return;
    case nlohmann::json::value_t::string:
      begin_tuple("String");
      item();
      string(v.get_ref<const std::string&>());
      end_tuple();
      return;
    case nlohmann::json::value_t::array:
      raw("Array ");
      begin_list();
      for (const auto& e : v) {
        item();
        any(e);
      }
      end_list();
      return;
    case nlohmann::json::value_t::object:
      raw("Object ");
      begin_map();
      for (const auto& [k, e] : v.items()) {
        item();
        string(k);
        map_value();
        any(e);
      }
      end_map();
      return;
    default:
      raw("Null");
  }
}

}  // namespace tarnbeck::codec
