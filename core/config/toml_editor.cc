#include "core/config/toml_editor.h"

#include <algorithm>

#include "core/config/toml_support.h"
#include "core/config/toml_text.h"

namespace tarnbeck::config {

namespace {

struct Edit {
  size_t begin;
  size_t end;
  std::string text;
  int seq;
};

std::string entry_line(std::string_view key, std::string_view value) {
  return toml_key(key) + " = " + std::string(value) + "\n";
}

// The rendered form of a value as our writers would spell it, or "" when it is of a kind the
// writers never produce (so any wanted value differs from it).
std::string rendered(const toml::node& n) {
  if (auto s = n.as_string()) return toml_quote(s->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto a = n.as_array()) {
    std::vector<std::string> items;
    for (const auto& el : *a) {
      if (!el.is_string()) return {};
      items.emplace_back(el.as_string()->get());
    }
    return toml_string_array(items);
  }
  return {};
}

}  // namespace

struct TomlEditor::Impl {
  std::string text;
  toml::table table;
  std::vector<size_t> line_starts;  // offset of each line (index = line - 1)
  std::vector<size_t> header_lines;
  std::vector<Edit> edits;
  int seq = 0;

  void index_lines() {
    line_starts.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && i + 1 < text.size()) line_starts.push_back(i + 1);
    }
  }

  size_t line_count() const { return text.empty() ? 0 : line_starts.size(); }

  size_t line_begin(size_t line) const {
    if (line == 0) return 0;
    if (line > line_starts.size()) return text.size();
    return line_starts[line - 1];
  }
  // Offset just past the line end of |line| (its line feed included).
  size_t line_end(size_t line) const {
    if (line >= line_starts.size()) return text.size();
    return line_starts[line];
  }

  size_t offset(const toml::source_position& p) const {
    size_t off = line_begin(p.line);
    for (size_t col = 1; col < p.column && off < text.size() && text[off] != '\n'; ++col) {
      auto c = static_cast<unsigned char>(text[off]);
      off += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    }
    return std::min(off, text.size());
  }

  bool is_header(const toml::node& n) const {
    if (!n.is_table()) return false;
    size_t off = offset(n.source().begin);
    return off < text.size() && text[off] == '[';
  }
  bool is_header_array(const toml::node& n) const {
    auto a = n.as_array();
    return a && !a->empty() && a->is_array_of_tables() && is_header(*a->get(0));
  }

  // Lines covered by multi-line values, which cannot hold headers.
  void collect_value_spans(const toml::table& t, std::vector<std::pair<size_t, size_t>>& spans) {
    for (auto&& [k, v] : t) {
      if (is_header(v)) {
        collect_value_spans(*v.as_table(), spans);
      } else if (is_header_array(v)) {
        for (auto& el : *v.as_array()) collect_value_spans(*el.as_table(), spans);
      } else if (v.is_table() && !v.as_table()->is_inline()) {
        collect_value_spans(*v.as_table(), spans);  // dotted keys
      } else if (v.source().end.line > v.source().begin.line) {
        spans.emplace_back(v.source().begin.line, v.source().end.line);
      }
    }
  }

  void index_headers() {
    std::vector<std::pair<size_t, size_t>> spans;
    collect_value_spans(table, spans);
    for (size_t line = 1; line <= line_count(); ++line) {
      bool inside = std::any_of(spans.begin(), spans.end(),
                                [&](const auto& s) { return line > s.first && line <= s.second; });
      if (inside) continue;
      size_t off = line_begin(line);
      while (off < text.size() && (text[off] == ' ' || text[off] == '\t')) ++off;
      if (off < text.size() && text[off] == '[') header_lines.push_back(line);
    }
  }

  size_t next_header_after(size_t line) const {
    for (size_t h : header_lines) {
      if (h > line) return h;
    }
    return 0;
  }

  // The last line of a key's value, through dotted and inline sub-tables.
  size_t max_end_line(const toml::node& n) const {
    size_t end = n.source().end.line;
    if (auto t = n.as_table(); t && !is_header(n)) {
      for (auto&& [k, v] : *t) end = std::max(end, max_end_line(v));
    }
    return end;
  }

  // Last line of the direct entries of a header table (its own header line when it has none).
  size_t section_last_line(const toml::table& t) const {
    size_t last = t.source().begin.line;
    for (auto&& [k, v] : t) {
      if (is_header(v) || is_header_array(v)) continue;
      last = std::max(last, max_end_line(v));
    }
    return last;
  }

  void add(size_t begin, size_t end, std::string text_) {
    edits.push_back(Edit{begin, end, std::move(text_), seq++});
  }
  void insert(size_t at, std::string s) { add(at, at, std::move(s)); }
  void remove_lines(size_t first, size_t last) { add(line_begin(first), line_end(last), ""); }

  void remove_entry(const toml::key& k, const toml::node& v) {
    if (auto t = v.as_table(); t && !t->is_inline() && !is_header(v)) {
      for (auto&& [ck, cv] : *t) remove_entry(ck, cv);  // dotted keys: each child line
      return;
    }
    if (is_header(v)) {
      remove_section(*v.as_table());
      return;
    }
    if (is_header_array(v)) {
      for (auto& el : *v.as_array()) remove_section(*el.as_table());
      return;
    }
    remove_lines(k.source().begin.line, max_end_line(v));
  }

  void remove_section(const toml::table& t) {
    size_t first = t.source().begin.line;
    size_t last = section_last_line(t);
    // Take one blank line before the header with it, so removals leave no growing gaps.
    if (first > 1) {
      size_t b = line_begin(first - 1), e = line_end(first - 1);
      std::string_view prev(text.data() + b, e - b);
      if (prev.find_first_not_of(" \t\r\n") == std::string_view::npos) --first;
    }
    remove_lines(first, last);
  }

  // Where new root keys go: after the last plain root entry, else before the first header,
  // else at the end.
  size_t root_insert_point() const {
    size_t last = 0;
    for (auto&& [k, v] : table) {
      if (is_header(v) || is_header_array(v)) continue;
      last = std::max(last, max_end_line(v));
    }
    if (last > 0) return line_end(last);
    if (!header_lines.empty()) return line_begin(header_lines.front());
    return text.size();
  }

  // Sets |key| of |t| (a root or header table) to |value|, inserting at |insert_at|.
  void set_key(const toml::table& t, std::string_view key, const std::optional<std::string>& value,
               size_t insert_at, std::string_view alias = {}) {
    const toml::key* k = nullptr;
    const toml::node* v = nullptr;
    const toml::key* ak = nullptr;
    const toml::node* av = nullptr;
    for (auto&& [kk, vv] : t) {
      if (kk.str() == key) k = &kk, v = &vv;
      if (!alias.empty() && kk.str() == alias) ak = &kk, av = &vv;
    }
    if (!value) {
      if (v) remove_entry(*k, *v);
      if (av) remove_entry(*ak, *av);
      return;
    }
    if (v) {
      if (av) remove_entry(*ak, *av);
      if (v->is_table() || is_header_array(*v)) {
        remove_entry(*k, *v);
        insert(insert_at, entry_line(key, *value));
      } else if (rendered(*v) != *value) {
        add(offset(v->source().begin), offset(v->source().end), *value);
      }
      return;
    }
    if (av && !av->is_table() && !is_header_array(*av)) {
      add(offset(ak->source().begin), offset(ak->source().end), toml_key(key));
      if (rendered(*av) != *value) {
        add(offset(av->source().begin), offset(av->source().end), *value);
      }
      return;
    }
    if (av) remove_entry(*ak, *av);
    insert(insert_at, entry_line(key, *value));
  }

  // Text for a fresh table or element appended at the end.
  std::string end_prefix() const { return (!text.empty() && text.back() != '\n') ? "\n\n" : "\n"; }
};

TomlEditor::TomlEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlEditor::TomlEditor(TomlEditor&&) noexcept = default;
TomlEditor& TomlEditor::operator=(TomlEditor&&) noexcept = default;
TomlEditor::~TomlEditor() = default;

Result<TomlEditor> TomlEditor::open(std::string text) {
  EP_ASSIGN_OR_RETURN(toml::table table, tomlx::parse(text));
  auto impl = std::make_unique<Impl>();
  impl->text = std::move(text);
  impl->table = std::move(table);
  impl->index_lines();
  impl->index_headers();
  return TomlEditor(std::move(impl));
}

void TomlEditor::set_root(const Entry& entry, std::string_view alias) {
  impl_->set_key(impl_->table, entry.key, entry.value, impl_->root_insert_point(), alias);
}

void TomlEditor::set_table(std::string_view name, const std::vector<std::string>& known_keys,
                           const std::optional<std::vector<Entry>>& entries) {
  Impl& m = *impl_;
  const toml::key* k = nullptr;
  const toml::node* v = nullptr;
  for (auto&& [kk, vv] : m.table) {
    if (kk.str() == name) k = &kk, v = &vv;
  }
  if (!entries) {
    if (v) m.remove_entry(*k, *v);
    return;
  }
  if (v && m.is_header(*v)) {
    const toml::table& t = *v->as_table();
    size_t at = m.line_end(m.section_last_line(t));
    for (const auto& key : known_keys) {
      std::optional<std::string> want;
      for (const auto& e : *entries) {
        if (e.key == key) want = e.value;
      }
      m.set_key(t, key, want, at);
    }
    return;
  }
  if (v) m.remove_entry(*k, *v);
  std::string section = m.end_prefix() + "[" + toml_key(name) + "]\n";
  for (const auto& e : *entries) {
    if (e.value) section += entry_line(e.key, *e.value);
  }
  m.insert(m.text.size(), std::move(section));
}

void TomlEditor::replace_array_of_tables(std::string_view name,
                                         const std::vector<std::string>& bodies) {
  Impl& m = *impl_;
  const toml::key* k = nullptr;
  const toml::node* v = nullptr;
  for (auto&& [kk, vv] : m.table) {
    if (kk.str() == name) k = &kk, v = &vv;
  }
  std::string header = "[[" + toml_key(name) + "]]\n";
  if (v && m.is_header_array(*v)) {
    const toml::array& arr = *v->as_array();
    size_t at = m.line_begin(arr.get(0)->source().begin.line);
    for (auto& el : arr) {
      const toml::table& t = *el.as_table();
      m.remove_lines(t.source().begin.line, m.section_last_line(t));
    }
    std::string text;
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (i > 0) text += "\n";
      text += header + bodies[i];
    }
    if (!bodies.empty()) text += "\n";
    m.insert(at, std::move(text));
    return;
  }
  if (v) m.remove_entry(*k, *v);
  std::string text;
  for (size_t i = 0; i < bodies.size(); ++i) {
    text += (i == 0 ? m.end_prefix() : std::string("\n")) + header + bodies[i];
  }
  m.insert(m.text.size(), std::move(text));
}

Result<std::string> TomlEditor::finish() {
  Impl& m = *impl_;
  std::stable_sort(m.edits.begin(), m.edits.end(), [](const Edit& a, const Edit& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    bool a_insert = a.begin == a.end, b_insert = b.begin == b.end;
    if (a_insert != b_insert) return a_insert;  // an insertion goes before a removal there
    return a.seq < b.seq;
  });
  std::string out;
  size_t cursor = 0;
  for (const Edit& e : m.edits) {
    if (e.begin < cursor) {
      return Error(Errc::kInternal, "overlapping edits of the TOML document");
    }
    out.append(m.text, cursor, e.begin - cursor);
    out += e.text;
    cursor = e.end;
  }
  out.append(m.text, cursor, std::string::npos);
  auto check = tomlx::parse(out);
  if (!check) {
    return Error(Errc::kInternal, "edited document does not parse: " + check.error().message);
  }
  return out;
}

}  // namespace tarnbeck::config
