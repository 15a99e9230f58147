#include "service/options.h"

#include <charconv>

#include "base/text.h"

namespace vela::central {

namespace {

Result<size_t> parseCount(const std::string& flag, const std::string& text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    return fail(flag + " needs a positive number, got \"" + text + "\"");
  }
  return v;
}

}  // namespace

Result<Endpoint> parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("expected ADDRESS:PORT, got \"" + text + "\"");
  Endpoint endpoint;
  endpoint.address = text.substr(0, colon);
  if (endpoint.address.size() >= 2 && endpoint.address.front() == '[' && endpoint.address.back() == ']') {
    endpoint.address = endpoint.address.substr(1, endpoint.address.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
  if (ec != std::errc() || end != port.data() + port.size() || endpoint.port < 0 ||
      endpoint.port > 65535) {
    return fail("invalid port in \"" + text + "\"");
  }
  return endpoint;
}

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return fail(flag + " needs a value");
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
    } else if (flag == "--db") {
      cl.conninfo = value;
    } else if (flag == "--release-dir") {
      cl.server.releaseDir = value;
    } else if (flag == "--region") {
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
    } else if (flag == "--threads" || flag == "--db-connections" || flag == "--max-payload-bytes") {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      if (flag == "--threads") {
        cl.server.threads = *n;
      } else if (flag == "--db-connections") {
        cl.dbConnections = *n;
      } else {
        cl.maxPayloadBytes = *n;
      }
    } else if (flag == "--max-payload-lines" || flag == "--max-line-bytes" ||
               flag == "--registrations-per-minute" || flag == "--registration-burst" ||
               flag == "--db-statement-timeout-ms" || flag == "--db-lock-timeout-ms" || flag == "--db-wait-ms") {
      auto n = parseCount(flag, value);
      if (!n) return std::unexpected(n.error());
      if (*n > 1000000000) return fail(flag + " is too large");
      const int small = static_cast<int>(*n);
      if (flag == "--max-payload-lines") cl.payloadLimits.maxLines = *n;
      if (flag == "--max-line-bytes") cl.payloadLimits.maxLineBytes = *n;
      if (flag == "--registrations-per-minute") cl.registrations.perMinute = small;
      if (flag == "--registration-burst") cl.registrations.burst = small;
      if (flag == "--db-statement-timeout-ms") cl.storage.statementTimeoutMs = small;
      if (flag == "--db-lock-timeout-ms") cl.storage.lockTimeoutMs = small;
      if (flag == "--db-wait-ms") cl.storage.acquireTimeoutMs = small;
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (cl.server.https.empty() && cl.server.http.empty()) {
    return fail("no listener: give --https ADDR:PORT (or --http on loopback)");
  }
  if (!cl.server.https.empty() && (cl.server.certFile.empty() || cl.server.keyFile.empty())) {
    return fail("--https needs --cert and --key");
  }
  if (cl.server.admin && cl.adminTokenFile.empty()) return fail("--admin needs --admin-token-file");
  return cl;
}

}  // namespace vela::central
