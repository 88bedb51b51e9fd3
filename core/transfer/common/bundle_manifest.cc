#include "core/transfer/common/bundle_manifest.h"

namespace tarnbeck::transfer {

std::string write_bundle_entries(const std::vector<BundleEntry>& entries) {
  return codec::write(entries);
}

Result<std::vector<BundleEntry>> read_bundle_entries(std::string_view json) {
  return codec::read<std::vector<BundleEntry>>(json);
}

Result<BundleManifest> deserialize_bundle_manifest(std::string_view json) {
  return codec::read<BundleManifest>(json);
}

Result<EncryptionMeta> deserialize_encryption_meta(std::string_view json) {
  return codec::read<EncryptionMeta>(json);
}

Result<std::optional<EncryptionMeta>> deserialize_option_encryption_meta(std::string_view json) {
  return codec::read<std::optional<EncryptionMeta>>(json);
}

}  // namespace tarnbeck::transfer
