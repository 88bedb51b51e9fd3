// OVERVIEW: the TOML reader's glue (internal to core/config): parsing without exceptions,
// value conversion with the reader's error texts, and positioned error messages.
//
// Error texts: "TOML parse error at line {}, column {}", the offending line with the value
// marked, then the message ("invalid type: integer `5`, expected a string",
// "invalid value: integer `70000`, expected u16", "missing field `name`",
// "duplicate field `endpoint_token`", ...).
#pragma once

#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/config/utc_time.h"

namespace tarnbeck::config::tomlx {

// Parses |text|; the error (kCorrupt) carries the positioned reader text.
Result<toml::table> parse(std::string_view text);

// Reading context: the document text, for positioned messages.
class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  // A positioned error at |node| (or without position when it has none).
  Error error_at(const toml::node& node, std::string_view message) const;
  Error error_at(const toml::source_region& where, std::string_view message) const;

  // "invalid type: {found}, expected {want}" at the node.
  Error invalid_type(const toml::node& node, std::string_view want) const;

  Result<std::string> string(const toml::node& node) const;
  Result<bool> boolean(const toml::node& node) const;
  // Integers in [0, max]; |want| names the type ("u16", "u32", "u64").
  Result<std::uint64_t> unsigned_int(const toml::node& node, std::uint64_t max,
                                     std::string_view want) const;
  Result<std::vector<std::string>> string_array(const toml::node& node) const;
  // An RFC 3339 string, converted to UTC.
  Result<UtcTime> utc_time(const toml::node& node) const;

  std::string_view doc() const { return doc_; }

 private:
  std::string_view doc_;
};

// "integer `5`", "boolean `true`", "string \"x\"", "floating point `1.5`", "sequence", "map".
std::string describe(const toml::node& node);

// The entries of a table in document order (toml++ keeps keys sorted).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table);

// The fields of a record given either as a table (by exact key) or as an array of its values in
// field order. |fields| are the field names in declared order; the result holds, per field, the
// node or null. A table key met twice cannot occur (TOML refuses it). Unknown keys are skipped.
// Errors: a value that is neither a table nor an array ("invalid type: ..., expected struct
// {name}"), an array longer than the field list ("invalid length {n}, expected struct {name}
// with {k} elements").
Result<std::vector<const toml::node*>> record_fields(const Reader& r, const toml::node& node,
                                                     std::string_view struct_name,
                                                     const std::vector<std::string_view>& fields);

// For an array-form record missing a required value: "invalid length {n}, expected struct
// {name} with {k} elements".
Error invalid_length(const Reader& r, const toml::node& node, size_t got,
                     std::string_view struct_name, size_t want);

}  // namespace tarnbeck::config::tomlx
