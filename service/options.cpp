/*
 * Turns the argument list into a CommandLine, or into an error message at the first argument that
 * does not fit. A single pass takes the arguments as pairs of flag and value and stores each value
 * straight into the result. Rules that concern several flags at once are tested only after that
 * pass, so flags may come in any order. Numeric flags are looked up by the type of the field they
 * fill, in three helpers that return a pointer into the result, and their text goes through one
 * shared number parser.
 */
#include "service/options.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"
#include "service/core/envelope.h"

namespace vela::central {

namespace {

// from_chars on an unsigned type reads plain decimal digits only, so "-5", "+5" and " 5" are
// refused. A number too large for size_t is reported through ec and refused as well, not wrapped.
Result<size_t> parseCount(const std::string& flag, const std::string& text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The comparison with the end of the text catches trailing characters: for "10k" from_chars
  // reads 10 and stops at the "k" without an error. Zero is refused for every flag that comes
  // through here, so 0 stays free to mean "not given".
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    return fail(flag + " needs a positive number, got \"" + text + "\"");
  }
  return v;
}

// Where a flag that takes a positive count goes.
std::optional<size_t*> countFlag(CommandLine& cl, const std::string& flag) {
  HttpLimits& l = cl.server.limits;
  // The table holds pointers into this particular cl, so it is built on each call. The returned
  // pointer is good for as long as cl lives; the parser writes through it at once.
  const std::pair<const char*, size_t*> table[] = {
      {"--threads", &cl.server.threads},
      {"--io-threads", &cl.server.ioThreads},
      {"--db-connections", &cl.dbConnections},
      {"--max-payload-bytes", &cl.maxPayloadBytes},
      {"--max-header-bytes", &l.headerBytes},
      {"--max-header-count", &l.headerCount},
      {"--max-ingest-body-bytes", &l.ingestBodyBytes},
      {"--max-auth-body-bytes", &l.authBodyBytes},
      {"--max-form-body-bytes", &l.formBodyBytes},
      {"--max-connections", &l.maxConnections},
      {"--max-connections-per-address", &l.maxConnectionsPerAddress},
      {"--max-payload-lines", &cl.payloadLimits.maxLines},
      {"--max-line-bytes", &cl.payloadLimits.maxLineBytes},
  };
  for (const auto& [name, target] : table) {
    if (flag == name) return target;
  }
  // An empty result is not an error. It tells the parser that the flag belongs to another group,
  // and the next branch is tried.
  return std::nullopt;
}

// These fields are durations, not plain counts, so they need a lookup of their own: the caller has
// to build a milliseconds value from the parsed number before it can assign it.
std::optional<std::chrono::milliseconds*> millisecondsFlag(CommandLine& cl, const std::string& flag) {
  HttpLimits& l = cl.server.limits;
  if (flag == "--read-timeout-ms") return &l.readTimeout;
  if (flag == "--idle-timeout-ms") return &l.idleTimeout;
  if (flag == "--write-timeout-ms") return &l.writeTimeout;
  return std::nullopt;
}

// Where a flag that takes a count kept as an int (storage timeouts) goes.
std::optional<int*> smallCountFlag(CommandLine& cl, const std::string& flag) {
  // The fields here are ints, while parseCount yields a size_t. The caller caps the number before
  // it narrows it, and a flag added to this table gets the same cap.
  const std::pair<const char*, int*> table[] = {
      {"--db-statement-timeout-ms", &cl.storage.statementTimeoutMs},
      {"--db-lock-timeout-ms", &cl.storage.lockTimeoutMs},
      {"--db-wait-ms", &cl.storage.acquireTimeoutMs},
      {"--retain-days", &cl.storage.retainDays},
  };
  for (const auto& [name, target] : table) {
    if (flag == name) return target;
  }
  return std::nullopt;
}

}  // namespace

// The text is printed as it stands, and the defaults in it are typed by hand, not read from
// CommandLine. A changed default therefore has to be changed here too. The same holds for the
// ingest body size, which the parser computes from the payload limit.
const char* usageText() {
  return R"(usage: pg_vela_central --https ADDR:PORT --cert FILE --key FILE [flags]

Listeners:
  --https ADDR:PORT        an HTTPS listener (repeatable); needs --cert and --key
  --http ADDR:PORT         a plain-HTTP listener on a loopback address (repeatable)
  --cert FILE, --key FILE  PEM certificate chain and private key of the HTTPS listeners
  --ticket-key-file FILE   TLS session-ticket key shared by every service that reads the same
                           file: 80 random bytes (`openssl rand 80 > FILE`), so an agent's
                           ticket from one service resumes on another; without it each
                           listener makes its own. SIGHUP reads it again: a new key issues
                           tickets, the one before it still resumes them
  --admin ADDR:PORT        the admin listener, loopback only (port 0: any free port): /healthz,
                           /readyz, /metrics and the operator's routes
  --admin-token-file FILE  the admin listener's bearer token (first line of the file)
  --ready-file FILE        written once every listener accepts: {"admin_port": N, "pid": N}
  --threads N              workers that run requests, shared by all listeners (default 32)
  --io-threads N           event-loop threads of the HTTPS/HTTP listeners (default: one per
                           core; the admin listener always has one of its own)

Service:
  --db CONNINFO            libpq connection string (default "dbname=pg_vela_central")
  --release-dir DIR        files served under /pg_vela/latest/ (default: none)
  --region CODE            the region this service answers for: br, au, ca or eu (default br)
  --panel-url URL          web panel base; when given, registration answers carry claim_url
  --operator-token-file FILE
                           where the first start writes the web panel's operator token
                           (mode 0600; default "pg_vela_central.operator-token" in the
                           working directory); later starts leave it alone

Storage:
  --db-connections N       storage connections (default 8)
  --db-statement-timeout-ms N, --db-lock-timeout-ms N
                           timeouts of every storage statement (default 2500 and 1000)
  --db-wait-ms N           longest wait for a free storage connection (default 500); then 503
  --retain-days N          days of payloads and metric lines kept besides the current one
                           (default 35); older days are dropped a few times a day

Payloads and registrations:
  --max-payload-bytes N    largest decompressed payload accepted (default 4194304, 4 MiB)
  --max-payload-lines N    most lines a payload may have (default 20000)
  --max-line-bytes N       longest payload line accepted (default 262144)
  --registrations-per-minute N, --registration-burst N
                           registrations allowed per client address, an IPv6 client per /64
                           (default 10 a minute, 20 at once); more get 429 with Retry-After

HTTP limits (a request over one is answered 413/415/431/503 and its connection closed):
  --max-header-bytes N     request line and header fields together (default 16384)
  --max-header-count N     header fields (default 64)
  --max-ingest-body-bytes N
                           ingest body (default: the sealed size of a payload of
                           --max-payload-bytes: 5614288 bytes for 4 MiB)
  --max-auth-body-bytes N  registration, profile, association and admin bodies (default 65536)
  --max-form-body-bytes N  panel forms and any other body (default 16384)
  --read-timeout-ms N      a whole request, header and body, must arrive within (default 10000)
  --idle-timeout-ms N      a kept-alive connection waits this long for its next request
                           (default 5000)
  --write-timeout-ms N     an answer must be taken within (default 10000)
  --max-connections N      open connections of the HTTPS and HTTP listeners (default 512)
  --max-connections-per-address N
                           of them from one client address (default 64)

  --help                   print this text and exit

Runs until SIGTERM or SIGINT, then stops accepting, lets the requests in flight finish for up
to 5 seconds and exits 0. A wrong command line exits 2. A password belongs in PGPASSWORD or
~/.pgpass, not in --db.
)";
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8443" gives the
// address "::1" and the port 8443. The address is not checked here beyond being present;
// "localhost:80" passes as readily as a numeric address.
Result<Endpoint> parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  // A colon in first place means an empty address, so ":8443" is refused.
  if (colon == std::string::npos || colon == 0) return fail("expected ADDRESS:PORT, got \"" + text + "\"");
  Endpoint endpoint;
  endpoint.address = text.substr(0, colon);
  // The brackets only keep an IPv6 address apart from its port, so the stored address goes without
  // them.
  if (endpoint.address.size() >= 2 && endpoint.address.front() == '[' && endpoint.address.back() == ']') {
    endpoint.address = endpoint.address.substr(1, endpoint.address.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
  // The port field is signed and from_chars accepts a minus sign, hence the test for negative
  // values. "host:" fails because there are no digits to read, and "host:80x" because reading
  // stops before the end. Port 0 is let through.
  if (ec != std::errc() || end != port.data() + port.size() || endpoint.port < 0 ||
      endpoint.port > 65535) {
    return fail("invalid port in \"" + text + "\"");
  }
  return endpoint;
}

// Expects the arguments without the program name. A flag given twice keeps its last value, except
// --https and --http, which add a listener each time. The first error ends the parse, and the
// partly filled result is dropped.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Returns before the checks at the end, so --help works without a listener or any other flag.
    // Arguments before it have been parsed by then, and an error in one of them is reported
    // instead. Directly after a flag that takes a value, "--help" is taken as that value.
    if (flag == "--help" || flag == "-h") {
      cl.help = true;
      return cl;
    }
    // Each flag other than help takes exactly one value, so this test can come before the flag is
    // recognised. An unknown flag in last place is thus reported as lacking a value.
    if (i + 1 >= args.size()) return fail(flag + " needs a value");
    // Moves i on to the value, and the loop's own increment then steps to the next flag. The value
    // is taken whatever it looks like, even when it starts with dashes.
    const std::string& value = args[++i];
    if (flag == "--https" || flag == "--http" || flag == "--admin") {
      auto endpoint = parseEndpoint(value);
      if (!endpoint) return std::unexpected(endpoint.error());
      if (flag == "--https") {
        cl.server.https.push_back(*endpoint);
      } else if (flag == "--http") {
        cl.server.http.push_back(*endpoint);
      } else {
        cl.server.admin = *endpoint;
      }
    } else if (flag == "--cert") {
      cl.server.certFile = value;
    } else if (flag == "--key") {
      cl.server.keyFile = value;
    } else if (flag == "--ticket-key-file") {
      cl.server.ticketKeyFile = value;
    } else if (flag == "--db") {
      cl.conninfo = value;
    } else if (flag == "--release-dir") {
      cl.server.releaseDir = value;
    } else if (flag == "--region") {
      // Case and surrounding spaces are dropped before the comparison, so " EU" is stored as "eu"
      // and later code sees only the lower-case form.
      cl.region = toLower(trimSpace(value));
      if (cl.region != "br" && cl.region != "au" && cl.region != "ca" && cl.region != "eu") {
        return fail("--region must be br, au, ca or eu");
      }
    } else if (flag == "--panel-url") {
      cl.panelURL = value;
    } else if (flag == "--admin-token-file") {
      cl.adminTokenFile = value;
    } else if (flag == "--operator-token-file") {
      cl.operatorTokenFile = value;
    } else if (flag == "--ready-file") {
      cl.readyFile = value;
    } else if (auto target = countFlag(cl, flag)) {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      **target = *n;
    } else if (auto target = millisecondsFlag(cl, flag)) {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      **target = std::chrono::milliseconds(*n);
    } else if (flag == "--registrations-per-minute" || flag == "--registration-burst") {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      // The two rates are stored as doubles. Whole numbers up to this cap are far below 2^53, so
      // the conversion is exact.
      if (*n > 1000000000) return fail(flag + " is too large");
      (flag == "--registration-burst" ? cl.registrations.burst : cl.registrations.perMinute) =
          static_cast<double>(*n);
    } else if (auto target = smallCountFlag(cl, flag)) {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      // The cap keeps the cast to int in range: a 32-bit int ends at 2147483647, so 3000000000 is
      // refused here and not turned into some other number.
      if (*n > 1000000000) return fail(flag + " is too large");
      **target = static_cast<int>(*n);
    } else {
      return fail("unknown flag " + flag);
    }
  }
  // The admin listener does not count: a command line with --admin alone is refused.
  if (cl.server.https.empty() && cl.server.http.empty()) {
    return fail("no listener: give --https ADDR:PORT (or --http on loopback)");
  }
  // Tests only that both files were named; neither is opened here. It has to wait until after the
  // loop, since --cert and --key may follow --https.
  if (!cl.server.https.empty() && (cl.server.certFile.empty() || cl.server.keyFile.empty())) {
    return fail("--https needs --cert and --key");
  }
  if (cl.server.admin && cl.adminTokenFile.empty()) return fail("--admin needs --admin-token-file");
  if (!cl.server.ticketKeyFile.empty() && cl.server.https.empty()) return fail("--ticket-key-file needs --https");
  // The ingest body is the sealed form of the largest payload accepted; a smaller cap would
  // turn away payloads the API accepts.
  if (cl.server.limits.ingestBodyBytes == 0) {
    // parseCount refuses 0, so a 0 found here means that --max-ingest-body-bytes was not given.
    // The size is derived after the loop because --max-payload-bytes may be the last flag on the
    // line.
    cl.server.limits.ingestBodyBytes = sealedSizeBound(cl.maxPayloadBytes);
  }
  // A century: beyond it the day arithmetic of the partitions leaves the calendar.
  if (cl.storage.retainDays > 36500) return fail("--retain-days is too large");
  // The largest value accepted is 4294967295. The next one, 4294967296, would become 0 if it were
  // cut to 32 bits.
  if (cl.server.limits.headerBytes > std::numeric_limits<std::uint32_t>::max()) {
    return fail("--max-header-bytes is too large");
  }
  return cl;
}

}  // namespace vela::central
