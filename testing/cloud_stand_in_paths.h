// The Python interpreter and source folder the build was configured with, for starting the
// cloud stand-in. They live in cloud_stand_in_paths.cc, compiled on its own: the folder differs
// from one checkout to the next, and only that small file then misses the compiler cache.
#pragma once

namespace tarnbeck::testkit {

const char* configured_python();
const char* configured_source_dir();

}  // namespace tarnbeck::testkit
