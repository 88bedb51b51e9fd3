/*
 * Asks the wizard's questions and filters the JSON lists behind them. Both prompts write the whole
 * question through |err|, read one line with read_line and trim it before judging it. The filters
 * accept only objects whose named member is a string, and pass over other values without an error.
 */
#include "apps/endpoint/cli/commands/prompts.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/commands/bwlimit.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

// One line of |in|; end of input reads as an empty line.
Result<std::string> read_line(std::istream& in) {
  std::string line;
  // A last line without a line feed still succeeds here; only a read that finds nothing before the
  // end of input reaches the eof test.
  if (std::getline(in, line)) return line;
  if (in.eof()) return std::string();
  return Error(Errc::kIo, "failed to read from standard input");
}

// The type is checked before get_ref, which throws when the value is not a string.
bool text_member_is(const nlohmann::json& value, const char* name, std::string_view want) {
  if (!value.is_object()) return false;
  auto it = value.find(name);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::vector<std::string> collect_texts(const std::vector<nlohmann::json>& values,
                                       const char* name) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find(name);
    if (it != v.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::size_t> select_option(std::string_view title, const std::vector<PromptOption>& options,
                                  std::istream& in, const TextSink& err) {
  std::string text = fmt::format("\n{}\n", title);
  for (std::size_t i = 0; i < options.size(); ++i) {
    text += fmt::format("  {}. {} {}\n", i + 1, options[i].label, options[i].hint);
  }
  text += fmt::format("Choice [1-{}]: ", options.size());
  err(text);
  EP_ASSIGN_OR_RETURN(std::string line, read_line(in));
  // Trimmed first, so " 2 " is accepted.
  const auto number = parse_plain_unsigned(config::trim_white_space(line));
  if (!number) return Error(Errc::kInvalidInput, "Invalid choice");
  // Zero is refused before the subtraction below, which would wrap it. With no options, every
  // number is out of range.
  if (*number == 0 || *number > options.size()) {
    return Error(Errc::kInvalidInput, "Choice out of range");
  }
  // The list is numbered from 1, so answer 2 becomes index 1.
  return static_cast<std::size_t>(*number - 1);
}

Result<std::string> prompt_text(std::string_view label, std::string_view fallback, std::istream& in,
                                const TextSink& err) {
  err(fallback.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, fallback));
  EP_ASSIGN_OR_RETURN(std::string line, read_line(in));
  const std::string_view answer = config::trim_white_space(line);
  // Only the typed answer is trimmed; |fallback| is returned as given.
  return std::string(answer.empty() ? fallback : answer);
}

std::vector<nlohmann::json> select_online(const std::vector<nlohmann::json>& endpoints) {
  std::vector<nlohmann::json> out;
  for (const auto& e : endpoints) {
    if (text_member_is(e, "status", "online")) out.push_back(e);
  }
  return out;
}

std::vector<nlohmann::json> select_by_endpoint_id(const std::vector<nlohmann::json>& shares,
                                                  std::string_view endpoint_id) {
  std::vector<nlohmann::json> out;
  for (const auto& s : shares) {
    if (text_member_is(s, "endpointId", endpoint_id)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> collect_names(const std::vector<nlohmann::json>& values) {
  return collect_texts(values, "name");
}

std::vector<std::string> collect_ids(const std::vector<nlohmann::json>& values) {
  return collect_texts(values, "id");
}

}  // namespace tarnbeck::cli
