// OVERVIEW: the NAS kinds of this build and their texts.
#pragma once

#include <string_view>

namespace tarnbeck::agent {

// The only NAS kind of this build.
enum class NasKind { kSynology };
std::string_view nas_kind_name(NasKind kind);  // "synology"

}  // namespace tarnbeck::agent
