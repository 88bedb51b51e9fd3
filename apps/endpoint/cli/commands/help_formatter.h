// OVERVIEW: HelpFormatter, the layout of every help page and usage line of the command line.
//
// A page is the description, the usage line, then the arguments, the options and the commands,
// each section parted from the next by one blank line, and the after-help last. Hidden arguments
// and commands (those without a group) appear nowhere; an argument's default and possible values
// follow its help, a command's aliases its about.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

namespace tarnbeck::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  // The values an argument accepts, in the order given; listed in its help.
  void set_choices(const CLI::Option* opt, std::vector<std::string> values);

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override;

  // "Usage: tarnbeck sync create [OPTIONS] --name <NAME> [<source>] [<destination>]": the
  // required options are named, optional positionals are in brackets.
  std::string make_usage(const CLI::App* app, std::string name) const override;

 private:
  // The help text, then "[default: ...]" and "[possible values: ...]".
  std::string argument_help(const CLI::Option* opt) const;

  // |left|, then |help| from the help column (on the next line when |left| reaches it); further
  // lines of |help| start in the column too.
  void add_row(std::string& out, const std::string& left, const std::string& help) const;

  std::map<const CLI::Option*, std::vector<std::string>> choices_;
};

}  // namespace tarnbeck::cli
