// Test helpers of the agent's unit tests: a log capture and running a coroutine to its end.
#pragma once

#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::agent::testing {

using testkit::LogCapture;
using testkit::run_sync;

}  // namespace tarnbeck::agent::testing
