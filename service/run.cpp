#include "service/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/build_settings.h"
#include "base/state_file.h"
#include "base/text.h"
#include "service/api/api.h"
#include "service/core/metrics.h"
#include "service/options.h"
#include "service/panel/operator_token.h"
#include "service/panel/panel.h"
#include "service/storage/pg_store.h"

namespace vela::central {

namespace {

int usageError(const std::string& message) {
  std::cerr << "pg_vela_central: " << message << "\n\n" << usageText();
  return 2;
}

// Reloads on SIGHUP; what was refused keeps its old value and is logged.
void reload(CentralServer& server) {
  if (auto reloaded = server.reload(); !reloaded) {
    std::cerr << "pg_vela_central: reload refused: " << reloaded.error().message() << std::endl;
  } else {
    std::cerr << "pg_vela_central: reloaded the TLS certificate, key and ticket keys" << std::endl;
  }
}

// How long requests already read may take to finish once a stop signal came.
constexpr auto kStopGrace = std::chrono::seconds(5);
// The bound of /readyz's database check, under the one second a probe waits.
constexpr int kReadyTimeoutMs = 500;

bool writeReadyFile(const std::string& path, int adminPort) {
  const std::string content =
      "{\"admin_port\": " + std::to_string(adminPort) + ", \"pid\": " + std::to_string(::getpid()) + "}\n";
  return replaceFileAtomic(path, content, 0644).has_value();
}

}  // namespace

int runCentral(const std::vector<std::string>& args, const HooksFactory& hooksFactory) {
  auto cl = parseCommandLine(args);
  if (!cl) return usageError(cl.error().message());
  if (cl->help) {
    std::cout << usageText();
    return 0;
  }

  if (!cl->adminTokenFile.empty()) {
    std::ifstream in(cl->adminTokenFile);
    std::string token;
    std::getline(in, token);
    cl->server.adminToken = std::string(vela::trimSpace(token));
    if (cl->server.adminToken.empty()) return usageError("empty or unreadable admin token file");
  }

  // Worker threads inherit this mask, so only the main thread takes the stop signals (and
  // SIGHUP, the reload).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  // The process's one registry of figures, served on the admin listener's /metrics.
  Metrics metrics;
  cl->storage.connections = cl->dbConnections;
  cl->storage.metrics = &metrics;
  auto store = PgStore::open(cl->conninfo, cl->storage);
  if (!store) {
    std::cerr << "pg_vela_central: storage: " << store.error().message() << "\n";
    return 1;
  }
  ApiSettings settings;
  settings.region = cl->region;
  settings.payloadKey = payloadKeyFromPassphrase(vela::builtSettings().payloadPassphrase);
  settings.maxPayloadBytes = cl->maxPayloadBytes;
  settings.payloadLimits = cl->payloadLimits;
  settings.registrations = cl->registrations;
  settings.compactVersion = PG_VELA_COMPACT_VERSION;
  settings.panelURL = cl->panelURL;
  settings.metrics = &metrics;
  // The panel's operator token is made once, at the first start on a database; only its hash
  // is stored, and the token itself goes to a file that only this user can read.
  auto token = ensureOperatorToken(**store, cl->operatorTokenFile);
  if (!token) {
    std::cerr << "pg_vela_central: " << token.error().message() << "\n";
    return 1;
  }
  if (*token) {
    std::cerr << "pg_vela_central: operator token for the web panel written to "
              << cl->operatorTokenFile << " (mode 0600)\n";
  }
  CentralApi api(**store, settings);
  Panel panel(**store, **store, systemClock(), store->get());
  cl->server.metrics = &metrics;
  cl->server.readiness = [conninfo = cl->conninfo] { return PgStore::ready(conninfo, kReadyTimeoutMs); };
  std::unique_ptr<TestHooks> hooks = hooksFactory ? hooksFactory(cl->server) : nullptr;
  CentralServer server(api, cl->server, &panel, hooks.get());
  if (auto started = server.start(); !started) {
    std::cerr << "pg_vela_central: " << started.error().message() << "\n";
    return 1;
  }
  for (const auto& e : cl->server.https) std::cerr << "pg_vela_central: https://" << e.address << ":" << e.port << "\n";
  for (const auto& e : cl->server.http) std::cerr << "pg_vela_central: http://" << e.address << ":" << e.port << "\n";
  if (server.adminPort() > 0) std::cerr << "pg_vela_central: admin on port " << server.adminPort() << "\n";
  if (!cl->readyFile.empty() && !writeReadyFile(cl->readyFile, server.adminPort())) {
    std::cerr << "pg_vela_central: cannot write " << cl->readyFile << "\n";
    server.stop();
    return 1;
  }
  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) == 0 && signalNumber == SIGHUP) reload(server);
  std::cerr << "pg_vela_central: " << (signalNumber == SIGINT ? "SIGINT" : "SIGTERM")
            << ": no new connections; finishing the requests in flight\n";
  server.stopGracefully(kStopGrace);
  return 0;
}

}  // namespace vela::central
