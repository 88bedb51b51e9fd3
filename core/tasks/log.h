// The log target of the cloud task handler and its helpers (internal).
#pragma once

namespace tarnbeck::tasks::detail {

inline constexpr char kHandlerTarget[] = "tarnbeck_core::webrtc::handler";

}  // namespace tarnbeck::tasks::detail
