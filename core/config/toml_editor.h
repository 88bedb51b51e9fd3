// OVERVIEW: edits an existing TOML document in place, keeping what it does not touch: comments,
// blank lines, key order, quoting and unknown keys and tables.
//
// The caller states the wanted content of the keys and tables it owns; the editor turns that
// into text edits against the original document and applies them at finish(). A value that is
// already equal (same rendered form) is left byte for byte. New keys go after the last entry of
// their table (for the root table: before the first table header); new tables go at the end.
//
// Edits refer to positions of the original text, so each key or table is stated once per editor.
// Values are passed as rendered TOML text (toml_text.h). Not thread-safe; one editor per save.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::config {

class TomlEditor {
 public:
  struct Entry {
    std::string key;
    std::optional<std::string> value;  // rendered TOML value; none removes the key
  };

  // Errors: kCorrupt with the reader's positioned text when |text| is not valid TOML.
  static Result<TomlEditor> open(std::string text);

  TomlEditor(TomlEditor&&) noexcept;
  TomlEditor& operator=(TomlEditor&&) noexcept;
  ~TomlEditor();

  // Root keys. |alias|, when given and present in the document while |key| is not, is the
  // spelling to replace (its key text is rewritten to |key|); when both are present the alias
  // entry is removed.
  void set_root(const Entry& entry, std::string_view alias = {});

  // A table [name] with exactly the keys of |known_keys| owned by the caller: none removes the
  // whole table; otherwise each known key takes its value from |entries| (absent there: removed)
  // and keys not in |known_keys| stay. A table written in another form (inline, dotted keys) is
  // replaced by a fresh section at the end of the document.
  void set_table(std::string_view name, const std::vector<std::string>& known_keys,
                 const std::optional<std::vector<Entry>>& entries);

  // The array of tables [[name]]: all its elements are replaced by |bodies| (each the key lines
  // of one element, ending in a line feed), placed where the first old element stood, else at
  // the end. Call only when the content changed.
  void replace_array_of_tables(std::string_view name, const std::vector<std::string>& bodies);

  // Applies the edits and checks that the result is valid TOML.
  // Errors: kInternal when the edited text does not parse (a bug; the caller keeps the file).
  Result<std::string> finish();

 private:
  struct Impl;
  explicit TomlEditor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnbeck::config
