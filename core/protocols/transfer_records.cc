/*
 * Reads transfer records from JSON and adds the checks that the field types cannot express. The
 * request helpers visit the variant held, and a single trait decides both whether a request has a
 * payload and where it lies, so payload_of is non-null exactly when carries_payload is true.
 * Offers are decoded first and then have their addresses parsed, whether they come alone or inside
 * a response.
 */
#include "core/protocols/transfer_records.h"

#include <boost/asio/ip/address.hpp>

#include "core/base/redact.h"

namespace tarnbeck::protocols {
namespace {

template <class F>
decltype(auto) visit_request(TransferRequest& r, F&& f) {
  return std::visit(std::forward<F>(f), static_cast<TransferRequest::variant&>(r));
}
template <class F>
decltype(auto) visit_request(const TransferRequest& r, F&& f) {
  return std::visit(std::forward<F>(f), static_cast<const TransferRequest::variant&>(r));
}

// A type listed here must have a member named data, which payload_of returns.
template <class T>
constexpr bool kHasPayload =
    std::is_same_v<T, TransferChunk> || std::is_same_v<T, TransferInitiateWithData> ||
    std::is_same_v<T, TransferDelta>;

Result<void> check_offer(const DataChannelOffer& offer) {
  for (const auto* list : {&offer.addrs, &offer.tcp_addrs}) {
    for (const std::string& a : *list) {
      if (!parse_socket_address(a)) return codec::decode_error("invalid socket address syntax");
    }
  }
  return ok();
}

}  // namespace

bool carries_payload(const TransferRequest& request) {
  return visit_request(request,
                       [](const auto& v) { return kHasPayload<std::remove_cvref_t<decltype(v)>>; });
}

Bytes* payload_of(TransferRequest& request) {
  return visit_request(request, [](auto& v) -> Bytes* {
    // Must be decided at compile time: the other variants have no data member, so a plain if would
    // not compile.
    if constexpr (kHasPayload<std::remove_cvref_t<decltype(v)>>) {
      return &v.data;
    } else {
      return nullptr;
    }
  });
}

const Bytes* payload_of(const TransferRequest& request) {
  // The cast only reuses the overload above, which writes nothing; the result is const again.
  return payload_of(const_cast<TransferRequest&>(request));
}

const std::string& transfer_id_of(const TransferRequest& request) {
  // The reference points into the request and is valid only while that variant stays in place.
  return visit_request(request, [](const auto& v) -> const std::string& { return v.transfer_id; });
}

Result<TransferRequest> parse_transfer_request(std::string_view json) {
  return codec::read<TransferRequest>(json);
}

void debug_redacted(codec::DebugWriter& d, const std::string&) { d.raw(kRedacted); }

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:8080" the bracket closes at index 4, so host is the 3 characters "::1" and port
    // starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80" and then fails as an IPv4 address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits keep p at 99999 or less, so the sum cannot overflow. "00080" reads as 80, port 0
  // passes, and 99999 is refused by the range test.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  const bool v6 = !text.empty() && text.front() == '[';
  asio::ip::address addr;
  if (v6) {
    // Zone ids ("fe80::1%eth0") are not part of the written form.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    addr = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    addr = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(p));
}

Result<DataChannelOffer> parse_data_channel_offer(std::string_view json) {
  auto r = codec::read<DataChannelOffer>(json);
  if (!r) return r;
  EP_TRY(check_offer(*r));
  return r;
}

TransferResponse transfer_error_response(std::string text) {
  TransferResponse r;
  r.success = false;
  // Empty has no fields, so it adds no keys to the answer.
  r.data = TransferEmpty{};
  r.error = std::move(text);
  return r;
}

Result<TransferResponse> deserialize_transfer_response(std::string_view json) {
  auto r = codec::read<TransferResponse>(json);
  if (!r) return r;
  // One bad address refuses the whole answer, even if its other fields were read.
  if (r->data_channel_offer) EP_TRY(check_offer(*r->data_channel_offer));
  return r;
}

Result<std::vector<PackManifestEntry>> read_pack_manifest(std::string_view json) {
  return codec::read<std::vector<PackManifestEntry>>(json);
}

Result<std::vector<PackManifestEntry>> read_pack_manifest_value(const nlohmann::json& value) {
  return codec::read_json_value<std::vector<PackManifestEntry>>(value);
}

}  // namespace tarnbeck::protocols
