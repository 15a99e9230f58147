// The command line of pg_vela_central.
//
//   --https ADDR:PORT        an HTTPS listener (repeatable); needs --cert and --key
//   --http ADDR:PORT         a plain-HTTP listener on a loopback address (repeatable)
//   --cert FILE, --key FILE  PEM certificate chain and private key of the HTTPS listeners
//   --ticket-key-file FILE   TLS session-ticket key shared by every service that reads the same
//                            file: 80 random bytes (`openssl rand 80 > FILE`), so an agent's
//                            ticket from one service resumes on another; without it each
//                            listener makes its own. SIGHUP reads it again: a new key issues
//                            tickets, the one before it still resumes them
//   --db CONNINFO            libpq connection string (default "dbname=pg_vela_central")
//   --release-dir DIR        files served under /pg_vela/latest/
//   --region CODE            the region this service answers for: br, au, ca or eu (default br)
//   --panel-url URL          web panel base; when given, registration answers carry claim_url
//   --admin ADDR:PORT        the admin listener, loopback only (port 0: any free port)
//   --admin-token-file FILE  the admin listener's bearer token (first line of the file)
//   --operator-token-file FILE  where the first start writes the web panel's operator token
//                            (mode 0600; default "pg_vela_central.operator-token" in the
//                            working directory); later starts leave it alone
//   --ready-file FILE        written once every listener accepts: {"admin_port": N, "pid": N}
//   --threads N              workers that run requests, shared by all listeners (default 32)
//   --io-threads N           event-loop threads of the HTTPS/HTTP listeners (default: one per
//                            core; the admin listener always has one of its own)
//   --db-connections N       storage connections (default 8)
//   --max-payload-bytes N    largest decompressed payload accepted (default 4 MiB)
//   --max-payload-lines N    most lines a payload may have (default 20000)
//   --max-line-bytes N       longest payload line accepted (default 262144)
//   --registrations-per-minute N, --registration-burst N
//                            registrations allowed per client address (default 10 a minute,
//                            20 at once); more get 429 with Retry-After
//   --db-statement-timeout-ms N, --db-lock-timeout-ms N
//                            timeouts of every storage statement (default 2500 and 1000)
//   --db-wait-ms N           longest wait for a free storage connection (default 500); then 503
//   --retain-days N          days of payloads and metric lines kept besides the current one
//                            (default 35); older days are dropped a few times a day
//
// Limits of the HTTP layer (routes.h); a request over one is answered 413/415/431/503 and its
// connection closed:
//   --max-header-bytes N     request line and header fields together (default 16384)
//   --max-header-count N     header fields (default 64)
//   --max-ingest-body-bytes N  ingest body (default: the sealed size of a payload of
//                            --max-payload-bytes: 5,614,288 bytes for 4 MiB)
//   --max-auth-body-bytes N  registration, profile, association and admin bodies (default 65536)
//   --max-form-body-bytes N  panel forms and any other body (default 16384)
//   --read-timeout-ms N      a whole request, header and body, must arrive within (default 10000)
//   --idle-timeout-ms N      a kept-alive connection waits this long for its next request
//                            (default 5000)
//   --write-timeout-ms N     an answer must be taken within (default 10000)
//   --max-connections N      open connections of the HTTPS and HTTP listeners (default 512)
//   --max-connections-per-address N  of them from one client address (default 64)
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
};

Result<Endpoint> parseEndpoint(const std::string& text);
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

}  // namespace vela::central
