/*
 * Turns any difference between the answered key and the fixed one into an error; the URL plays no
 * part.
 */
#include "core/cloud/records/share_link_package.h"

namespace tarnbeck::cloud {

Result<void> check_package_index_key(const ShareLinkPackageIndexUpload& answer) {
  if (answer.key != kPackageIndexKey) {
    return Error(Errc::kProtocol, "Cloud package index key mismatch");
  }
  return ok();
}

}  // namespace tarnbeck::cloud
