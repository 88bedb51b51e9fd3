/*
 * Judges signed records against one organisation key, either directly or through an agent key that
 * a grant signed by that key vouches for. Construction checks the key and loads both stores, and
 * the task and request checks then share those maps through EpkVerifierAccess. Each of these two
 * checks settles form and scope first, picks the signer, verifies the signature over a payload
 * rebuilt from the caller's values, and only then saves a changed copy of its map and swaps it in.
 * The rotation check stands apart: it takes its key as text and touches no verifier state.
 */
#include "core/crypto/epk_verifier.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/base/ascii.h"
#include "core/crypto/epk_payloads.h"
#include "core/crypto/strict_base64.h"
#include "platform/files.h"

namespace tarnbeck::crypto {
namespace fs = std::filesystem;

namespace {

// The larger value comes first because unsigned subtraction would wrap: 5 and 8 give 3 in either
// order.
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// A sum that would pass the 64-bit maximum stops there. A wrapped sum would turn a grant time near
// the maximum into a tiny one and make the grant look long expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Accepts exactly 16 hex digits in either case. The case is kept for the signed payload, while
// verify_epk_request lowers it for the replay key.
bool is_hex_nonce(std::string_view nonce) {
  if (nonce.size() != 16) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// With a restriction list present, |scope| must be an object naming at least one id under
// |members|, every named id a string in |allowed|. A member holding something other than a
// string is refused rather than overlooked.
bool ids_covered(const nlohmann::json& scope, std::initializer_list<const char*> members,
                 const std::vector<std::string>& allowed) {
  if (!scope.is_object()) return false;
  // Without this flag a scope that names none of the members would pass, since the loop would find
  // nothing to object to.
  bool named = false;
  for (const char* member : members) {
    auto it = scope.find(member);
    if (it == scope.end()) continue;
    if (!it->is_string()) return false;
    if (!contains(allowed, it->get_ref<const std::string&>())) return false;
    named = true;
  }
  return named;
}

// Equality of two JSON values by kind and value: integers (signed or unsigned) equal integers
// of the same value, floats equal floats, null equals only null; objects compare member by
// member regardless of order.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  // The JSON library keeps a parsed 3 as unsigned and a 3 assigned from a C++ int as signed, so
  // both kinds must count as integers before types are compared.
  const auto is_int = [](const nlohmann::json& v) {
    return v.type() == T::number_integer || v.type() == T::number_unsigned;
  };
  if (is_int(a) && is_int(b)) {
    // Signs are compared before values, because -1 read as unsigned would equal
    // 18446744073709551615.
    const bool a_neg = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    const bool b_neg = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // From here on a mixed pair such as 1 and 1.0 is unequal. The library's own == would convert the
  // integer and call them equal, which is why containers are walked by hand above the default
  // case.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    case T::object:
      // Keys are unique within an object, so equal sizes plus a match for each key of |a| leave no
      // room for an extra key in |b|.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    case T::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

std::optional<Bytes> decode_signature(std::string_view text) {
  auto sig = decode_base64(text);
  // An Ed25519 signature is 64 bytes, so any other length is refused before a key is involved.
  if (!sig || sig->size() != 64) return std::nullopt;
  return sig;
}

// Loads one store file. Only a file that does not exist gives nothing to load; any other
// failure to look at it or read it makes the store unavailable rather than empty.
EpkResult<std::optional<std::string>> load_store_text(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is not mistaken for a missing
  // file; it goes on to the read, which fails.
  const fs::file_status status = fs::symlink_status(path, ec);
  // This test precedes the one on |ec| because a missing file may set |ec| as well, and a first
  // start would then be refused.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return std::unexpected(EpkError::kReplayStoreUnavailable);
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(EpkError::kReplayStoreUnavailable);
  return std::optional<std::string>(std::move(*text));
}

void prune(NonceMap& cache, std::uint64_t now) {
  // The first comparison also keeps the subtraction from wrapping. With the clock at 100000, an
  // entry of 40000 has age 60000 and goes, one of 40001 stays, and one of 105000 stays.
  std::erase_if(cache, [now](const auto& entry) {
    // A time later than the clock counts as age 0.
    return entry.second <= now && now - entry.second >= kEpkReplayRetentionMs;
  });
}

}  // namespace

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives the free functions access to the verifier's state.
struct EpkVerifierAccess {
  static const Ed25519VerifyingKey& org_key(const EpkVerifier& v) { return v.org_key_; }
  static std::uint64_t now(const EpkVerifier& v) { return v.clock_(); }
  // The accessors without const hand out the verifier's own maps and its last accepted time, so an
  // assignment through them changes the verifier.
  static NonceMap& replay(EpkVerifier& v) { return v.replay_; }
  static RevisionMap& revisions(EpkVerifier& v) { return v.revisions_; }
  static const fs::path& nonce_path(const EpkVerifier& v) { return v.nonce_path_; }
  static const fs::path& revision_path(const EpkVerifier& v) { return v.revision_path_; }
  static std::uint64_t& last_accepted(EpkVerifier& v) { return v.last_accepted_ms_; }
};
using A = EpkVerifierAccess;

EpkResult<EpkVerifier> new_epk_verifier(std::string_view org_public_key_b64,
                                        fs::path nonce_store_path, EpkClock clock) {
  auto key = Ed25519VerifyingKey::from_base64(org_public_key_b64);
  if (!key) return std::unexpected(EpkError::kSignatureInvalid);
  // Taken before the next line moves the key away.
  std::string fingerprint = key_fingerprint_of(key->bytes());
  EpkVerifier verifier(std::move(*key), std::move(fingerprint), std::move(clock));
  const std::uint64_t now = verifier.clock_();
  // Starting from the load time means the first accepted request prunes only if it comes more than
  // 60000 ms after construction; older entries are dropped just below.
  verifier.last_accepted_ms_ = now;

  // Derived while |nonce_store_path| still holds its value, as it is moved into the verifier at
  // the end.
  const fs::path revision_path = task_revision_store_path(nonce_store_path);
  auto nonce_text = load_store_text(nonce_store_path);
  if (!nonce_text) return std::unexpected(nonce_text.error());
  // The outer result says whether the store could be looked at, the inner optional whether there
  // is a file. A file that exists but is empty still goes to the parser.
  if (*nonce_text) {
    auto cache = read_nonce_store(**nonce_text);
    if (!cache) return std::unexpected(EpkError::kReplayStoreUnavailable);
    verifier.replay_ = std::move(cache->entries);
    // Only the map in memory shrinks here; the file keeps the old entries until the next accepted
    // request saves it.
    prune(verifier.replay_, now);
  }
  auto revision_text = load_store_text(revision_path);
  if (!revision_text) return std::unexpected(revision_text.error());
  if (*revision_text) {
    auto revisions = read_task_revision_store(**revision_text);
    if (!revisions) return std::unexpected(EpkError::kReplayStoreUnavailable);
    // Revisions are not pruned by age: a forgotten one would let an older authorisation of the
    // same task be accepted again.
    verifier.revisions_ = std::move(revisions->entries);
  }
  verifier.nonce_path_ = std::move(nonce_store_path);
  verifier.revision_path_ = revision_path;
  return verifier;
}

std::string encode_public_key(const EpkVerifier& verifier) {
  return encode_base64(verifier.organisation_key().bytes());
}

EpkResult<VerifiedGrant> verify_epk_grant(const EpkVerifier& verifier,
                                          std::string_view expected_org_id,
                                          const EpkDelegationGrantV1& grant, bool check_time,
                                          std::uint64_t now_ms) {
  if (grant.version != 1 || grant.org_id != expected_org_id) {
    return std::unexpected(EpkError::kGrantInvalid);
  }
  auto sig = decode_signature(grant.signature);
  // The payload is rebuilt from the grant's fields, so a signed field that was changed, the label
  // for example, no longer matches the signature.
  if (!sig || !A::org_key(verifier).verify(as_bytes(epk_grant_payload(grant)), *sig)) {
    return std::unexpected(EpkError::kGrantInvalid);
  }
  // The order test runs first and short-circuits, so the subtraction after it cannot wrap. It also
  // refuses an empty period, where both times are equal.
  if (grant.not_before >= grant.expires_at ||
      grant.expires_at - grant.not_before > kEpkMaxGrantSpanMs) {
    return std::unexpected(EpkError::kGrantInvalid);
  }
  // Both ends are inclusive: a grant that expired exactly 300000 ms ago still passes, and one
  // millisecond later it does not.
  if (check_time && (saturating_add(now_ms, kEpkGrantClockToleranceMs) < grant.not_before ||
                     saturating_add(grant.expires_at, kEpkGrantClockToleranceMs) < now_ms)) {
    return std::unexpected(EpkError::kGrantExpired);
  }
  auto agent = Ed25519VerifyingKey::from_base64(grant.agent_public_key);
  if (!agent) return std::unexpected(EpkError::kGrantInvalid);
  std::string fingerprint = key_fingerprint_of(agent->bytes());
  return VerifiedGrant{std::move(*agent), std::move(fingerprint)};
}

bool epk_grant_covers_task(const EpkGrantScopeV1& scope, std::string_view kind,
                           const nlohmann::json& task_scope) {
  // Tested before the list of kinds, so a grant that names this kind gains nothing by it.
  if (kind == "file-request") return false;  // only the organisation key itself may sign these
  if (!contains(scope.kinds, kind)) return false;
  // An absent list means no restriction, whereas a present but empty list covers no task at all.
  // Endpoint and share lists are applied independently, and a grant with both needs an id of each
  // sort in the scope.
  if (scope.endpoint_ids &&
      !ids_covered(task_scope, {"sourceEndpointId", "targetEndpointId", "endpointId"},
                   *scope.endpoint_ids)) {
    return false;
  }
  if (scope.share_ids &&
      !ids_covered(task_scope, {"sourceShareId", "targetShareId", "shareId"}, *scope.share_ids)) {
    return false;
  }
  return true;
}

EpkResult<void> verify_epk_task_auth(EpkVerifier& verifier, const EpkTaskAuthV1& auth,
                                     const EpkTaskView& expected) {
  // The comparison ties the record to the caller's task, and the payload below is built from
  // |expected|, so the signature is checked over exactly what the caller is about to act on.
  if (auth.version != 1 || expected.version != 1 || auth.org_id != expected.org_id ||
      auth.kind != expected.kind || auth.task_id != expected.task_id ||
      auth.revision != expected.revision || !json_equal(auth.scope, expected.scope)) {
    return std::unexpected(EpkError::kSignatureInvalid);
  }
  RevisionMap& store = A::revisions(verifier);
  auto stored = store.find(auth.task_id);
  if (stored != store.end() && stored->second.revision > auth.revision) {
    return std::unexpected(EpkError::kTaskRevisionSuperseded);
  }
  auto sig = decode_signature(auth.signature);
  if (!sig) return std::unexpected(EpkError::kSignatureInvalid);

  const std::uint64_t now = A::now(verifier);
  std::optional<VerifiedGrant> delegated;
  if (auth.grant) {
    // The time window is left out for now: whether it applies depends on whether this is a repeat,
    // and telling that needs the agent fingerprint this call returns.
    auto grant = verify_epk_grant(verifier, expected.org_id, *auth.grant, false, now);
    if (!grant) return std::unexpected(grant.error());
    if (!epk_grant_covers_task(auth.grant->scope, auth.kind, expected.scope)) {
      return std::unexpected(EpkError::kGrantScopeExceeded);
    }
    delegated = std::move(*grant);
  }
  // Both references may point into |delegated|, which is why it is declared outside the block
  // above and must stay unchanged until the end.
  const Ed25519VerifyingKey& signer = delegated ? delegated->agent_key : A::org_key(verifier);
  const std::string& signer_fp = delegated ? delegated->agent_fingerprint : verifier.fingerprint();

  const std::string payload = epk_task_payload(expected);
  const std::string hash = to_lower_hex(sha256(as_bytes(payload)));

  bool repeat = false;
  bool check_grant_time = true;
  // A stored entry with the same payload but another signer matches no branch below, so it is
  // treated as new: the grant's time is checked and the entry is rewritten with the new signer.
  if (stored != store.end() && stored->second.revision == auth.revision) {
    const DurableTaskAcceptance& entry = stored->second;
    if (!entry.payload_hash) {
      check_grant_time = false;  // taken over from the older store form: rewritten below
    } else if (*entry.payload_hash != hash) {
      return std::unexpected(EpkError::kTaskRevisionConflict);
    } else if (entry.signer_fingerprint && *entry.signer_fingerprint == signer_fp) {
      repeat = true;
      check_grant_time = false;
    }
  }
  // The second pass uses the same |now| and adds only the time test to what the first pass
  // checked.
  if (auth.grant && check_grant_time) {
    auto timed = verify_epk_grant(verifier, expected.org_id, *auth.grant, true, now);
    if (!timed) return std::unexpected(timed.error());
  }
  // Repeats are verified too, and nothing has been stored up to this point, so a bad signature
  // leaves no trace.
  if (!signer.verify(as_bytes(payload), *sig)) return std::unexpected(EpkError::kSignatureInvalid);
  if (repeat) return {};

  RevisionMap copy = store;
  // One entry is kept per task id: accepting revision 4 overwrites revision 3, and an entry
  // without a hash gains its hash and signer here.
  copy[auth.task_id] = DurableTaskAcceptance{auth.revision, hash, signer_fp};
  if (auto saved = save_task_revision_store(A::revision_path(verifier), copy); !saved) {
    return saved;
  }
  store = std::move(copy);
  return {};
}

EpkResult<void> verify_epk_request(EpkVerifier& verifier, std::string_view endpoint_id,
                                   std::string_view protocol, const nlohmann::json& body,
                                   std::uint64_t ts, std::string_view nonce,
                                   std::string_view signature,
                                   const EpkDelegationContext* delegation) {
  // Read once, so the window, the grant's period and the recorded time all rest on the same
  // instant.
  const std::uint64_t now = A::now(verifier);
  if (abs_diff(now, ts) > kEpkRequestWindowMs) return std::unexpected(EpkError::kTimestampExpired);
  if (!is_hex_nonce(nonce)) return std::unexpected(EpkError::kInvalidNonce);

  std::optional<VerifiedGrant> delegated;
  if (delegation != nullptr) {
    auto grant = verify_epk_grant(verifier, delegation->org_id, *delegation->grant, true, now);
    if (!grant) return std::unexpected(grant.error());
    const EpkGrantScopeV1& scope = delegation->grant->scope;
    // "command" is refused even when the grant lists it. The endpoint list is held against the
    // addressed endpoint, the share list against ids in the body, and the body is not examined
    // when no share list is present.
    const bool covered =
        delegation->kind != "command" && contains(scope.kinds, delegation->kind) &&
        (!scope.endpoint_ids || contains(*scope.endpoint_ids, endpoint_id)) &&
        (!scope.share_ids || ids_covered(body, {"shareId", "destShareId"}, *scope.share_ids));
    if (!covered) return std::unexpected(EpkError::kGrantScopeExceeded);
    delegated = std::move(*grant);
  }
  const Ed25519VerifyingKey& signer = delegated ? delegated->agent_key : A::org_key(verifier);
  const std::string& signer_fp = delegated ? delegated->agent_fingerprint : verifier.fingerprint();

  NonceMap& cache = A::replay(verifier);
  // Lowering the case stops one nonce from counting twice as "ABCD..." and "abcd...". The
  // fingerprint in front keeps the nonces of different signers apart.
  std::string replay_key = signer_fp + ":" + ascii_lower(nonce);
  // Looking here before the signature check uses up nothing, because a nonce is entered only after
  // its signature has passed.
  if (cache.contains(replay_key)) return std::unexpected(EpkError::kReplayDetected);

  auto sig = decode_signature(signature);
  if (!sig ||
      !signer.verify(as_bytes(epk_request_payload(endpoint_id, protocol, body, ts, nonce)), *sig)) {
    return std::unexpected(EpkError::kSignatureInvalid);
  }

  NonceMap copy = cache;
  // The entry carries the local clock and not the sender's |ts|, so its age is measured by the
  // same clock that prune uses.
  copy[std::move(replay_key)] = now;
  std::uint64_t& last = A::last_accepted(verifier);
  // Pruning waits for more than 60000 ms since the last accepted request. Testing now > last first
  // keeps a clock that was set back from wrapping the difference; the new entry has age 0 and
  // survives.
  if (now > last && now - last > kEpkReplayRetentionMs) prune(copy, now);
  if (auto saved = save_nonce_store(A::nonce_path(verifier), copy); !saved) return saved;
  cache = std::move(copy);
  last = now;
  return {};
}

EpkResult<void> verify_epk_rotation(std::string_view pinned_key_b64,
                                    std::string_view new_public_key, std::uint64_t timestamp,
                                    std::string_view signature_b64, std::uint64_t now_ms) {
  // The timestamp is part of the signed payload as well, so an old rotation cannot be given a new
  // time without breaking its signature.
  if (abs_diff(now_ms, timestamp) > kEpkRequestWindowMs) {
    return std::unexpected(EpkError::kRotationExpired);
  }
  auto key = Ed25519VerifyingKey::from_base64(pinned_key_b64);
  auto sig = decode_signature(signature_b64);
  // A malformed pinned key, a malformed signature and a failed verification all get the same
  // answer.
  if (!key || !sig ||
      !key->verify(as_bytes(epk_rotation_payload(new_public_key, timestamp)), *sig)) {
    return std::unexpected(EpkError::kSignatureInvalid);
  }
  return {};
}

}  // namespace tarnbeck::crypto
