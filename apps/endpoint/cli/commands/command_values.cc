#include "apps/endpoint/cli/commands/command_values.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/executor/epk_sign.h"
#include "core/config/env.h"

namespace tarnbeck::cli {

namespace {

constexpr char kNoTokenForSigning[] =
    "No delegated automation token is configured for TarnSignet signing.\n"
    "  Set one with `tarnbeck config set epk_grant_token -` (it reads the token from "
    "standard input) or the TARNBECK_EPK_GRANT_TOKEN env var.\n"
    "  An org admin issues one from TarnSignet settings in the TarnBeck web app.";

// The reason a text is not an unsigned number up to |max|, or none.
std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                          std::uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return "number too large to fit in target type";
  out = value;
  return std::nullopt;
}

std::optional<std::string> parse_u32(std::string_view text, std::uint32_t& out) {
  std::uint64_t value = 0;
  auto reason = parse_unsigned(text, 0xFFFFFFFFull, value);
  if (!reason) out = static_cast<std::uint32_t>(value);
  return reason;
}

// "Invalid --<id> value '<text>': <reason>", for an option that must hold an unsigned number.
Error invalid_number_error(std::string_view id, std::string_view text, std::string_view reason) {
  return Error(Errc::kInvalidInput, fmt::format("Invalid --{} value '{}': {}", id, text, reason));
}

Result<nlohmann::json> parse_document(const CommandMatch& matches, const char* id) {
  auto text = matches.value(id);
  if (!text) return Error(Errc::kInvalidInput, fmt::format("--{} is required", id));
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    // The reader's own message, with the position it found.
    std::string reason;
    try {
      // Throws here; a cast to void does not quiet g++'s unused-result warning, a name does.
      const nlohmann::json unreachable = nlohmann::json::parse(*text);
      (void)unreachable;
    } catch (const nlohmann::json::exception& e) {
      reason = e.what();
    }
    return Error(Errc::kInvalidInput, fmt::format("--{} must be valid JSON: {}", id, reason));
  }
  return doc;
}

Result<AutomationToken> token_for_signing(const config::LocationContext& ctx) {
  auto text = load_automation_token(ctx);
  if (!text) return Error(Errc::kInvalidInput, kNoTokenForSigning);
  return parse_automation_token(*text);
}

}  // namespace

Result<std::optional<std::uint32_t>> read_u32_option(const CommandMatch& matches,
                                                     std::string_view id) {
  auto text = matches.value(id);
  if (!text) return std::optional<std::uint32_t>();
  std::uint32_t value = 0;
  if (auto reason = parse_u32(*text, value)) {
    return invalid_number_error(id, *text, *reason);
  }
  return std::optional<std::uint32_t>(value);
}

Result<std::optional<std::uint64_t>> read_u64_option(const CommandMatch& matches,
                                                     std::string_view id) {
  auto text = matches.value(id);
  if (!text) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  if (auto reason = parse_unsigned(*text, UINT64_MAX, value)) {
    return invalid_number_error(id, *text, *reason);
  }
  return std::optional<std::uint64_t>(value);
}

Result<std::optional<std::uint32_t>> read_chunk_size(const CommandMatch& matches) {
  auto text = matches.value("chunk-size");
  if (!text) return std::optional<std::uint32_t>();
  std::uint32_t mib = 0;
  if (parse_u32(config::trim_white_space(*text), mib) || mib == 0) {
    return Error(Errc::kInvalidInput,
                 fmt::format("invalid --chunk-size '{}': expected a positive integer (MB)", *text));
  }
  if (mib > 127) {
    return Error(Errc::kInvalidInput, "--chunk-size must be <= 127 MB (protocol ceiling)");
  }
  return std::optional<std::uint32_t>(mib * 1048576u);
}

Result<nlohmann::json> build_sync_update_body(const CommandMatch& matches) {
  nlohmann::json body = nlohmann::json::object();
  if (auto name = matches.value("name")) body["name"] = *name;
  if (auto status = matches.value("status")) body["status"] = *status;
  if (matches.flag("sync-delete")) body["syncDelete"] = true;
  if (matches.flag("no-sync-delete")) body["syncDelete"] = false;
  EP_ASSIGN_OR_RETURN(auto schedule, read_u32_option(matches, "schedule-secs"));
  if (schedule) body["scheduleSecs"] = *schedule;
  EP_ASSIGN_OR_RETURN(auto bandwidth, read_u32_option(matches, "max-bandwidth-mbps"));
  if (bandwidth) body["maxBandwidthMbps"] = *bandwidth;
  if (auto method = matches.value("method")) body["syncMethod"] = *method;
  if (body.empty()) return Error(Errc::kInvalidInput, "No updates provided");
  return body;
}

std::vector<std::string> share_link_columns() {
  return {"id",         "slug",      "fileName",   "status",      "bytesDone",
          "bytesTotal", "partsDone", "partsTotal", "downloadPath"};
}

Result<std::string> run_sign_request_command(const CommandMatch& matches,
                                             const config::LocationContext& ctx) {
  for (const char* id : {"endpoint", "protocol", "request"}) {
    if (!matches.value(id)) {
      return Error(Errc::kInvalidInput, fmt::format("--{} is required", id));
    }
  }
  EP_ASSIGN_OR_RETURN(nlohmann::json request, parse_document(matches, "request"));
  EP_ASSIGN_OR_RETURN(AutomationToken token, token_for_signing(ctx));
  nlohmann::json auth =
      sign_epk_request(token, *matches.value("endpoint"), *matches.value("protocol"), request);
  return auth.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<std::string> run_sign_task_command(const CommandMatch& matches,
                                          const config::LocationContext& ctx) {
  EP_ASSIGN_OR_RETURN(nlohmann::json challenge, parse_document(matches, "challenge"));
  EP_ASSIGN_OR_RETURN(AutomationToken token, token_for_signing(ctx));
  EP_ASSIGN_OR_RETURN(nlohmann::json auth, sign_epk_task(token, challenge));
  return auth.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tarnbeck::cli
