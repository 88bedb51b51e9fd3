/*
 * Decides whether a pairing request passes, keeping nothing between calls: check_setup_gates takes
 * the clock through a default argument, then extracts the header with setup_token_header and
 * compares it with tokens_equal.
 */
#include "apps/endpoint/agent/web/setup_gates.h"

#include "apps/endpoint/agent/web/json_answer.h"

namespace tarnbeck::agent::web {

bool pair_window_open(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                      std::chrono::steady_clock::time_point now) {
  return !deadline || now < *deadline;
}

std::optional<std::string> setup_token_header(const Request& request) {
  auto it = request.find(kSetupTokenHeader);
  if (it == request.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // The token comes back trimmed, so an expected token with blanks at its ends can match no
  // request.
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool tokens_equal(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  // Gathers differing bits without an early exit: "ab" against "ac" gives 0x62 ^ 0x63 = 1, which
  // later equal bytes cannot clear.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

std::optional<Response> check_setup_gates(
    const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const std::optional<std::string>& expected_token, const Request& request) {
  if (!pair_window_open(deadline)) return pair_window_closed();
  // Without an expected token the header is not read and the window alone decides.
  if (expected_token) {
    auto given = setup_token_header(request);
    if (!given || !tokens_equal(*expected_token, *given)) return setup_token_required();
  }
  return std::nullopt;
}

}  // namespace tarnbeck::agent::web
