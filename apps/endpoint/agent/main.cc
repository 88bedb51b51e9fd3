// tarnbeck-agent: the background agent.
#include "apps/endpoint/agent/agent_main.h"
#include "platform/large_buffer.h"

int main(int argc, char** argv) {
  // Upload parts and transfer chunks of several MiB come and go all the time: their memory goes
  // back to the system when they are freed, so resident memory follows what is actually held.
  tarnbeck::platform::map_large_allocations();
  return tarnbeck::agent::agent_main(argc, argv);
}
