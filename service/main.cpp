// pg_vela_central: the reference central service. Answers the agent's ingest, health,
// registration, association and profile requests, serves release files and the web panel, and
// keeps everything in PostgreSQL. Runs until SIGINT or SIGTERM (run.h).
#include <string>
#include <vector>

#include "service/run.h"

int main(int argc, char** argv) {
  return vela::central::runCentral(std::vector<std::string>(argv + 1, argv + argc));
}
