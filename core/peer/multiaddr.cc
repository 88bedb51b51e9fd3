/*
 * Converts addresses between slash-separated text, the binary form and a list of components, and
 * between such lists and asio endpoints. Both parsers look each component up in one protocol
 * table, whose size column decides how many value bytes follow, and they return an error rather
 * than a partial address. The writers walk the component list and rely on the value lengths that
 * the parsers produce. The endpoint functions first drop a trailing peer id, then match an exact
 * sequence of protocols.
 */
#include "core/peer/multiaddr.h"

#include <charconv>

namespace tarnbeck::p2p {
namespace asio = boost::asio;
namespace {

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  int size;  // value bytes; -1: varint-length prefixed
};

// A size of 0 marks a protocol without a value, so whatever follows "/quic-v1" is read as the next
// component. A new row that carries a value also needs a case in parse_value and format_value,
// whose defaults yield an empty value and empty text.
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::kIp4, "ip4", 4},        {Protocol::kTcp, "tcp", 2},  {Protocol::kIp6, "ip6", 16},
    {Protocol::kUdp, "udp", 2},        {Protocol::kP2p, "p2p", -1}, {Protocol::kQuic, "quic", 0},
    {Protocol::kQuicV1, "quic-v1", 0},
};

// Host-name components: code and name. Refused because the stack resolves no names.
constexpr std::pair<std::uint64_t, std::string_view> kHostNameProtocols[] = {
    {53, "dns"}, {54, "dns4"}, {55, "dns6"}, {56, "dnsaddr"}};

const ProtocolInfo* find_by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  return nullptr;
}

const ProtocolInfo* find_by_name(std::string_view name) {
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Shared by both parsers, so text and binary input are refused with the same message.
Error host_name_refused(std::string_view name) {
  return Error(
      Errc::kInvalidInput,
      "host names are not supported in addresses (no name resolution): /" + std::string(name));
}

Result<Bytes> parse_value(const ProtocolInfo& p, std::string_view text) {
  switch (p.protocol) {
    case Protocol::kIp4: {
      boost::system::error_code ec;
      auto a = asio::ip::make_address_v4(std::string(text), ec);
      if (ec) return Error(Errc::kInvalidInput, "invalid ip4 address '" + std::string(text) + "'");
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Protocol::kIp6: {
      boost::system::error_code ec;
      auto a = asio::ip::make_address_v6(std::string(text), ec);
      // The binary form has 16 bytes and no room for a scope id, so an address with a non-zero one
      // is refused rather than silently shortened.
      if (ec || a.scope_id() != 0)
        return Error(Errc::kInvalidInput, "invalid ip6 address '" + std::string(text) + "'");
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Protocol::kTcp:
    case Protocol::kUdp: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The end pointer check refuses trailing text such as "80x", and the range check keeps the
      // cast below from turning 70000 into 4464. A leading zero is refused so that each port has
      // one spelling: "0" passes, "08" does not.
      if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || port > 65535 ||
          (text.size() > 1 && text[0] == '0')) {
        return Error(Errc::kInvalidInput, "invalid port '" + std::string(text) + "'");
      }
      Bytes b;
      put_be16(b, static_cast<std::uint16_t>(port));
      return b;
    }
    case Protocol::kP2p: {
      auto id = PeerId::parse(text);
      if (!id) return std::move(id).error().wrap("p2p component");
      return id->bytes();
    }
    default:
      return Bytes{};
  }
}

// Expects a value of the length its protocol requires, as the parsers build it: the copies fill
// fixed arrays of 4 or 16 bytes and the port read takes two.
std::string format_value(const Component& c) {
  switch (c.protocol) {
    case Protocol::kIp4: {
      asio::ip::address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address_v4(b).to_string();
    }
    case Protocol::kIp6: {
      asio::ip::address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address_v6(b).to_string();
    }
    case Protocol::kTcp:
    case Protocol::kUdp:
      return std::to_string(get_be16(c.value.data()));
    case Protocol::kP2p: {
      auto id = PeerId::from_bytes(c.value);
      return id ? id->to_base58() : std::string("<invalid>");
    }
    default:
      return {};
  }
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  for (const auto& info : kProtocols)
    if (info.protocol == p) return info.name;
  return "unknown";
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return Error(Errc::kInvalidInput, "multiaddress must start with '/'");
  if (text.size() > kMaxMultiaddrBytes * 4)
    return Error(Errc::kInvalidInput, "multiaddress too long");
  std::vector<Component> comps;
  std::size_t pos = 1;
  // Returns the text up to the next '/' and moves pos past that slash. After the last part pos is
  // text.size() + 1, which tells "no part left" from an empty part: "/ip4" has no value part,
  // while "/ip4/" has an empty one.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next_part();
    if (!name) break;
    if (name->empty()) {
      // One trailing slash after a complete component is accepted and is not kept by to_string.
      // "/" fails here because no component was read, and "//" because text remains after the
      // empty name.
      if (pos > text.size() && !comps.empty()) break;  // a trailing '/'
      return Error(Errc::kInvalidInput, "empty multiaddress component");
    }
    // Checked before the protocol table, which would otherwise report these names as merely
    // unknown.
    for (const auto& [code, host] : kHostNameProtocols)
      if (host == *name) return host_name_refused(host);
    const ProtocolInfo* p = find_by_name(*name);
    if (p == nullptr)
      return Error(Errc::kInvalidInput,
                   "unknown multiaddress protocol '" + std::string(*name) + "'");
    Component c{p->protocol, {}};
    if (p->size != 0) {
      auto value = next_part();
      if (!value || value->empty())
        return Error(Errc::kInvalidInput, "missing value for /" + std::string(p->name));
      auto parsed = parse_value(*p, *value);
      if (!parsed) return std::move(parsed).error();
      c.value = std::move(*parsed);
    }
    comps.push_back(std::move(c));
    // Tested after the push, so 16 components pass and the 17th is refused.
    if (comps.size() > kMaxMultiaddrComponents)
      return Error(Errc::kInvalidInput, "too many multiaddress components");
  }
  if (comps.empty()) return Error(Errc::kInvalidInput, "empty multiaddress");
  return Multiaddr(std::move(comps));
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
  if (bytes.empty()) return Error(Errc::kInvalidInput, "empty multiaddress");
  if (bytes.size() > kMaxMultiaddrBytes) return Error(Errc::kInvalidInput, "multiaddress too long");
  Reader r(bytes);
  std::vector<Component> comps;
  while (!r.empty()) {
    auto code = r.uvarint();
    if (!code) return Error(Errc::kInvalidInput, "truncated multiaddress");
    for (const auto& [hcode, host] : kHostNameProtocols)
      if (hcode == *code) return host_name_refused(host);
    const ProtocolInfo* p = find_by_code(*code);
    if (p == nullptr)
      return Error(Errc::kInvalidInput,
                   "unknown multiaddress protocol code " + std::to_string(*code));
    std::uint64_t size = static_cast<std::uint64_t>(p->size);
    // For p2p the cast above turned -1 into a huge number; the length prefix replaces it before it
    // is used.
    if (p->size < 0) {
      auto len = r.uvarint();
      if (!len) return Error(Errc::kInvalidInput, "truncated multiaddress");
      size = *len;
    }
    auto value = r.take(size);
    if (!value) return Error(Errc::kInvalidInput, "truncated multiaddress");
    // Checking the id here, as the text parser does through PeerId::parse, keeps format_value from
    // having to print "<invalid>" for an address that was accepted.
    if (p->protocol == Protocol::kP2p) {
      auto id = PeerId::from_bytes(*value);
      if (!id) return std::move(id).error().wrap("p2p component");
    }
    comps.push_back({p->protocol, Bytes(value->begin(), value->end())});
    if (comps.size() > kMaxMultiaddrComponents)
      return Error(Errc::kInvalidInput, "too many multiaddress components");
  }
  return Multiaddr(std::move(comps));
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (const auto& c : components_) {
    s += '/';
    s += protocol_name(c.protocol);
    // A component without a value prints its name alone, as in "/udp/1/quic-v1". An address
    // without components gives an empty string, which parse refuses.
    if (!c.value.empty()) {
      s += '/';
      s += format_value(c);
    }
  }
  return s;
}

Bytes Multiaddr::to_bytes() const {
  Bytes b;
  for (const auto& c : components_) {
    put_uvarint(b, static_cast<std::uint64_t>(c.protocol));
    const ProtocolInfo* p = find_by_code(static_cast<std::uint64_t>(c.protocol));
    // Only variable-length values get a prefix. An Ed25519 peer id of 38 bytes is written as a5 03
    // (code 421), 26 (38), then the id.
    if (p != nullptr && p->size < 0) put_uvarint(b, c.value.size());
    put_bytes(b, c.value);
  }
  return b;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only the last component counts: an id followed by "/tcp/1" is not reported.
  if (components_.empty() || components_.back().protocol != Protocol::kP2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Multiaddr Multiaddr::without_peer_id() const {
  auto comps = components_;
  // Removes at most one component, so of two trailing ids the first stays. An address that is only
  // "/p2p/<id>" becomes empty.
  if (!comps.empty() && comps.back().protocol == Protocol::kP2p) comps.pop_back();
  return Multiaddr(std::move(comps));
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  auto comps = without_peer_id().components_;
  comps.push_back({Protocol::kP2p, id.bytes()});
  return Multiaddr(std::move(comps));
}

namespace {
std::optional<asio::ip::address> ip_of(const Component& c) {
  // The public Multiaddr constructor takes components unchecked, so the length is tested before
  // the copy into a fixed array.
  if (c.protocol == Protocol::kIp4 && c.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (c.protocol == Protocol::kIp6 && c.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c.value.begin(), c.value.end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

Component ip_component(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {Protocol::kIp4, Bytes(b.begin(), b.end())};
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip_component(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return {Protocol::kIp6, Bytes(b.begin(), b.end())};
}

Component port_component(Protocol p, unsigned short port) {
  Bytes b;
  put_be16(b, port);
  return {p, std::move(b)};
}
}  // namespace

std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr) {
  // Kept in a named local because components() returns a reference into it; calling it on the
  // temporary would leave c dangling.
  const auto stripped = addr.without_peer_id();
  const auto& c = stripped.components();
  // The exact count refuses longer addresses, so a TCP prefix followed by other protocols is not
  // mistaken for a plain TCP address.
  if (c.size() != 2 || c[1].protocol != Protocol::kTcp) return std::nullopt;
  auto ip = ip_of(c[0]);
  if (!ip) return std::nullopt;
  return asio::ip::tcp::endpoint(*ip, get_be16(c[1].value.data()));
}

Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& ep) {
  return Multiaddr({ip_component(ep.address()), port_component(Protocol::kTcp, ep.port())});
}

std::optional<asio::ip::udp::endpoint> quic_endpoint_of(const Multiaddr& addr) {
  const auto stripped = addr.without_peer_id();
  const auto& c = stripped.components();
  // The draft "/quic" component parses but does not match here, so such an address yields no
  // endpoint.
  if (c.size() != 3 || c[1].protocol != Protocol::kUdp || c[2].protocol != Protocol::kQuicV1)
    return std::nullopt;
  auto ip = ip_of(c[0]);
  if (!ip) return std::nullopt;
  return asio::ip::udp::endpoint(*ip, get_be16(c[1].value.data()));
}

Multiaddr quic_multiaddr_of(const asio::ip::udp::endpoint& ep) {
  return Multiaddr({ip_component(ep.address()), port_component(Protocol::kUdp, ep.port()),
                    Component{Protocol::kQuicV1, {}}});
}

}  // namespace tarnbeck::p2p
