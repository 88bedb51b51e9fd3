/*
 * Turns a configuration text or a status answer into small structs. The configuration readers
 * share one path: parse_document cleans and parses the text, a tomlx::Reader built over that same
 * text checks the types, and the first failure ends the read, so a caller gets no half-filled
 * view. The status answer is JSON and goes through codec::read with its own record types.
 */
#include "apps/endpoint/cli/config/config_views.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/codec/codec.h"
#include "core/config/toml_support.h"

namespace tarnbeck::cli {

namespace {

namespace tomlx = config::tomlx;

// Text and table travel together because the readers are built over the cleaned text the table was
// parsed from; pairing the table with the raw input would shift positions by the three bytes of a
// byte-order mark.
struct Document {
  std::string text;
  toml::table table;
};

Result<Document> parse_document(std::string_view raw) {
  Document doc{std::string(raw), {}};
  if (doc.text.starts_with("\xEF\xBB\xBF")) doc.text.erase(0, 3);
  if (!is_valid_utf8(doc.text)) {
    return Error(Errc::kCorrupt, "stream did not contain valid UTF-8");
  }
  EP_ASSIGN_OR_RETURN(doc.table, tomlx::parse(doc.text));
  return doc;
}

// Keeps absent and empty apart: a null node gives none, while a key holding "" gives a set, empty
// text.
Result<std::optional<std::string>> text_field(const tomlx::Reader& r, const toml::node* node) {
  if (node == nullptr) return std::optional<std::string>();
  EP_ASSIGN_OR_RETURN(std::string value, r.string(*node));
  return std::optional<std::string>(std::move(value));
}

Result<ShareFragment> read_share(const tomlx::Reader& r, const toml::node& node) {
  ShareFragment share;
  if (const toml::table* t = node.as_table()) {
    std::optional<std::string> name, path;
    // Going in document order makes the first wrong field in the file the one that is reported;
    // the table's own order is by key.
    for (const auto& [key, value] : tomlx::in_document_order(*t)) {
      if (key->str() == "name") {
        EP_ASSIGN_OR_RETURN(name, text_field(r, value));
      } else if (key->str() == "local_path") {
        EP_ASSIGN_OR_RETURN(path, text_field(r, value));
      }
    }
    // Tested after the loop, since the fields may come in either order. An empty name counts as
    // present.
    if (!name) return r.error_at(node, "missing field `name`");
    if (!path) return r.error_at(node, "missing field `local_path`");
    return ShareFragment{std::move(*name), std::move(*path)};
  }
  // The array form goes by position: ["a", "/a", 1] gives name "a" and path "/a", and the third
  // element is ignored, while ["x"] fails with length 1.
  if (const toml::array* a = node.as_array()) {
    if (a->size() < 2) return tomlx::invalid_length(r, node, a->size(), "ShareFragment", 2);
    EP_ASSIGN_OR_RETURN(share.name, r.string(*a->get(0)));
    EP_ASSIGN_OR_RETURN(share.local_path, r.string(*a->get(1)));
    return share;
  }
  // A date or time is answered like a table that lacks its first field, not as a wrong type.
  if (node.is_date_time() || node.is_date() || node.is_time()) {
    return r.error_at(node, "missing field `name`");
  }
  return r.invalid_type(node, "struct ShareFragment");
}

}  // namespace

Result<EpkPartial> read_epk_partial(std::string_view text) {
  EP_ASSIGN_OR_RETURN(Document doc, parse_document(text));
  tomlx::Reader r(doc.text);
  EpkPartial view;
  for (const auto& [key, node] : tomlx::in_document_order(doc.table)) {
    const std::string_view k = key->str();
    if (k == "epk_pinned_key") {
      EP_ASSIGN_OR_RETURN(view.epk_pinned_key, text_field(r, node));
    } else if (k == "epk_pinned_fingerprint") {
      EP_ASSIGN_OR_RETURN(view.epk_pinned_fingerprint, text_field(r, node));
    } else if (k == "epk_pending_key") {
      EP_ASSIGN_OR_RETURN(view.epk_pending_key, text_field(r, node));
    } else if (k == "epk_pending_fingerprint") {
      EP_ASSIGN_OR_RETURN(view.epk_pending_fingerprint, text_field(r, node));
    } else if (k == "epk_removal_pending") {
      EP_ASSIGN_OR_RETURN(view.epk_removal_pending, r.boolean(*node));
    }
  }
  return view;
}

Result<std::optional<std::string>> read_pending_fingerprint_view(std::string_view text) {
  EP_ASSIGN_OR_RETURN(Document doc, parse_document(text));
  tomlx::Reader r(doc.text);
  return text_field(r, doc.table.get("epk_pending_fingerprint"));
}

Result<ConfigFragment> read_config_fragment(std::string_view text, bool with_shares) {
  EP_ASSIGN_OR_RETURN(Document doc, parse_document(text));
  tomlx::Reader r(doc.text);
  ConfigFragment view;
  for (const auto& [key, node] : tomlx::in_document_order(doc.table)) {
    if (key->str() == "endpoint_name") {
      EP_ASSIGN_OR_RETURN(view.endpoint_name, text_field(r, node));
    } else if (with_shares && key->str() == "authorized_shares") {
      // Only an array will do: a single [authorized_shares] table is refused, and one bad element
      // fails the whole view. Without with_shares the key is skipped, so neither matters.
      const toml::array* shares = node->as_array();
      if (shares == nullptr) return r.invalid_type(*node, "a sequence");
      for (const toml::node& element : *shares) {
        EP_ASSIGN_OR_RETURN(ShareFragment share, read_share(r, element));
        view.authorized_shares.push_back(std::move(share));
      }
    }
  }
  return view;
}

namespace {

struct StatusShape {
  std::optional<std::string> update_hint;
};
EP_RECORD(StatusShape, EP_FIELD(update_hint, "update_hint"));

struct Wrapper {
  std::optional<StatusShape> data;
};
EP_RECORD(Wrapper, EP_FIELD(data, "data"));

}  // namespace

// Both levels are optional, so an answer without "data" and one whose "data" lacks the hint both
// end as none; only a malformed answer is an error.
Result<std::optional<std::string>> read_status_update_hint(std::string_view body) {
  EP_ASSIGN_OR_RETURN(Wrapper wrapper, codec::read<Wrapper>(body));
  if (!wrapper.data) return std::optional<std::string>();
  return std::move(wrapper.data->update_hint);
}

}  // namespace tarnbeck::cli
