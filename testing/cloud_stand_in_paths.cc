/*
 * Returns two strings fixed at compile time; without build definitions they fall back to
 * /usr/bin/python3 and the current working folder.
 */
#include "testing/cloud_stand_in_paths.h"

#ifndef TARNBECK_CONFIGURED_PYTHON
#define TARNBECK_CONFIGURED_PYTHON "/usr/bin/python3"
#endif
#ifndef TARNBECK_CONFIGURED_SOURCE_DIR
#define TARNBECK_CONFIGURED_SOURCE_DIR "."
#endif

namespace tarnbeck::testkit {

const char* configured_python() { return TARNBECK_CONFIGURED_PYTHON; }
const char* configured_source_dir() { return TARNBECK_CONFIGURED_SOURCE_DIR; }

}  // namespace tarnbeck::testkit
