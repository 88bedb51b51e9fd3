// The log target of the object-store receive.
#pragma once

namespace tarnbeck::objectstore {

inline constexpr char kLogTarget[] = "tarnbeck_core::objectstore::receiver";

}  // namespace tarnbeck::objectstore
