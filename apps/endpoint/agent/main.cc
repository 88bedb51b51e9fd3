// tarnbeck-agent: the background agent.
#include <cstdio>
#include <cstring>

#include "core/base/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("tarnbeck-agent %.*s (%.*s)\n", int(tarnbeck::version().size()),
                  tarnbeck::version().data(), int(tarnbeck::build_id().size()),
                  tarnbeck::build_id().data());
      return 0;
    }
  }
  std::fprintf(stderr, "tarnbeck-agent: the agent cannot run yet; try --version\n");
  return 1;
}
