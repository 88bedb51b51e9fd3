#include "core/cloud/records/folder_manifest.h"

namespace tarnbeck::cloud {

bool is_bundle_manifest_text(std::string_view manifest_text) {
  return manifest_text.find("\"format\"") != std::string_view::npos &&
         manifest_text.find("\"bundle\"") != std::string_view::npos;
}

}  // namespace tarnbeck::cloud
