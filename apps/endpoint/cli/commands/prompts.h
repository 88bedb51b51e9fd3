// OVERVIEW: the terminal prompts of the copy wizard: choose one entry of a numbered list, or
// enter a line of text with a default. Questions go to standard error (through |err|), answers
// come from |in|; nothing is retried.
#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"

namespace tarnbeck::cli {

struct PromptOption {
  std::string label;
  std::string hint;
};

// The zero-based index of the chosen option. Errors (kInvalidInput): "Invalid choice" (not an
// unsigned decimal number with an optional "+", or too large; end of input reads as empty),
// "Choice out of range" (0 or above the count); kIo for a failed read.
Result<std::size_t> select_option(std::string_view title, const std::vector<PromptOption>& options,
                                  std::istream& in, const TextSink& err);

// The trimmed answer, or |fallback| when it is empty (end of input included).
Result<std::string> prompt_text(std::string_view label, std::string_view fallback, std::istream& in,
                                const TextSink& err);

// The wizard's list filters; each keeps the order it is given.
std::vector<nlohmann::json> select_online(const std::vector<nlohmann::json>& endpoints);
std::vector<nlohmann::json> select_by_endpoint_id(const std::vector<nlohmann::json>& shares,
                                                  std::string_view endpoint_id);
std::vector<std::string> collect_names(const std::vector<nlohmann::json>& values);
std::vector<std::string> collect_ids(const std::vector<nlohmann::json>& values);

}  // namespace tarnbeck::cli
