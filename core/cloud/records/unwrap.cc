#include "core/cloud/records/unwrap.h"

namespace tarnbeck::cloud {

Result<std::vector<TransferSlim>> read_active_transfers_envelope(std::string_view body) {
  EP_ASSIGN_OR_RETURN(auto envelope, codec::read<Envelope<std::vector<TransferSlim>>>(body));
  return std::move(envelope.data);
}

Result<std::optional<KvBody>> read_progress_envelope(std::string_view body) {
  EP_ASSIGN_OR_RETURN(auto envelope, codec::read<Envelope<std::optional<KvBody>>>(body));
  return std::move(envelope.data);
}

}  // namespace tarnbeck::cloud
