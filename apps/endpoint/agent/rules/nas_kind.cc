#include "apps/endpoint/agent/rules/nas_kind.h"

namespace tarnbeck::agent {

std::string_view nas_kind_name(NasKind) { return "synology"; }

}  // namespace tarnbeck::agent
