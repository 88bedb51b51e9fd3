// tarnbeck-agent: the background agent.
#include "apps/endpoint/agent/agent_main.h"

int main(int argc, char** argv) { return tarnbeck::agent::agent_main(argc, argv); }
