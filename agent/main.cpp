// pg_vela: one run of the monitoring agent, then exit.
#include "agent/run_cycle.h"

int main(int argc, char** argv) { return vela::runAgent(argc, argv); }
