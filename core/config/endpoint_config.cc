/*
 * Turns the text of "config.toml" into an EndpointConfig and back, and supplies the defaults that
 * come from the environment. Parsing walks the top-level keys in document order, finds a key's
 * Field through kKeys, and stores the value through text_field or through a switch that passes
 * nested tables to the readers in records. Afterwards api_url, web_port and web_bind are filled
 * from ConfigDefaults if the document left them out. Rendering runs the other way over the entry
 * lists in records, plain keys first and tables after. Field, kKeys, text_field and the entry
 * lists must be kept in step when a key is added.
 */
#include "core/config/endpoint_config.h"

#include <fmt/format.h>

#include <array>

#include "core/base/ascii.h"
#include "core/config/api_url_check.h"
#include "core/config/log.h"
#include "core/config/machine_facts.h"
#include "core/config/records_toml.h"
#include "core/config/toml_text.h"

namespace tarnbeck::config {

// ---- defaults ----

std::string default_api_url(const EnvLookup& env) {
  // TARNBECK_API_URL when set and empty or taken by check_api_url: a value the agent refuses at
  // start never becomes the default a save writes down. Else the built-in URL.
  if (auto v = env_text(env, "TARNBECK_API_URL")) {
    if (v->empty() || check_api_url(*v, "TARNBECK_API_URL")) return *v;
  }
  return kBuiltinApiUrl;
}

// The empty check comes after the sign is removed, so "+" alone gives none, as does "++1", whose
// second sign is not a digit. For "65536" the value goes 6, 65, 655, 6553, 65536 and is refused at
// the last digit. Before that check n is at most 65535 * 10 + 9 = 655359, which fits 32 bits.
std::optional<std::uint16_t> parse_port_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;  // checked per digit: a long run never wraps
  }
  return static_cast<std::uint16_t>(n);
}

// Text that parse_port_text refuses counts as unset: "70000" or "90a" gives 9090 without an error.
// "0" is accepted by the parser and so stays 0.
std::uint16_t default_web_port(const EnvLookup& env) {
  auto v = env_text(env, "TARNBECK_WEB_PORT");
  if (!v) return 9090;
  return parse_port_text(*v).value_or(9090);
}

// The variable wins over the NAS test. Without it a NAS listens on all IPv4 interfaces, and other
// machines on loopback only, where just local programs can connect.
std::string default_web_bind(const EnvLookup& env, bool is_nas) {
  if (auto v = env_text(env, "TARNBECK_WEB_BIND")) return *v;
  return is_nas ? "0.0.0.0" : "127.0.0.1";
}

std::string default_api_url() { return default_api_url(process_env()); }
std::uint16_t default_web_port() { return default_web_port(process_env()); }
std::string default_web_bind() { return default_web_bind(process_env(), is_synology_nas()); }

// Nothing is read here. The closures hold their own copies of env and is_nas, so the result may
// outlive the arguments, and the lookup happens when a closure is called. is_nas runs whenever
// web_bind is called, even if TARNBECK_WEB_BIND is set, because it is evaluated as an argument.
ConfigDefaults ConfigDefaults::from_env(EnvLookup env, std::function<bool()> is_nas) {
  ConfigDefaults d;
  d.api_url = [env] { return default_api_url(env); };
  d.web_port = [env] { return default_web_port(env); };
  d.web_bind = [env, is_nas] { return default_web_bind(env, is_nas()); };
  return d;
}

ConfigDefaults ConfigDefaults::from_process() {
  return from_env(process_env(), [] { return is_synology_nas(); });
}

// Calls all three closures and leaves the other fields at their member initialisers. The result
// equals a parsed empty document only while the three fields set here are the same ones
// parse_endpoint_config fills at its end.
EndpointConfig default_endpoint_config(const ConfigDefaults& defaults) {
  EndpointConfig c;
  c.api_url = defaults.api_url();
  c.web_port = defaults.web_port();
  c.web_bind = defaults.web_bind();
  return c;
}

EndpointConfig default_endpoint_config() {
  return default_endpoint_config(ConfigDefaults::from_process());
}

// Changes the record in memory only. The fields are listed by hand, so a new epk_ field must be
// added here or it survives the clearing. Rendered afterwards, the record has no epk_ key left but
// "epk_removal_pending = false".
void clear_epk_state(EndpointConfig& c) {
  c.epk_public_key.reset();
  c.epk_fingerprint.reset();
  c.epk_pinned_key.reset();
  c.epk_pinned_fingerprint.reset();
  c.epk_pinned_at.reset();
  c.epk_pending_key.reset();
  c.epk_pending_fingerprint.reset();
  c.epk_pending_heartbeat_managed = false;
  c.epk_removal_pending = false;
}

// ---- nested records ----

namespace records {
using tomlx::Reader;

// Reads one share from a table with named keys or from an array with the values in the order of
// kFields. A missing required field is reported before a wrong value, since no value is converted
// until the presence checks are done.
Result<AuthorizedShare> read_authorized_share(const Reader& r, const toml::node& node) {
  // The order here is a contract: it gives the positions in f, the case numbers of the switch
  // below and the element order of the array form.
  static const std::vector<std::string_view> kFields = {"id", "name", "local_path", "authorized_at",
                                                        "last_synced_at"};
  EP_ASSIGN_OR_RETURN(auto f, tomlx::record_fields(r, node, "AuthorizedShare", kFields));
  AuthorizedShare s;
  if (const toml::array* a = node.as_array()) {
    // Four elements are enough because the fifth, last_synced_at, is optional. An array of two
    // fails with "invalid length 2", although the message speaks of five elements.
    if (a->size() < 4) return tomlx::invalid_length(r, node, a->size(), "AuthorizedShare", 5);
  }
  // "id" and "last_synced_at" are not required. A table without "id" gives a share with an empty
  // id, the same state as a share the cloud does not know yet.
  for (std::string_view req : {"name", "local_path", "authorized_at"}) {
    size_t i = std::find(kFields.begin(), kFields.end(), req) - kFields.begin();
    if (f[i] == nullptr) return r.error_at(node, fmt::format("missing field `{}`", req));
  }
  // Values are converted in document order so the first bad one is reported.
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (!f[a] || !f[b]) return f[a] != nullptr && f[b] == nullptr;
    const auto& pa = f[a]->source().begin;
    const auto& pb = f[b]->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (size_t i : order) {
    if (!f[i]) continue;
    switch (i) {
      case 0: {
        EP_ASSIGN_OR_RETURN(s.id, r.string(*f[i]));
        break;
      }
      case 1: {
        EP_ASSIGN_OR_RETURN(s.name, r.string(*f[i]));
        break;
      }
      case 2: {
        EP_ASSIGN_OR_RETURN(s.local_path, r.string(*f[i]));
        break;
      }
      case 3: {
        EP_ASSIGN_OR_RETURN(s.authorized_at, r.utc_time(*f[i]));
        break;
      }
      case 4: {
        EP_ASSIGN_OR_RETURN(s.last_synced_at, r.utc_time(*f[i]));
        break;
      }
    }
  }
  // Read apart from kFields so that the mark has no position in the array form. A user's share
  // therefore has to be written as a table to keep it. It is converted after the other fields, so
  // an error in one of those is reported first.
  if (const toml::table* t = node.as_table()) {
    if (const toml::node* made = t->get("made_in_session")) {
      EP_ASSIGN_OR_RETURN(s.made_in_session, r.boolean(*made));
    }
  }
  return s;
}

// The first bad entry fails the whole list, so a caller never gets part of it. An empty array
// gives an empty list.
Result<std::vector<AuthorizedShare>> read_authorized_shares(const Reader& r,
                                                            const toml::node& node) {
  if (!node.is_array()) return r.invalid_type(node, "a sequence");
  std::vector<AuthorizedShare> out;
  for (const auto& el : *node.as_array()) {
    EP_ASSIGN_OR_RETURN(auto s, read_authorized_share(r, el));
    out.push_back(std::move(s));
  }
  return out;
}

// Gives the body only; the caller writes the table header in front. "id" is written even when
// empty, while a missing sync time and a false mark leave no line, and the reader turns their
// absence back into the same values.
std::string render_authorized_share(const AuthorizedShare& s) {
  std::string out;
  out += "id = " + toml_quote(s.id) + "\n";
  out += "name = " + toml_quote(s.name) + "\n";
  out += "local_path = " + toml_quote(s.local_path) + "\n";
  out += "authorized_at = " + toml_quote(format_rfc3339_utc(s.authorized_at)) + "\n";
  if (s.last_synced_at) {
    out += "last_synced_at = " + toml_quote(format_rfc3339_utc(*s.last_synced_at)) + "\n";
  }
  if (s.made_in_session) out += "made_in_session = true\n";
  return out;
}

// Absent fields keep false. The array form fills from the left: [true] sets auto_authorize and
// leaves auto_discover_shares false.
Result<SharesConfig> read_shares_config(const Reader& r, const toml::node& node) {
  EP_ASSIGN_OR_RETURN(auto f, tomlx::record_fields(r, node, "SharesConfig",
                                                   {"auto_authorize", "auto_discover_shares"}));
  SharesConfig s;
  if (f[0]) {
    EP_ASSIGN_OR_RETURN(s.auto_authorize, r.boolean(*f[0]));
  }
  if (f[1]) {
    EP_ASSIGN_OR_RETURN(s.auto_discover_shares, r.boolean(*f[1]));
  }
  return s;
}

// Absent fields stay none, so a key that was not written remains distinct from a written 0.
// Numbers are checked only against the width of their type here; -4 is refused, while a chunk_size
// of 0 is kept.
Result<TransferConfig> read_transfer_config(const Reader& r, const toml::node& node) {
  EP_ASSIGN_OR_RETURN(auto f, tomlx::record_fields(r, node, "TransferConfig",
                                                   {"num_connections", "send_window", "recv_window",
                                                    "chunk_size", "io_readers", "congestion"}));
  constexpr std::uint64_t kU64 = UINT64_MAX;
  TransferConfig t;
  if (f[0]) {
    EP_ASSIGN_OR_RETURN(t.num_connections, r.unsigned_int(*f[0], kU64, "u64"));
  }
  if (f[1]) {
    EP_ASSIGN_OR_RETURN(t.send_window, r.unsigned_int(*f[1], kU64, "u64"));
  }
  if (f[2]) {
    EP_ASSIGN_OR_RETURN(t.recv_window, r.unsigned_int(*f[2], kU64, "u64"));
  }
  if (f[3]) {
    // The limit is checked before the cast, so 4294967296 is an error and does not become 0 in the
    // 32-bit field.
    EP_ASSIGN_OR_RETURN(auto v, r.unsigned_int(*f[3], UINT32_MAX, "u32"));
    t.chunk_size = static_cast<std::uint32_t>(v);
  }
  if (f[4]) {
    EP_ASSIGN_OR_RETURN(t.io_readers, r.unsigned_int(*f[4], kU64, "u64"));
  }
  if (f[5]) {
    EP_ASSIGN_OR_RETURN(std::string text, r.string(*f[5]));
    t.congestion = parse_congestion(text);
    // An unknown name is only a warning: the field stays none and the rest of the document still
    // loads. A value that is not a string has already failed above.
    if (!t.congestion) {
      const std::string lower = ascii_lower(text);
      detail::logger(detail::kTuningTarget)
          ->warn(
              "[Tuning] Unknown congestion value '{}' in config.toml (expected "
              "bbr|cubic|newreno) — keeping default {}",
              lower, congestion_log_form(CongestionAlgo::kBbr));
    }
  }
  return t;
}

// Both entries must have a value, because render_endpoint_config dereferences them without a
// check. An optional setting added here would need the test that the transfer entries get.
std::vector<TomlEditor::Entry> shares_entries(const SharesConfig& s) {
  return {{"auto_authorize", s.auto_authorize ? "true" : "false"},
          {"auto_discover_shares", s.auto_discover_shares ? "true" : "false"}};
}

// Values are finished TOML text: numbers bare, the congestion name quoted. An unset field keeps
// its place in the list with no value, and render_endpoint_config then writes no line for it.
std::vector<TomlEditor::Entry> transfer_entries(const TransferConfig& t) {
  auto num = [](const std::optional<std::uint64_t>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::to_string(*v);
  };
  std::optional<std::string> chunk;
  if (t.chunk_size) chunk = std::to_string(*t.chunk_size);
  std::optional<std::string> cc;
  if (t.congestion) cc = toml_quote(congestion_written_form(*t.congestion));
  return {{"num_connections", num(t.num_connections)}, {"send_window", num(t.send_window)},
          {"recv_window", num(t.recv_window)},         {"chunk_size", chunk},
          {"io_readers", num(t.io_readers)},           {"congestion", cc}};
}

// The list order is the order of the written document. Shares, authorized shares and transfer are
// left out because they are tables with writers of their own. Of the two flags,
// epk_pending_heartbeat_managed appears only when true, while epk_removal_pending is written
// either way. Tokens and private keys stand here in clear, so the list is for writing the document
// and not for logging.
std::vector<TomlEditor::Entry> plain_entries(const EndpointConfig& c) {
  auto str = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return toml_quote(*v);
  };
  std::vector<TomlEditor::Entry> e = {
      {"api_url", toml_quote(c.api_url)},
      {"endpoint_id", str(c.endpoint_id)},
      {"endpoint_name", str(c.endpoint_name)},
      {"endpoint_type", str(c.endpoint_type)},
      {"endpoint_token", str(c.endpoint_token)},
      {"local_operator_sid", str(c.local_operator_sid)},
      {"machine_id", str(c.machine_id)},
      {"ed25519_private_key", str(c.ed25519_private_key)},
      {"x25519_private_key", str(c.x25519_private_key)},
      {"epk_public_key", str(c.epk_public_key)},
      {"epk_fingerprint", str(c.epk_fingerprint)},
      {"epk_pinned_key", str(c.epk_pinned_key)},
      {"epk_pinned_fingerprint", str(c.epk_pinned_fingerprint)},
      {"epk_pinned_at", str(c.epk_pinned_at)},
      {"epk_pending_key", str(c.epk_pending_key)},
      {"epk_pending_fingerprint", str(c.epk_pending_fingerprint)},
      {"epk_pending_heartbeat_managed",
       c.epk_pending_heartbeat_managed ? std::optional<std::string>("true") : std::nullopt},
      {"epk_removal_pending", c.epk_removal_pending ? "true" : "false"},
      {"owner_user_id", str(c.owner_user_id)},
      {"org_id", str(c.org_id)},
      {"org_name", str(c.org_name)},
      {"user_token", str(c.user_token)},
      {"user_email", str(c.user_email)},
      {"default_org_id", str(c.default_org_id)},
      {"web_port", std::to_string(c.web_port)},
      {"web_bind", toml_quote(c.web_bind)},
      {"web_allowed_hosts",
       c.web_allowed_hosts.empty()
           ? std::nullopt
           : std::optional<std::string>(toml_string_array(c.web_allowed_hosts))},
  };
  return e;
}

}  // namespace records

// ---- the document ----

namespace {

// An enumerator's number is its index in kKeys and in the parser's seen array, so both lists must
// have the same order. kCount is no key; it stays last to give the array sizes.
enum class Field {
  kApiUrl,
  kEndpointId,
  kEndpointName,
  kEndpointType,
  kEndpointToken,
  kLocalOperatorSid,
  kMachineId,
  kEd25519,
  kX25519,
  kEpkPublicKey,
  kEpkFingerprint,
  kEpkPinnedKey,
  kEpkPinnedFingerprint,
  kEpkPinnedAt,
  kEpkPendingKey,
  kEpkPendingFingerprint,
  kEpkPendingHeartbeatManaged,
  kEpkRemovalPending,
  kOwnerUserId,
  kOrgId,
  kOrgName,
  kUserToken,
  kUserEmail,
  kDefaultOrgId,
  kShares,
  kAuthorizedShares,
  kTransfer,
  kWebPort,
  kWebBind,
  kWebAllowedHosts,
  kCount
};

// A name too many does not compile, but a forgotten one does: the array would end in an empty
// string. Two swapped names also compile, and would send values to the wrong fields.
constexpr std::array<std::string_view, static_cast<size_t>(Field::kCount)> kKeys = {
    "api_url",
    "endpoint_id",
    "endpoint_name",
    "endpoint_type",
    "endpoint_token",
    "local_operator_sid",
    "machine_id",
    "ed25519_private_key",
    "x25519_private_key",
    "epk_public_key",
    "epk_fingerprint",
    "epk_pinned_key",
    "epk_pinned_fingerprint",
    "epk_pinned_at",
    "epk_pending_key",
    "epk_pending_fingerprint",
    "epk_pending_heartbeat_managed",
    "epk_removal_pending",
    "owner_user_id",
    "org_id",
    "org_name",
    "user_token",
    "user_email",
    "default_org_id",
    "shares",
    "authorized_shares",
    "transfer",
    "web_port",
    "web_bind",
    "web_allowed_hosts"};

// Returns the place in c where an optional text key is stored, valid as long as c lives, or null
// for keys that the parser's switch handles. api_url and web_bind are plain strings and so belong
// to the switch. A new key placed in neither would be accepted and its value dropped by the
// switch's default.
std::optional<std::string>* text_field(EndpointConfig& c, Field f) {
  switch (f) {
    case Field::kEndpointId:
      return &c.endpoint_id;
    case Field::kEndpointName:
      return &c.endpoint_name;
    case Field::kEndpointType:
      return &c.endpoint_type;
    case Field::kEndpointToken:
      return &c.endpoint_token;
    case Field::kLocalOperatorSid:
      return &c.local_operator_sid;
    case Field::kMachineId:
      return &c.machine_id;
    case Field::kEd25519:
      return &c.ed25519_private_key;
    case Field::kX25519:
      return &c.x25519_private_key;
    case Field::kEpkPublicKey:
      return &c.epk_public_key;
    case Field::kEpkFingerprint:
      return &c.epk_fingerprint;
    case Field::kEpkPinnedKey:
      return &c.epk_pinned_key;
    case Field::kEpkPinnedFingerprint:
      return &c.epk_pinned_fingerprint;
    case Field::kEpkPinnedAt:
      return &c.epk_pinned_at;
    case Field::kEpkPendingKey:
      return &c.epk_pending_key;
    case Field::kEpkPendingFingerprint:
      return &c.epk_pending_fingerprint;
    case Field::kOwnerUserId:
      return &c.owner_user_id;
    case Field::kOrgId:
      return &c.org_id;
    case Field::kOrgName:
      return &c.org_name;
    case Field::kUserToken:
      return &c.user_token;
    case Field::kUserEmail:
      return &c.user_email;
    case Field::kDefaultOrgId:
      return &c.default_org_id;
    default:
      return nullptr;
  }
}

}  // namespace

// Errors from the TOML text itself, from duplicates and from values all return at once, so no
// half-filled record gets out.
Result<EndpointConfig> parse_endpoint_config(std::string_view text,
                                             const ConfigDefaults& defaults) {
  EP_ASSIGN_OR_RETURN(toml::table table, tomlx::parse(text));
  tomlx::Reader r(text);
  EndpointConfig c;
  std::array<bool, static_cast<size_t>(Field::kCount)> seen{};
  for (auto [key, node] : tomlx::in_document_order(table)) {
    std::string_view name = key->str();
    // Renamed before the lookup so that both spellings share one Field and one seen flag.
    if (name == "token") name = "endpoint_token";
    auto it = std::find(kKeys.begin(), kKeys.end(), name);
    // Unknown keys are passed over before their value is looked at, so they may hold a value of
    // whatever type.
    if (it == kKeys.end()) continue;
    auto f = static_cast<Field>(it - kKeys.begin());
    // TOML already forbids repeating a key, so this catches "token" next to "endpoint_token". The
    // message names endpoint_token whichever came second.
    if (seen[static_cast<size_t>(f)]) {
      return r.error_at(key->source(), fmt::format("duplicate field `{}`", name));
    }
    seen[static_cast<size_t>(f)] = true;
    const toml::node& v = *node;
    if (auto* tf = text_field(c, f)) {
      EP_ASSIGN_OR_RETURN(*tf, r.string(v));
      continue;
    }
    switch (f) {
      case Field::kApiUrl: {
        EP_ASSIGN_OR_RETURN(c.api_url, r.string(v));
        break;
      }
      case Field::kEpkPendingHeartbeatManaged: {
        EP_ASSIGN_OR_RETURN(c.epk_pending_heartbeat_managed, r.boolean(v));
        break;
      }
      case Field::kEpkRemovalPending: {
        EP_ASSIGN_OR_RETURN(c.epk_removal_pending, r.boolean(v));
        break;
      }
      case Field::kShares: {
        EP_ASSIGN_OR_RETURN(c.shares, records::read_shares_config(r, v));
        break;
      }
      case Field::kAuthorizedShares: {
        EP_ASSIGN_OR_RETURN(c.authorized_shares, records::read_authorized_shares(r, v));
        break;
      }
      case Field::kTransfer: {
        EP_ASSIGN_OR_RETURN(c.transfer, records::read_transfer_config(r, v));
        break;
      }
      case Field::kWebPort: {
        // The reader enforces the limit of 65535, so the cast below loses nothing. Port 0 passes.
        EP_ASSIGN_OR_RETURN(auto port, r.unsigned_int(v, 65535, "u16"));
        c.web_port = static_cast<std::uint16_t>(port);
        break;
      }
      case Field::kWebBind: {
        EP_ASSIGN_OR_RETURN(c.web_bind, r.string(v));
        break;
      }
      case Field::kWebAllowedHosts: {
        EP_ASSIGN_OR_RETURN(c.web_allowed_hosts, r.string_array(v));
        break;
      }
      default:
        break;
    }
  }
  // Whether the key was seen decides, not its value: "web_port = 0" or an empty api_url stays as
  // written. Testing the values would replace such settings with defaults.
  if (!seen[static_cast<size_t>(Field::kApiUrl)]) c.api_url = defaults.api_url();
  if (!seen[static_cast<size_t>(Field::kWebPort)]) c.web_port = defaults.web_port();
  if (!seen[static_cast<size_t>(Field::kWebBind)]) c.web_bind = defaults.web_bind();
  return c;
}

Result<EndpointConfig> parse_endpoint_config(std::string_view text) {
  return parse_endpoint_config(text, ConfigDefaults::from_process());
}

// Plain keys have to come before the first table header, because in TOML a key after a header
// belongs to that table.
std::string render_endpoint_config(const EndpointConfig& c) {
  std::string out;
  for (const auto& e : records::plain_entries(c)) {
    if (e.value) out += toml_key(e.key) + " = " + *e.value + "\n";
  }
  if (c.shares) {
    out += "\n[shares]\n";
    for (const auto& e : records::shares_entries(*c.shares)) out += e.key + " = " + *e.value + "\n";
  }
  // An empty list writes nothing, and the reader gives an empty list for the missing key.
  for (const auto& s : c.authorized_shares) {
    out += "\n[[authorized_shares]]\n" + records::render_authorized_share(s);
  }
  // The header is written even if no transfer value is set. Reading back an empty [transfer] gives
  // a present record with nothing in it, not an absent one, so the difference survives a round
  // trip.
  if (c.transfer) {
    out += "\n[transfer]\n";
    for (const auto& e : records::transfer_entries(*c.transfer)) {
      if (e.value) out += e.key + " = " + *e.value + "\n";
    }
  }
  return out;
}

}  // namespace tarnbeck::config
