#include "core/cloud/records/folder_manifest.h"

#include <nlohmann/json.hpp>

namespace tarnbeck::cloud {

bool is_bundle_manifest_text(std::string_view manifest_text) {
  // Read by the record's shape, never by a text search: a folder manifest may name files
  // "format" and "bundle".
  const nlohmann::json doc = nlohmann::json::parse(manifest_text, nullptr, false);
  if (doc.is_object()) {
    auto format = doc.find("format");
    return format != doc.end() && format->is_string() && *format == "bundle";
  }
  // The positional form of a bundle manifest begins with its format word.
  return doc.is_array() && !doc.empty() && doc.front().is_string() && doc.front() == "bundle";
}

}  // namespace tarnbeck::cloud
