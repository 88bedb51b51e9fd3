/*
 * Converts a full endpoint record to JSON through the codec.
 */
#include "core/cloud/records/peer.h"

namespace tarnbeck::cloud {

nlohmann::json endpoint_value(const Endpoint& e) { return codec::to_json_value(e); }

}  // namespace tarnbeck::cloud
