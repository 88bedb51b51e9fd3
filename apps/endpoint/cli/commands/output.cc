/*
 * Turns a JSON result into the text a command prints. render_output takes the colour setting and
 * the clock once and hands them to render_output_text, which picks the payload and sends it to the
 * table, the key and value listing or plain JSON. Table cells go through format_cell first and are
 * measured afterwards, so column widths come from the shortened, styled text. Escape sequences
 * count for nothing in a measurement and are copied whole when a cell is cut, so colour does not
 * shift the columns.
 */
#include "apps/endpoint/cli/commands/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/base/ascii.h"
#include "core/base/rfc3339.h"
#include "core/config/env.h"
#include "platform/process.h"

namespace tarnbeck::cli {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxColumnWidth = 50;
constexpr char kEscape = '\x1b';

// With |color| false the text comes back byte for byte. Otherwise "31" and "failed" give ESC[31m,
// failed, ESC[0m, where the last sequence resets the style.
std::string sgr(std::string_view code, std::string_view text, bool color) {
  if (!color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// Compact JSON text; text that is not valid UTF-8 is shown with replacement characters rather
// than failing the whole rendering.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string indented(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the bytes accepted here counts code
// points: in C3 A9 the first byte passes, and the second does not because A9 & C0 is 80.
bool is_utf8_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

// Changes only a to z, so multi-byte characters stay intact and the length remains that of the
// column name, on which render_table bases its widths.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::string style_status(const std::string& value, bool color) {
  static constexpr std::array<std::string_view, 4> kGreen = {"ready", "online", "active",
                                                             "completed"};
  static constexpr std::array<std::string_view, 4> kRed = {"failed", "offline", "expired",
                                                           "cancelled"};
  static constexpr std::array<std::string_view, 5> kYellow = {"pending", "syncing", "uploading",
                                                              "connecting", "transferring"};
  // Generic because the lists of four and of five entries are different array types.
  auto in = [&](const auto& list) { return std::ranges::find(list, value) != list.end(); };
  if (in(kGreen)) return style_green(value, color);
  if (in(kRed)) return style_red(value, color);
  if (in(kYellow)) return style_yellow(value, color);
  return value;
}

// "12s ago" ... "29d ago", then the date as written in the value's own offset.
std::optional<std::string> relative_time(const std::string& value, WallTime now) {
  auto at = parse_rfc3339(value);
  if (!at) return std::nullopt;
  // The cast drops the fraction towards zero: an age of 1.1 s counts as 1, and a time less than a
  // second ahead counts as 0, so it reads "0s ago" rather than "just now".
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  if (age < 0) return "just now";
  if (age < 60) return fmt::format("{}s ago", age);
  // Units are rounded down: 90 s gives 90 / 60 = "1m ago", and 3599 s still gives "59m ago".
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  if (age < 86400) return fmt::format("{}h ago", age / 3600);
  // 2592000 s is 30 days, so 29 days is the largest count shown and an age of exactly 30 days
  // already prints as a date.
  if (age < 2592000) return fmt::format("{}d ago", age / 86400);
  // An RFC 3339 text begins with the date in its own offset.
  return value.substr(0, 10);
}

// Judges by length and alphabet alone; where the hyphens stand plays no part.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  return std::ranges::all_of(s, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The first |keep| visible characters of |cell|, colour sequences kept whole.
std::string visible_prefix(std::string_view cell, std::size_t keep) {
  std::string out;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cell.size();) {
    if (cell[i] == kEscape) {
      const auto end = cell.find('m', i);
      // A sequence with no closing "m" runs to the end of the text, the same reading visible_width
      // gives it.
      const auto stop = end == std::string_view::npos ? cell.size() : end + 1;
      out.append(cell.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (is_utf8_lead(static_cast<unsigned char>(cell[i]))) {
      // Stops at the start of the next character, not right after the last one kept, so that the
      // continuation bytes and any colour sequence following that character are still copied.
      if (seen == keep) break;
      ++seen;
    }
    out.push_back(cell[i]);
    ++i;
  }
  return out;
}

std::string fit(const std::string& cell, std::size_t width) {
  const std::size_t shown = visible_width(cell);
  if (shown <= width) return cell + std::string(width - shown, ' ');
  // In render_table a cell is wider than its column only when the cap cut the column to
  // kMaxColumnWidth, so width is 50 here: 47 characters and three dots. A width below 3 would wrap
  // the unsigned subtraction.
  return visible_prefix(cell, width - 3) + "...";
}

std::string join(const std::vector<std::string>& pieces) {
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) line += "  ";
    line += pieces[i];
  }
  return line;
}

std::string render_table(const json& rows, const std::vector<std::string>& columns, bool wide,
                         const RenderContext& ctx) {
  if (rows.empty()) return "(no results)\n";
  std::vector<std::vector<std::string>> cells;
  std::vector<std::size_t> widths;
  for (const auto& column : columns) widths.push_back(column.size());
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Stays null when the row is not an object or lacks the member; format_cell turns both into
      // a dash.
      const json* value = nullptr;
      if (row.is_object()) {
        auto it = row.find(columns[c]);
        if (it != row.end()) value = &*it;
      }
      line.push_back(format_cell(value, columns[c], wide, ctx));
      widths[c] = std::max(widths[c], visible_width(line.back()));
    }
    cells.push_back(std::move(line));
  }
  // Capped only after every row has been measured, since the cells are padded or cut to these
  // final widths below.
  for (auto& w : widths) w = std::min(w, kMaxColumnWidth);

  std::vector<std::string> header;
  std::vector<std::string> rule;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::string name = upper(columns[c]);
    // The test keeps the unsigned subtraction from wrapping when a name is longer than its capped
    // column.
    if (name.size() < widths[c]) name += std::string(widths[c] - name.size(), ' ');
    header.push_back(std::move(name));
    rule.emplace_back(widths[c], '-');
  }
  // Styled after joining, so one sequence spans the whole line and the padding is computed on bare
  // text.
  std::string out = style_dim(join(header), ctx.color) + "\n";
  out += style_dim(join(rule), ctx.color) + "\n";
  for (const auto& line : cells) {
    std::vector<std::string> fitted;
    for (std::size_t c = 0; c < line.size(); ++c) fitted.push_back(fit(line[c], widths[c]));
    out += join(fitted) + "\n";
  }
  return out;
}

// Lists one member per line with the values aligned after the longest key. Strings appear without
// quotes, nested values as compact JSON, and an empty object gives empty text.
std::string render_listing(const json& object) {
  std::size_t key_width = 0;
  for (const auto& [key, value] : object.items()) key_width = std::max(key_width, key.size());
  std::string out;
  for (const auto& [key, value] : object.items()) {
    std::string shown;
    if (value.is_string()) {
      shown = value.get<std::string>();
    } else if (value.is_null()) {
      shown = "-";
    } else {
      shown = compact(value);
    }
    out += key + std::string(key_width - key.size(), ' ') + "  " + shown + "\n";
  }
  return out;
}

}  // namespace

RenderContext RenderContext::from_process() {
  const bool no_color = config::env_text(config::process_env(), "NO_COLOR").has_value();
  return RenderContext{!no_color && platform::stdout_is_terminal(),
                       std::chrono::system_clock::now()};
}

std::string style_dim(std::string_view text, bool color) { return sgr("2", text, color); }
std::string style_red(std::string_view text, bool color) { return sgr("31", text, color); }
std::string style_green(std::string_view text, bool color) { return sgr("32", text, color); }
std::string style_yellow(std::string_view text, bool color) { return sgr("33", text, color); }

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEscape) {
      const auto end = text.find('m', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (is_utf8_lead(static_cast<unsigned char>(text[i]))) ++width;
    ++i;
  }
  return width;
}

std::string format_cell(const json* value, std::string_view column, bool wide,
                        const RenderContext& ctx) {
  if (value == nullptr || value->is_null()) return style_dim("-", ctx.color);
  if (value->is_boolean()) {
    return value->get<bool>() ? style_green("true", ctx.color) : style_dim("false", ctx.color);
  }
  if (!value->is_string()) return compact(*value);
  const std::string& text = value->get_ref<const std::string&>();
  // Lower-casing lets the suffix tests below accept "createdAt", "updated_at" and "LASTSEEN"
  // alike.
  const std::string k = ascii_lower(column);
  if (k == "status") return style_status(text, ctx.color);
  if (ends_with(k, "at") || ends_with(k, "seen")) {
    // Text that does not parse as a time falls through and is shown by the later rules, so a
    // column such as "format" keeps its value.
    if (auto shown = relative_time(text, ctx.now)) return *shown;
  }
  if (!wide && ends_with(k, "id") && is_uuid_text(text)) {
    return style_dim(std::string_view(text).substr(0, 8), ctx.color);
  }
  return text;
}

std::string render_output_text(const json& result, std::string_view format,
                               const std::vector<std::string>& columns, bool wide,
                               const RenderContext& ctx) {
  const json* payload = &result;
  if (result.is_object()) {
    auto it = result.find("data");
    if (it != result.end()) payload = &*it;
  }
  // The columns matter only for an array; an object is listed with all its members. Null and
  // scalar payloads match neither branch and end up as JSON below.
  if (format == "table" && !columns.empty()) {
    if (payload->is_array()) return render_table(*payload, columns, wide, ctx);
    if (payload->is_object()) return render_listing(*payload);
  }
  return indented(*payload) + "\n";
}

void render_output(const json& result, std::string_view format,
                   const std::vector<std::string>& columns, bool wide) {
  const std::string text =
      render_output_text(result, format, columns, wide, RenderContext::from_process());
  // Written by length, so a NUL byte inside the text does not end the output early.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnbeck::cli
