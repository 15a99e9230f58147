// The whole life of pg_vela_central behind its main(): reads the command line, opens storage,
// makes the operator token on a first start, starts the listeners, writes the ready file and
// serves until SIGINT or SIGTERM. On either it stops accepting, lets the requests already read
// finish for up to 5 s and returns. SIGHUP reads the certificate, the key and the ticket-key file
// again without dropping a connection, and logs one line starting "pg_vela_central: reload" that
// says what was taken or what was refused. Returns the process's exit status: 0 after a stop
// signal and after --help, 1 when storage or a listener cannot be set up (an address already in
// use among them), 2 for a bad command line (the message and the usage go to standard error).
//
// The test build passes a factory of `TestHooks` (faults per listener, its own admin routes);
// the production executable passes none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/http/listeners.h"

namespace vela::central {

using HooksFactory = std::function<std::unique_ptr<TestHooks>(const ServerOptions&)>;

int runCentral(const std::vector<std::string>& args, const HooksFactory& hooksFactory = {});

}  // namespace vela::central
