/*
 * Lays out command-line help as plain text. make_help gathers sections as strings, taking its
 * usage line from make_usage and its table rows from add_row, and joins them at the end. Both walk
 * the options through the same filters, so an entry hidden from the page is missing from the usage
 * line too. The only state is the table of accepted values, which set_choices must fill before a
 * page is made for them to show.
 */
#include "apps/endpoint/cli/commands/help_formatter.h"

#include <utility>

namespace tarnbeck::cli {

namespace {

// Strips the end only: leading spaces stay, because they are the indent of table rows.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// CLI11 gives a plain flag an expected maximum of 0, so flags show neither a value name nor a
// default.
bool takes_value(const CLI::Option* opt) { return opt->get_expected_max() != 0; }

// " <NAME>" for an argument that takes a value and has a value name.
std::string placeholder(const CLI::Option* opt) {
  const std::string name = takes_value(opt) ? opt->get_type_name() : std::string();
  return name.empty() ? name : " " + name;
}

// An option with both a positional and a dashed name counts as positional, so it is listed once,
// under the arguments.
std::vector<const CLI::Option*> shown_options(const CLI::App* app, bool positional) {
  return app->get_options([positional](const CLI::Option* opt) {
    return !opt->get_group().empty() && opt->get_positional() == positional;
  });
}

// With a filter, CLI11 walks all defined subcommands, not just the parsed ones. Nameless ones are
// its option groups, not commands a user can type.
std::vector<const CLI::App*> shown_commands(const CLI::App* app) {
  return app->get_subcommands(
      [](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); });
}

// "  -o, --output <OUTPUT>", and "      --json" in line with the long names beside a short one.
std::string option_names(const CLI::Option* opt) {
  std::string out = "  ";
  // A size of 2 means only the indent is written, so the first name gets no comma.
  for (const std::string& s : opt->get_snames()) out += (out.size() == 2 ? "-" : ", -") + s;
  // Four spaces take the place of "-o, ", the width of one short name and its separator.
  if (opt->get_snames().empty() && !opt->get_lnames().empty()) out += "    ";
  bool first_long = true;
  for (const std::string& l : opt->get_lnames()) {
    out += (first_long && opt->get_snames().empty() ? "--" : ", --") + l;
    first_long = false;
  }
  return out + placeholder(opt);
}

}  // namespace

void HelpFormatter::set_choices(const CLI::Option* opt, std::vector<std::string> values) {
  choices_[opt] = std::move(values);
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode) const {
  std::vector<std::string> sections;
  if (std::string about = trimmed(app->get_description()); !about.empty()) {
    sections.push_back(std::move(about));
  }
  sections.push_back(trimmed(make_usage(app, name)));
  std::string arguments;
  for (const CLI::Option* opt : shown_options(app, true)) {
    add_row(arguments, "  <" + opt->get_name(true, false) + ">", argument_help(opt));
  }
  if (!arguments.empty()) sections.push_back("Arguments:\n" + arguments);
  std::string options;
  for (const CLI::Option* opt : shown_options(app, false)) {
    add_row(options, option_names(opt), argument_help(opt));
  }
  if (!options.empty()) sections.push_back("Options:\n" + options);
  std::string commands;
  for (const CLI::App* sub : shown_commands(app)) {
    std::string about = sub->get_description();
    if (!sub->get_aliases().empty()) {
      if (!about.empty()) about += ' ';
      about += "[aliases: " + joined(sub->get_aliases()) + "]";
    }
    add_row(commands, "  " + sub->get_name(), about);
  }
  if (!commands.empty()) sections.push_back("Commands:\n" + commands);
  if (std::string footer = trimmed(app->get_footer()); !footer.empty()) {
    sections.push_back(std::move(footer));
  }
  std::string out;
  for (const std::string& section : sections) {
    // Each section ends in one newline, so this second one makes the blank line: "A" and "B" give
    // "A\n\nB\n".
    if (!out.empty()) out += "\n";
    out += trimmed(section) + "\n";
  }
  return out;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string out = "Usage: " + name;
  const auto options = shown_options(app, false);
  if (!options.empty()) out += " [OPTIONS]";
  for (const CLI::Option* opt : options) {
    if (!opt->get_required()) continue;
    // An option that is not positional has at least one dashed name in CLI11, so front() on the
    // short names is valid when there is no long one.
    out += " " + (opt->get_lnames().empty() ? "-" + opt->get_snames().front()
                                            : "--" + opt->get_lnames().front());
    out += placeholder(opt);
  }
  for (const CLI::Option* opt : shown_options(app, true)) {
    const std::string shown = "<" + opt->get_name(true, false) + ">";
    out += " " + (opt->get_required() ? shown : "[" + shown + "]");
  }
  if (!shown_commands(app).empty()) {
    out += app->get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  }
  return out + "\n";
}

std::string HelpFormatter::argument_help(const CLI::Option* opt) const {
  std::string out = opt->get_description();
  auto append = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (takes_value(opt) && !opt->get_default_str().empty()) {
    append("[default: " + opt->get_default_str() + "]");
  }
  if (auto it = choices_.find(opt); it != choices_.end()) {
    append("[possible values: " + joined(it->second) + "]");
  }
  return out;
}

void HelpFormatter::add_row(std::string& out, const std::string& left,
                            const std::string& help) const {
  const std::size_t column = get_column_width();
  out += left;
  if (!help.empty()) {
    // With the column at 30, a 10-character name gets 20 spaces. A name of exactly 30 moves its
    // help to the next line, since no gap would be left.
    out += left.size() >= column ? "\n" + std::string(column, ' ')
                                 : std::string(column - left.size(), ' ');
    for (std::size_t at = 0; at < help.size(); ++at) {
      out += help[at];
      // A newline that ends the text or comes before another newline gets no indent, so blank
      // lines carry no trailing spaces.
      if (help[at] == '\n' && at + 1 < help.size() && help[at + 1] != '\n') {
        out.append(column, ' ');
      }
    }
  }
  out += '\n';
}

}  // namespace tarnbeck::cli
