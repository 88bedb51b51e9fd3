#include "apps/endpoint/agent/pipe/endpoint_uri.h"

#include <fmt/format.h>

namespace tarnbeck::agent {

namespace {

// Splits |rest| at its first "/" into (before, after); no "/" leaves |after| empty.
std::pair<std::string, std::string> split_first_slash(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

}  // namespace

Result<EndpointUri> parse_endpoint_uri(std::string_view text) {
  constexpr std::string_view kScheme = "endpoint://";
  EndpointUri uri;
  if (text.starts_with(kScheme)) {
    auto [name, rest] = split_first_slash(text.substr(kScheme.size()));
    if (name.empty()) return Error(Errc::kInvalidInput, "Invalid URI: empty endpoint name");
    uri.name = std::move(name);
    std::tie(uri.share, uri.path) = split_first_slash(rest);
    return uri;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid URI: expected name:share/path, got '{}'", text));
  }
  if (colon < 2) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid URI: endpoint name too short in '{}'", text));
  }
  uri.name = std::string(text.substr(0, colon));
  std::tie(uri.share, uri.path) = split_first_slash(text.substr(colon + 1));
  return uri;
}

}  // namespace tarnbeck::agent
