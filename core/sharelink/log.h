// The log target of the share-link tasks: they run beside the cloud task handler and log under
// its target, so one filter shows the handler's lines and the share-link tasks' together.
#pragma once

namespace tarnbeck::sharelink {

inline constexpr char kLogTarget[] = "tarnbeck_core::webrtc::handler";

}  // namespace tarnbeck::sharelink
