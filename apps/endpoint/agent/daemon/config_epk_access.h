// "config.toml" as the key-pinning code reaches it: tasks::ConfigEpkAccess
// (core/tasks/config_epk_access.h), shared with the key rotation push.
#pragma once

#include "core/tasks/config_epk_access.h"

namespace tarnbeck::agent {

using ConfigEpkAccess = tasks::ConfigEpkAccess;

}  // namespace tarnbeck::agent
