// OVERVIEW: small typed views of "config.toml" for the commands that need one or two of the
// agent's keys, and of the agent's local status answer. Each view names only its keys; every
// other key is skipped whatever it holds, keys inside tables are never looked at, a key of the
// wrong type fails the whole view, and the document must be UTF-8 (a leading byte-order mark
// is skipped) and valid TOML (JSON for the status views) as a whole.
//
//   EpkPartial          the key-pinning state: epk_pinned_key, epk_pinned_fingerprint,
//                       epk_pending_key, epk_pending_fingerprint (texts), epk_removal_pending
//                       (boolean, false when absent)
//   PendingFingerprint  epk_pending_fingerprint alone
//   ConfigFragment      endpoint_name, and (with_shares) the array authorized_shares of
//                       ShareFragment {name, local_path}, in file order
//   StatusShape         data.update_hint of the agent's GET /api/status answer
//
// Errors carry the reader's text with the key path and the position where it has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::cli {

struct EpkPartial {
  std::optional<std::string> epk_pinned_key;
  std::optional<std::string> epk_pinned_fingerprint;
  std::optional<std::string> epk_pending_key;
  std::optional<std::string> epk_pending_fingerprint;
  bool epk_removal_pending = false;
  bool operator==(const EpkPartial&) const = default;
};

struct ShareFragment {
  std::string name;
  std::string local_path;
  bool operator==(const ShareFragment&) const = default;
};

struct ConfigFragment {
  std::optional<std::string> endpoint_name;
  std::vector<ShareFragment> authorized_shares;  // only read by the form with shares
  bool operator==(const ConfigFragment&) const = default;
};

Result<EpkPartial> read_epk_partial(std::string_view text);
// The pending fingerprint (an empty text stays empty); none when absent.
Result<std::optional<std::string>> read_pending_fingerprint_view(std::string_view text);
Result<ConfigFragment> read_config_fragment(std::string_view text, bool with_shares);

// The update hint of a status answer: none when "data" or "update_hint" is absent or null.
// Errors: not JSON (trailing text included), a member of the wrong kind, a repeated member.
Result<std::optional<std::string>> read_status_update_hint(std::string_view body);

}  // namespace tarnbeck::cli
