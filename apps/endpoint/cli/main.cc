// tarnbeck: the command-line program.
#include "apps/endpoint/cli/commands/entry.h"

int main(int argc, char** argv) { return tarnbeck::cli::program_main(argc, argv); }
