// Test support: the reference central service (pg_vela_central) started for one test, against
// the shared PostgreSQL 15 cluster, on loopback.
//
// The constructor generates the test CA once into VELA_LOOPBACK_DIR (ca.pem, and server.pem /
// server.key for 127.0.0.1-127.0.0.5 and localhost), creates a login role unique to this process
// (the service creates its database, named like the role, on first connect), starts the
// service and waits until every listener accepts. It holds an exclusive flock on
// VELA_LOOPBACK_DIR/port-<port>.lock for its lifetime, so test processes that use the same port
// take turns. The destructor stops the service and drops the database and the role.
//
// Orders, faults and handshake counts go through the service's admin listener (127.0.0.1, a
// free port, bearer token). Failures of the fixture itself throw std::runtime_error, which
// GoogleTest reports as a failed test.
//
// Additions to the agreed interface: `addAccount` (association needs an existing account),
// `revokeKey` (a rejected main key with a live backup key), `conninfo`, `operatorToken` (the
// web panel's), the options `threads`, `dbConnections` (the load benchmark raises them) and
// `extraArgs`, `pid` (the HTTP layer's tests read the service's memory) and `runAgain`.
//
// Several services on one database: a second `CentralService` constructed with `sameDatabase`
// runs against the first one's database and role (and shares its operator token file) but on
// addresses of its own; the first must outlive it, and only the first drops the database.
// `stop` ends a service early (its database stays), `reload` sends it SIGHUP.
//
// It runs PG_VELA_CENTRAL_BINARY: pg_vela_central_test for the tests (faults through
// `setFault`), the production pg_vela_central for the benchmarks.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vela::testing {

// A small opened payload with each kind of line: a metric line ending in its duration, a
// collector's lines followed by their duration line, an error line, and the footer.
inline const std::string kSamplePayload =
    "#AALL150525101500316131abcdef123456SN\n"
    "CPU_USAGE|12.5|0.001\n"
    "DATABASE_SIZE|postgres|7 MB|123\n"
    "DATABASE_SIZE|app|9 MB|456\n"
    "0.012\n"
    "LOAD_AVERAGE|ERROR|0.002\n"
    "#F03M150525101500316131abcdef123456SN|003|002|001|0.1234|002|0.005|0.000|0%\n";

struct CentralOptions {
  std::vector<std::string> httpsAddresses{"127.0.0.2"};  // one HTTPS listener per address
  std::vector<std::string> httpAddresses{};              // plain-HTTP listeners (same port)
  int port = VELA_LOOPBACK_PORT;                         // same port on every address
  std::string releaseDir{};                              // served under /pg_vela/latest/; empty: none
  std::string region = "br";
  int threads = 16;        // the service's worker threads
  int dbConnections = 4;   // and its storage connections
  std::vector<std::string> extraArgs{};  // more flags, such as the HTTP layer's limits
};

struct Fault {
  // Hold: every request waits until the listener's fault is set again.
  enum Kind { None, Delay, Hold, Close, Status, NotJSON, Oversized, BadHeader } kind = None;
  int delayMs = 0;
  int status = 0;
};

struct Registered {
  std::string serverId, mainKey, backKey, shortCode;
};

class CentralService {
 public:
  explicit CentralService(CentralOptions options = {});
  // Another service on `sameDatabase`'s database, with these addresses and flags.
  CentralService(CentralOptions options, const CentralService& sameDatabase);
  ~CentralService();  // stops the service, drops the database (unless it was another's)
  CentralService(const CentralService&) = delete;
  CentralService& operator=(const CentralService&) = delete;

  std::string caFile() const;
  std::string baseURL(const std::string& address = "127.0.0.2") const;  // https://addr:port
  std::string ingestURL(const std::string& address = "127.0.0.2") const;
  // Through the real register endpoint of the first HTTPS listener.
  Registered registerServer(const std::string& hostname = "fixture-host");
  void queueHealthCommand(const std::string& serverId, const std::string& word);
  void queueAction(const std::string& serverId, const std::string& action, int pauseSecs,
                   const std::string& message);
  void queueReregister(const std::string& serverId);
  void setFault(const std::string& address, Fault fault);  // per listener; Fault{} clears
  int handshakes(const std::string& address, bool resumed) const;  // full or resumed TLS handshakes
  // Rows of the service's database, every value as text (NULL as empty text).
  std::vector<std::vector<std::string>> query(const std::string& sql) const;

  void addAccount(const std::string& email);
  void revokeKey(const std::string& serverId, int slot);  // 1 main, 2 backup
  // libpq connection string of the service's database (the password is not in it).
  std::string conninfo() const;
  // The web panel's operator token, as the service wrote it at its first start.
  std::string operatorToken() const;
  std::string operatorTokenFile() const;
  int pid() const { return pid_; }
  // Starts a second service with this one's command line and database and waits up to 30 s for
  // it to end: its exit status (-1 when it was still running and had to be killed) and its
  // standard error.
  std::pair<int, std::string> runAgain() const;
  // Ends the service (SIGTERM) and waits for it; the database stays.
  void stop();
  // Sends SIGHUP and waits up to 30 s for the line the service logs about the reload: that
  // line ("pg_vela_central: reload..."); throws when none comes.
  std::string reload();

  // For the operability tests: the admin listener, the service's standard error so far, the
  // database role's password and name, connection-setup faults, requests held by a delay fault,
  // and the exit status once the service ends on its own (-1: killed by a signal, or still
  // running after `limit` and then killed).
  int adminPort() const { return adminPort_; }
  const std::string& adminToken() const { return adminToken_; }
  std::string log() const;
  const std::string& password() const { return password_; }
  const std::string& database() const { return name_; }
  void failConnectionSetups(const std::string& address, int count);
  int requestsWaiting() const;
  int waitForExit(std::chrono::seconds limit);

 private:
  void start();
  void shutDown();
  std::string adminCall(const std::string& method, const std::string& path,
                        const std::string& body) const;

  CentralOptions options_;
  std::string name_;  // role and database
  std::string password_;
  std::string scratch_;
  std::string adminToken_;
  int adminPort_ = 0;
  int lockFd_ = -1;
  int pid_ = -1;
  int registrations_ = 0;
  bool ownsDatabase_ = true;
  std::string operatorTokenFile_;
  size_t reloadsSeen_ = 0;
  std::vector<std::string> args_;  // the service's command line
};

// Whether a TCP connection to address:port is accepted now (IPv4).
bool acceptsConnections(const std::string& address, int port);

}  // namespace vela::testing
