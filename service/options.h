// The command line of pg_vela_central. Every flag, with its default, is in the usage text
// (`usageText`, options.cpp), which `pg_vela_central --help` prints and a wrong command line
// shows on standard error; the README's "Flags" table follows it.
//
// A password belongs in the environment (PGPASSWORD) or ~/.pgpass, not in --db: a command line
// is visible to every user of the host.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "service/api/api.h"
#include "service/http/listeners.h"
#include "service/storage/pg_store.h"

namespace vela::central {

struct CommandLine {
  ServerOptions server;
  std::string conninfo = "dbname=pg_vela_central";
  std::string region = "br";
  std::string panelURL;
  std::string adminTokenFile;
  std::string operatorTokenFile = "pg_vela_central.operator-token";
  std::string readyFile;
  size_t dbConnections = 8;
  size_t maxPayloadBytes = 4 << 20;
  PayloadLimits payloadLimits;
  RateSettings registrations;
  StoreSettings storage;  // its `connections` is dbConnections
  bool help = false;      // --help: print the usage and exit 0; nothing else was checked
};

// The usage of every flag, ending in a newline.
const char* usageText();

Result<Endpoint> parseEndpoint(const std::string& text);
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

}  // namespace vela::central
