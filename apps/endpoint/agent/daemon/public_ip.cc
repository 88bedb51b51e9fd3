#include "apps/endpoint/agent/daemon/public_ip.h"

#include "core/cloud/http_client.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

PublicIpOptions PublicIpOptions::from_env(const config::EnvLookup& env) {
  PublicIpOptions options;
  if (auto text = config::env_text(env, "TARNBECK_PUBLIC_IP_ECHO_URLS")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view piece = config::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) options.urls.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (options.urls.empty()) {
    options.urls.assign(std::begin(kBuiltinPublicIpEchoUrls), std::end(kBuiltinPublicIpEchoUrls));
  }
  return options;
}

std::optional<asio::ip::address_v4> parse_strict_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    if (part >= 4) return std::nullopt;
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t len = end - pos;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && text[pos] == '0') return std::nullopt;  // no leading zeros
    unsigned value = 0;
    for (std::size_t i = pos; i < end; ++i)
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (end == text.size()) break;
    if (text[end] != '.') return std::nullopt;
    pos = end + 1;
  }
  if (part != 4) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

asio::awaitable<std::optional<asio::ip::address_v4>> detect_public_ip(PublicIpOptions options) {
  cloud::HttpClientOptions http;
  http.connect_timeout = options.timeout;
  http.request_timeout = options.timeout;
  http.ca_file = cloud::ca_file_from_environment().value_or("");
  auto client = cloud::HttpClient::create(http);
  if (!client) co_return std::nullopt;
  for (const auto& url : options.urls) {
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kGet;
    request.url = url;
    request.timeout = options.timeout;
    cloud::HttpOutcome outcome = co_await (*client)->send(std::move(request));
    if (!outcome) continue;
    const std::string_view body = config::trim_white_space(outcome->body);
    if (auto address = parse_strict_ipv4(body)) co_return address;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<asio::ip::address_v4>> detect_public_ip() {
  PublicIpOptions options = PublicIpOptions::from_env(config::process_env());
  co_return co_await detect_public_ip(std::move(options));
}

}  // namespace tarnbeck::agent
