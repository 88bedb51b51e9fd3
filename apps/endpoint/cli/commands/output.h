// OVERVIEW: how `tarnbeck` prints a JSON result: indented JSON for scripts and pipes, or, for
// people at a terminal, an aligned table of chosen columns with relative times, shortened ids
// and coloured states.
//
//   render_output(result, "table", {"id", "name", "status", "createdAt"}, /*wide=*/false);
//
// The result's member "data", when the result is an object that has one, is what gets shown
// (the envelope of API answers is stripped). Any format other than exactly "table", or an empty
// column list, prints JSON. Object members always come out in ascending byte order of key.
//
// Colour: a style wraps its text in an SGR sequence only when standard output is a terminal and
// NO_COLOR is not set (to any value, empty included); both are looked at on every call.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace tarnbeck::cli {

// What a rendering depends on besides its arguments.
struct RenderContext {
  bool color = false;
  WallTime now{};

  // Colour as described above, and the system clock.
  static RenderContext from_process();
};

// The text that render_output prints, built with |ctx|.
std::string render_output_text(const nlohmann::json& result, std::string_view format,
                               const std::vector<std::string>& columns, bool wide,
                               const RenderContext& ctx);

// Prints the rendering on standard output.
void render_output(const nlohmann::json& result, std::string_view format,
                   const std::vector<std::string>& columns, bool wide);

// The cell for one member of a row; |value| null pointer for a member the row lacks.
std::string format_cell(const nlohmann::json* value, std::string_view column, bool wide,
                        const RenderContext& ctx);

// Characters of |text| outside colour sequences (escape up to and including the next "m").
std::size_t visible_width(std::string_view text);

// The four styles: SGR 2 (faint), 31, 32 and 33 around |text| when |color|, else |text| as is.
std::string style_dim(std::string_view text, bool color);
std::string style_red(std::string_view text, bool color);
std::string style_green(std::string_view text, bool color);
std::string style_yellow(std::string_view text, bool color);

}  // namespace tarnbeck::cli
