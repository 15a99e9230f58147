// The run cycle: the fixed order of one run, from the early argument scan to the exit status.
#pragma once

namespace vela {

// Performs one run of the agent and returns the process exit status.
int runAgent(int argc, char** argv);

}  // namespace vela
