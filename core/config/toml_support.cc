#include "core/config/toml_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/codec/json_text.h"
#include "core/config/env.h"
#include "core/config/toml_text.h"

namespace tarnbeck::config {

std::string toml_quote(std::string_view s) {
  std::string out;
  codec::append_json_string(out, s, codec::QuotedForm::kTomlBasic);
  return out;
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : toml_quote(key);
}

std::string toml_string_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + toml_quote(items[0]) + "]";
  std::string out = "[\n";
  for (const auto& s : items) out += "    " + toml_quote(s) + ",\n";
  out += "]";
  return out;
}

bool toml_has_nonblank_string(std::string_view text, std::string_view key) {
  auto parsed = toml::parse(text, std::string_view{});
  if (!parsed) return false;
  const toml::node* n = parsed.table().get(key);
  if (n == nullptr || !n->is_string()) return false;
  return !trim_white_space(n->as_string()->get()).empty();
}

namespace tomlx {
namespace {

// The text of line |line| (1-based) of |doc|, without its line end.
std::string_view line_of(std::string_view doc, size_t line) {
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = doc.find('\n', start);
  std::string_view out =
      doc.substr(start, end == std::string_view::npos ? doc.size() - start : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

std::string positioned(std::string_view doc, const toml::source_region& where,
                       std::string_view message) {
  size_t line = where.begin.line;
  size_t col = where.begin.column;
  if (line == 0) return std::string(message);
  std::string num = std::to_string(line);
  std::string pad(num.size(), ' ');
  std::string_view text = line_of(doc, line);
  size_t carets = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    carets = where.end.column - where.begin.column;
  }
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, col);
  out += fmt::format("{} |\n{} | {}\n{} | {}{}\n", pad, num, text, pad,
                     std::string(col > 0 ? col - 1 : 0, ' '), std::string(carets, '^'));
  out += message;
  out += '\n';
  return out;
}

}  // namespace

Result<toml::table> parse(std::string_view text) {
  auto parsed = toml::parse(text, std::string_view{});
  if (!parsed) {
    const auto& err = parsed.error();
    return Error(Errc::kCorrupt, positioned(text, err.source(), err.description()));
  }
  return std::move(parsed).table();
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      std::string s = fmt::format("{}", d);
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables and bare date-times
  }
}

Error Reader::error_at(const toml::source_region& where, std::string_view message) const {
  return Error(Errc::kCorrupt, positioned(doc_, where, message));
}

Error Reader::error_at(const toml::node& node, std::string_view message) const {
  return error_at(node.source(), message);
}

Error Reader::invalid_type(const toml::node& node, std::string_view want) const {
  return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), want));
}

Result<std::string> Reader::string(const toml::node& node) const {
  if (!node.is_string()) return invalid_type(node, "a string");
  return std::string(node.as_string()->get());
}

Result<bool> Reader::boolean(const toml::node& node) const {
  if (!node.is_boolean()) return invalid_type(node, "a boolean");
  return node.as_boolean()->get();
}

Result<std::uint64_t> Reader::unsigned_int(const toml::node& node, std::uint64_t max,
                                           std::string_view want) const {
  if (!node.is_integer()) return invalid_type(node, want);
  std::int64_t v = node.as_integer()->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return error_at(node, fmt::format("invalid value: {}, expected {}", describe(node), want));
  }
  return static_cast<std::uint64_t>(v);
}

Result<std::vector<std::string>> Reader::string_array(const toml::node& node) const {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const auto& el : *node.as_array()) {
    EP_ASSIGN_OR_RETURN(auto s, string(el));
    out.push_back(std::move(s));
  }
  return out;
}

Result<UtcTime> Reader::utc_time(const toml::node& node) const {
  if (!node.is_string()) return invalid_type(node, "a string");
  auto t = parse_rfc3339(node.as_string()->get());
  if (!t) {
    return error_at(node, fmt::format("input contains invalid characters: {}",
                                      toml_quote(node.as_string()->get())));
  }
  return *t;
}

std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : table) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

Error invalid_length(const Reader& r, const toml::node& node, size_t got,
                     std::string_view struct_name, size_t want) {
  return r.error_at(node, fmt::format("invalid length {}, expected struct {} with {} elements", got,
                                      struct_name, want));
}

Result<std::vector<const toml::node*>> record_fields(const Reader& r, const toml::node& node,
                                                     std::string_view struct_name,
                                                     const std::vector<std::string_view>& fields) {
  std::vector<const toml::node*> out(fields.size(), nullptr);
  if (const toml::table* t = node.as_table()) {
    for (auto [k, v] : in_document_order(*t)) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (k->str() == fields[i]) out[i] = v;
      }
    }
    return out;
  }
  if (const toml::array* a = node.as_array()) {
    if (a->size() > fields.size()) {
      return r.error_at(node, fmt::format("invalid length {}, expected struct {} with {} elements",
                                          a->size(), struct_name, fields.size()));
    }
    for (size_t i = 0; i < a->size(); ++i) out[i] = a->get(i);
    return out;
  }
  return r.invalid_type(node, fmt::format("struct {}", struct_name));
}

}  // namespace tomlx
}  // namespace tarnbeck::config
