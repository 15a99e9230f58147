// Running pg_vela_central as an operator does: its probes, its metrics read by a real
// Prometheus parser, its request log, its command line and its stop on a signal. The service is
// the real executable on loopback with the PostgreSQL cluster behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "service/core/credentials.h"
#include "service/core/metrics.h"
#include "service/options.h"
#include "service/seal_for_test.h"
#include "support/central_service.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Carries an answer out of httplib by value, so a test can keep it after the client is gone.
// Status 0 cannot be mistaken for an HTTP status, so a lost connection fails a status expectation
// instead of being dereferenced.
struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// Each call builds a client of its own, so requests from several threads share no connection. The
// server's certificate is verified against the CA file of the service under test, which makes a
// request over a wrongly issued certificate end as status 0.
std::unique_ptr<httplib::SSLClient> client(const CentralService& service) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.2", VELA_LOOPBACK_PORT);
  c->set_ca_cert_path(service.caFile().c_str());
  c->enable_server_certificate_verification(true);
  // Longer than the 15 s lock timeout the probes test gives the service, so a request held on a
  // lock is ended by the service's answer and not by the client.
  c->set_read_timeout(20);
  return c;
}

// A Result tests false when no answer arrived, and only a true one may be dereferenced; the false
// case becomes the default Reply with status 0.
Reply reply(const httplib::Result& res) { return res ? Reply{res->status, res->body} : Reply{}; }

// Sends an already sealed payload as an agent would and returns whatever came back, checking
// nothing itself. The key need not be a registered one: the metrics test passes a made-up key to
// get a 401. X-Original-Size is the size of the sample payload before sealing, so sealed must have
// been made from kSamplePayload.
Reply postIngest(const CentralService& service, const std::string& key, const std::string& sealed) {
  httplib::Headers headers = {{"Authorization", "Bearer " + central::transmissionForm(key)},
                              {"X-Request-ID", "pgv_ops"},
                              {"X-Frequency", "03m"},
                              {"X-Encrypted", "aes-256-gcm-zstd22"},
                              {"X-Original-Size", std::to_string(kSamplePayload.size())}};
  return reply(client(service)->Post("/vla/v3x/ingest", headers, sealed, "application/octet-stream"));
}

// Seals the sample with the passphrase from the build settings. A test that wants a duplicate
// keeps one result and posts it twice.
std::string sealed() { return sealPayload(kSamplePayload, builtSettings().payloadPassphrase); }

// A GET on the admin listener, with the admin token or without.
Reply admin(const CentralService& service, const std::string& path, bool withToken) {
  httplib::Client c("127.0.0.1", service.adminPort());
  c.set_read_timeout(20);
  // Without the token no Authorization header is sent at all, which is how the probes are asked
  // and how the 401 of the protected routes is provoked.
  if (withToken) c.set_bearer_token_auth(service.adminToken().c_str());
  return reply(c.Get(path.c_str()));
}

// A connection of the test's own to the service's database, for locks and settings the test
// holds while it asks the service.
class Db {
 public:
  // `database`: another database of the cluster than the service's (the last dbname wins).
  explicit Db(const CentralService& service, const std::string& database = "")
      : conn_(PQconnectdb((service.conninfo() + " password=" + service.password() +
                           (database.empty() ? "" : " dbname=" + database))
                              .c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  // Closing the session makes the server roll back a transaction left open, so locks the test
  // still holds go with the object.
  ~Db() { PQfinish(conn_); }
  // Returns the first column of the first row as text, or an empty string for a command or a query
  // without rows. All calls share one session, so a lock taken after BEGIN is held across calls
  // until ROLLBACK.
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    std::string value = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    // The value and the error text point into the result, so both are copied before PQclear frees
    // it; the throw comes after that, so a failed statement does not leak the result.
    const std::string error = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + error);
    return value;
  }

 private:
  PGconn* conn_;
};

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto until = SteadyClock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after the condition said no: a condition that already holds
    // returns without a sleep, and it is evaluated at least once even with a limit of zero. A slow
    // condition can overrun the limit by its own duration.
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Goes through three kinds of trouble in turn: both storage connections stuck on locks, operator
// orders stuck on the admin listener, and a database that refuses connections. After each one the
// trouble is lifted and the service must serve again without a restart.
TEST(Probes, AnswerWithoutTheTokenAndReadinessStaysBoundedWhateverStorageDoes) {
  // Two storage connections that wait long for locks, so the test can hold both.
  CentralService service(CentralOptions{.dbConnections = 2,
                                        .extraArgs = {"--db-lock-timeout-ms", "15000",
                                                      "--db-statement-timeout-ms", "20000"}});
  const Registered server = service.registerServer();
  EXPECT_EQ(admin(service, "/healthz", false).status, 200);
  EXPECT_EQ(admin(service, "/healthz", false).body, "ok\n");
  EXPECT_EQ(admin(service, "/readyz", false).status, 200);
  EXPECT_EQ(admin(service, "/metrics", false).status, 401) << "metrics need the admin token";
  EXPECT_EQ(admin(service, "/admin/handshakes", false).status, 401);

  // Readiness within a bound, timed as a probe would.
  auto timedReady = [&] {
    const auto start = SteadyClock::now();
    const Reply r = admin(service, "/readyz", false);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("readyz: %d after %.3f s: %s", r.status, seconds, r.body.c_str());
    // Far below the 15 s lock timeout and the 20 s statement timeout, so a readiness answer that
    // waited for either of them would fail here.
    EXPECT_LT(seconds, 1.5) << r.body;
    return r;
  };

  // Runs on other threads through std::async, so it opens a client per call. Its 30 s read timeout
  // exceeds both database timeouts, which leaves the outcome to the service.
  auto order = [&] {
    httplib::Client c("127.0.0.1", service.adminPort());
    c.set_read_timeout(30);
    c.set_bearer_token_auth(service.adminToken().c_str());
    const std::string body = json{{"server_id_ext", server.serverId}, {"kind", "command"}, {"word", "profile"}}.dump();
    return reply(c.Post("/admin/orders", body, "application/json"));
  };
  auto health = [&] {
    return reply(client(service)->Get("/vla/v3x/health", {{"Authorization", "Bearer " + server.mainKey}}));
  };

  Db db(service);
  db.exec("BEGIN");
  // ACCESS EXCLUSIVE conflicts with every lock mode, even the one a plain SELECT takes, so reads
  // of these tables wait as well as writes. The locks last until the ROLLBACK below.
  db.exec("LOCK TABLE ingest_keys, orders IN ACCESS EXCLUSIVE MODE");
  // Every storage connection waits on the locks, a key lookup on one and an order on the other:
  // the pool is exhausted.
  std::vector<std::future<Reply>> stuck;
  // The async policy starts a thread at once. With the default policy the call could be deferred
  // until get, and the wait for two blocked connections would never be met.
  stuck.push_back(std::async(std::launch::async, health));
  stuck.push_back(std::async(std::launch::async, order));
  ASSERT_TRUE(eventually([&] {
    // Counts sessions that wait for a lock. The test's own session holds the locks and does not
    // wait, so 2 means that both connections allowed by dbConnections are taken. The result is
    // text, hence the comparison with a string.
    return service.query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock'")[0][0] == "2";
  })) << "both storage connections wait on the lock";
  EXPECT_EQ(timedReady().status, 200) << "a busy pool does not make the service unready";
  EXPECT_EQ(admin(service, "/healthz", false).status, 200);
  // A key lookup behind the one held up waits no longer than a request waits for a connection.
  const auto behind = SteadyClock::now();
  // With both connections held, this third request can only be turned away. The 5 s bound lies
  // well under the 15 s lock timeout, so the 503 did not come from waiting that timeout out.
  EXPECT_EQ(health().status, 503);
  EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - behind).count(), 5.0);

  // Readiness was 200 with the first two tables locked and must turn to 503 with this one, so this
  // is the table its check depends on. It is locked in the same transaction, so one ROLLBACK frees
  // all three.
  db.exec("LOCK TABLE schema_migrations IN ACCESS EXCLUSIVE MODE");
  const Reply locked = timedReady();
  EXPECT_EQ(locked.status, 503);
  EXPECT_NE(locked.body.find("did not answer in time"), std::string::npos) << locked.body;
  // Must come before the held requests reach their 15 s lock timeout, or they would not end in
  // 200. The checks since they blocked are bounded by about 1.5 + 5 + 1.5 = 8 s, which leaves
  // room; a slower step added above would eat into it.
  db.exec("ROLLBACK");
  for (auto& s : stuck) EXPECT_EQ(s.get().status, 200) << "the waiting requests are served once the lock goes";

  // Operator orders stuck on a lock hold up neither the probes nor the metrics of the listener
  // they came in on.
  db.exec("BEGIN");
  // Only orders is locked this time, and two orders are enough to occupy both storage connections
  // again while they also occupy the admin listener.
  db.exec("LOCK TABLE orders IN ACCESS EXCLUSIVE MODE");
  std::vector<std::future<Reply>> orders;
  for (int i = 0; i < 2; ++i) orders.push_back(std::async(std::launch::async, order));
  ASSERT_TRUE(eventually([&] {
    return service.query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock'")[0][0] == "2";
  })) << "both orders wait on the lock";
  EXPECT_EQ(admin(service, "/healthz", false).status, 200);
  EXPECT_EQ(timedReady().status, 200);
  EXPECT_EQ(admin(service, "/metrics", true).status, 200);
  // Asking with a zero wait only polls. Had the orders ended early, the three checks above would
  // have been made against an idle listener and shown nothing.
  for (auto& o : orders) EXPECT_EQ(o.wait_for(0s), std::future_status::timeout) << "the orders still wait";
  db.exec("ROLLBACK");
  for (auto& o : orders) EXPECT_EQ(o.get().status, 200) << "the orders are taken once the lock goes";

  // A database that takes no connections, as a stopped one: unready, then ready again. Its
  // owner changes that from another database.
  const std::string database = service.database();
  Db other(service, "postgres");
  // This refuses new connections only; sessions already open go on. The 503 therefore shows that
  // readiness depends on being able to connect afresh and is not answered from an old connection.
  other.exec("ALTER DATABASE " + database + " WITH ALLOW_CONNECTIONS false");
  const Reply refused = timedReady();
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("database unreachable"), std::string::npos) << refused.body;
  // Sent through the session on the other database, since the service's own database takes no new
  // connection until this has run.
  other.exec("ALTER DATABASE " + database + " WITH ALLOW_CONNECTIONS true");
  EXPECT_EQ(timedReady().status, 200);
}

// The samples of a Prometheus text exposition, as the prometheus_client parser reads them:
// "name{label=value,...}" (labels in name order) to value. Fails the test when it does not parse.
std::map<std::string, double> parseExposition(const std::string& text) {
  // A writable array, because mkstemp replaces the six X characters in place. The descriptor is
  // closed right away; the file is only wanted for its unique name and is written again through
  // that name.
  char path[] = "/tmp/vela-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is flushed and closed at the end of the statement, so the text is
  // complete on disk before Python opens it.
  std::ofstream(path) << text;
  // Prints one line per sample with the labels sorted and unquoted, so the keys do not depend on
  // the order in which the service writes labels: x{b="2",a="1"} 3 comes out as x{a=1,b=2} 3.0. An
  // empty label value leaves nothing after its equals sign.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + '{' + labels + '} ' + repr(float(s.value)))\n";
  const std::string scriptPath = std::string(path) + ".py";
  std::ofstream(scriptPath) << script;
  // The Debian package's parser (scripts/setup.sh), through the system's interpreter.
  FILE* p = ::popen(("/usr/bin/python3 " + scriptPath + " " + path + " 2>&1").c_str(), "r");
  // Holds the samples, or Python's traceback when parsing fails, since stderr is sent into the
  // same pipe. It is read to the end before pclose, which waits for the interpreter to exit.
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  std::filesystem::remove(scriptPath);
  EXPECT_EQ(status, 0) << "the exposition does not parse:\n" << out;
  std::map<std::string, double> samples;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the last space because a label value may hold spaces itself: a{b=c d} 2.0 gives
    // the key a{b=c d} and the value 2. Lines without a space are passed over.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Makes a small known set of requests, then compares the scrape with exact counts. A request added
// to this test has to be added to the expected numbers too.
TEST(Metrics, TheExpositionParsesAndCountsWhatWasAsked) {
  CentralService service;
  const Registered server = service.registerServer();
  const std::string body = sealed();
  const Reply first = postIngest(service, server.mainKey, body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(postIngest(service, server.mainKey, body).status, 200) << "the same sealed payload again";
  EXPECT_EQ(postIngest(service, "not-a-key", body).status, 401);
  EXPECT_EQ(reply(client(service)->Get("/vla/server/" + server.serverId)).status, 200);
  EXPECT_EQ(reply(client(service)->Get("/nowhere?x=1")).status, 404);
  EXPECT_EQ(admin(service, "/healthz", false).status, 200);

  const Reply scraped = admin(service, "/metrics", true);
  ASSERT_EQ(scraped.status, 200);
  const auto samples = parseExposition(scraped.body);
  // The ingest route was asked three times: two 200s, for the stored payload and its duplicate,
  // and one 401. The latency count carries no status label, so it is 2 + 1 = 3. The registration
  // is the one made by registerServer, and the unknown path is counted under the route other.
  const std::map<std::string, double> expected = {
      {"pg_vela_central_requests_total{listener=https,route=/vla/v3x/ingest,status=200}", 2},
      {"pg_vela_central_requests_total{listener=https,route=/vla/v3x/ingest,status=401}", 1},
      {"pg_vela_central_requests_total{listener=https,route=/vla/v3x/auth/register,status=200}", 1},
      {"pg_vela_central_requests_total{listener=https,route=/vla/server/:id,status=200}", 1},
      {"pg_vela_central_requests_total{listener=https,route=other,status=404}", 1},
      {"pg_vela_central_requests_total{listener=admin,route=/healthz,status=200}", 1},
      {"pg_vela_central_request_seconds_count{listener=https,route=/vla/v3x/ingest}", 3},
      {"pg_vela_central_ingest_total{outcome=stored,reason=}", 1},
      {"pg_vela_central_ingest_total{outcome=duplicate,reason=}", 1},
      {"pg_vela_central_ingest_total{outcome=rejected,reason=unknown_key}", 1},
      {"pg_vela_central_registrations_total{outcome=registered}", 1},
  };
  for (const auto& [sample, value] : expected) {
    auto it = samples.find(sample);
    ASSERT_NE(it, samples.end()) << sample << " missing from:\n" << scraped.body;
    EXPECT_EQ(it->second, value) << sample;
  }
  const auto open = samples.find("pg_vela_central_open_connections{listener=admin}");
  ASSERT_NE(open, samples.end());
  EXPECT_GE(open->second, 1) << "the scrape's own connection";
  // The requests above used an unknown path and a path with the server id, so both had their
  // chance to leak into a label. Either would create a new series for each distinct path or server
  // and let the exposition grow without bound.
  for (const auto& [sample, value] : samples) {
    EXPECT_EQ(sample.find("nowhere"), std::string::npos) << "no raw path becomes a label: " << sample;
    EXPECT_EQ(sample.find(server.serverId), std::string::npos) << "no server id becomes a label: " << sample;
  }
}

// Every request asks the registry for its series again, from many threads at once, while new
// label sets still appear: each series must come out once, with every count it was given.
TEST(Metrics, SeriesAskedForFromManyThreadsAtOnceAreOneSeriesEach) {
  vela::central::Metrics registry;
  // 8 threads of 2000 rounds make 16000 counts, spread over 5 statuses as 3200 each. The even
  // split needs kRounds to be a multiple of kStatuses: each thread then visits each status exactly
  // 400 times, whatever its offset.
  constexpr int kThreads = 8, kRounds = 2000, kStatuses = 5;
  // Holds the threads until all are started, so their first requests for series that do not exist
  // yet fall together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the registry and the flag are shared by reference and outlive the joins.
    threads.emplace_back([&registry, &go, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // The thread number shifts the cycle, so threads in the same round ask for different
        // series: thread 3 in round 4 gives 7 % 5 = 2, status 202.
        const std::string status = std::to_string(200 + (i + t) % kStatuses);
        // The series is looked up in each round instead of being kept, because the lookup and
        // first creation under contention are what is tested.
        registry.counter("vela_test_requests_total", "Requests.", {{"status", status}}).add();
        registry.histogram("vela_test_seconds", "Time.", {{"status", status}}).observe(0.002);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  const auto samples = parseExposition(registry.render());
  double counted = 0, observed = 0;
  for (int s = 0; s < kStatuses; ++s) {
    const std::string status = std::to_string(200 + s);
    const auto counter = samples.find("vela_test_requests_total{status=" + status + "}");
    const auto histogram = samples.find("vela_test_seconds_count{status=" + status + "}");
    ASSERT_NE(counter, samples.end()) << status;
    ASSERT_NE(histogram, samples.end()) << status;
    EXPECT_EQ(counter->second, kThreads * kRounds / kStatuses) << status;
    counted += counter->second;
    observed += histogram->second;
  }
  EXPECT_EQ(counted, kThreads * kRounds);
  EXPECT_EQ(observed, kThreads * kRounds);
  // The raw text is searched because the parsed map would fold a series rendered twice into one
  // key. The leading newline ties a match to the start of a line, which leaves out comment lines,
  // and stepping by one after a match moves the search past it.
  const std::string text = registry.render();
  size_t series = 0;
  for (size_t at = 0; (at = text.find("\nvela_test_requests_total{", at)) != std::string::npos; ++at) ++series;
  EXPECT_EQ(series, size_t{kStatuses}) << text;
}

// Sends secrets through the places a request can carry them, the bearer header, the cookie and the
// query string, then looks for them in the service's log.
TEST(RequestLog, OneLinePerRequestWithoutAnySecret) {
  CentralService service;
  const Registered server = service.registerServer();
  const Reply stored = postIngest(service, server.mainKey, sealed());
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string ackId = json::parse(stored.body).at("ack_id");
  const std::string cookieSecret = "sessioncookie0123456789";
  const std::string querySecret = "querysecret0123456789";
  // No valid session comes with this request, so it is redirected with 303. It still has to be
  // logged, by its route and without the query.
  EXPECT_EQ(reply(client(service)->Get("/vla/servers?token=" + querySecret,
                                       {{"Cookie", "vela_session=" + cookieSecret}}))
                .status,
            303);
  EXPECT_EQ(admin(service, "/metrics", true).status, 200);

  const std::string log = service.log();
  // The ingest's line names the server and the ack id it was given.
  const std::regex ingestLine(
      "pg_vela_central: request time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z listener=https "
      "method=POST route=/vla/v3x/ingest status=200 ms=\\d+ server=" + server.serverId + " ack=" + ackId + "\n");
  EXPECT_TRUE(std::regex_search(log, ingestLine)) << log;
  EXPECT_NE(log.find("listener=https method=POST route=/vla/v3x/auth/register status=200"), std::string::npos);
  EXPECT_NE(log.find("listener=https method=GET route=/vla/servers status=303"), std::string::npos);
  EXPECT_NE(log.find("listener=admin method=GET route=/metrics status=200"), std::string::npos);
  // The key is sought both as registered and in the form the header carries, since a log could
  // leak either. Looking for ?token= also catches a query string that was logged with its value
  // cut off.
  for (const std::string& secret : {server.mainKey, central::transmissionForm(server.mainKey), server.backKey,
                                    cookieSecret, querySecret, std::string("?token="), service.adminToken(),
                                    service.password()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds \"" << secret << "\":\n" << log;
  }
}

// The process's exit status and its two streams.
struct Ran {
  // Stays -1 when the process did not exit by itself, so death by a signal never equals an
  // expected exit code.
  int status = -1;
  std::string out, err;
};

// Runs the executable through the shell and waits for it. Arguments are wrapped in single quotes,
// so spaces survive but an argument must not hold a single quote itself.
Ran runService(const std::vector<std::string>& args) {
  char dir[] = "/tmp/vela-usage-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::string command = PG_VELA_CENTRAL_BINARY;
  for (const auto& a : args) command += " '" + a + "'";
  // The two streams go to separate files, so a test can tell which one a text was written to.
  // Standard input is empty, so a program that reads it gets end of file instead of hanging the
  // test.
  const int status = std::system((command + " >" + out + " 2>" + err + " </dev/null").c_str());
  Ran ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream o(out), e(err);
  std::stringstream so, se;
  // Copying an empty file sets the fail bit of the string stream, but its text is still empty,
  // which is what the checks for a silent stream rely on.
  so << o.rdbuf();
  se << e.rdbuf();
  ran.out = so.str();
  ran.err = se.str();
  std::filesystem::remove_all(dir);
  return ran;
}

// Asked-for help goes to standard output with status 0; after a mistake the message and the usage
// go to standard error with status 2, and standard output stays empty.
TEST(CommandLine, HelpPrintsTheUsageAndAWrongLineExitsTwoWithIt) {
  const Ran help = runService({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, central::usageText());
  EXPECT_EQ(help.err, "");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--no-such-flag", "1"}, "unknown flag --no-such-flag"},
      {{"--http", "127.0.0.1:1", "--threads", "many"}, "--threads needs a positive number"},
      {{"--http", "127.0.0.1:1", "--region", "xx"}, "--region must be br, au, ca or eu"},
      {{"--http"}, "--http needs a value"},
  };
  for (const auto& c : cases) {
    const Ran ran = runService(c.args);
    EXPECT_EQ(ran.status, 2) << c.message;
    EXPECT_EQ(ran.out, "") << c.message;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(central::usageText()), std::string::npos) << c.message << ": the usage follows";
  }
}

// Every flag the usage names is one the parser knows, so the text cannot promise a flag that
// does not exist.
TEST(CommandLine, EveryFlagOfTheUsageIsParsed) {
  const std::string usage = central::usageText();
  // A set, because the usage may name a flag more than once.
  std::set<std::string> flags;
  const std::regex flag("--[a-z][a-z0-9-]*");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), flag); it != std::sregex_iterator(); ++it) {
    flags.insert(it->str());
  }
  // Guards the loop below: if the usage changed its form and the pattern matched little or
  // nothing, the loop would pass without testing anything.
  EXPECT_GE(flags.size(), 30u);
  for (const auto& f : flags) {
    if (f == "--help") continue;
    // Gives each flag a value of a plausible shape: an address for the listeners, a region from
    // the accepted list, a number otherwise. It need not be accepted, since only the unknown flag
    // message counts as a failure below.
    const std::string value = f == "--https" || f == "--http" || f == "--admin" ? "127.0.0.1:1"
                              : f == "--region"                                  ? "eu"
                                                                                 : "7";
    const auto parsed = central::parseCommandLine({"--http", "127.0.0.1:1", f, value});
    if (!parsed) {
      EXPECT_EQ(parsed.error().message().find("unknown flag"), std::string::npos) << f;
    }
  }
  const auto help = central::parseCommandLine({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

// The signal ends the process, so each of the two signals gets a service of its own.
TEST(Stop, ASignalLetsTheRequestInFlightFinishRefusesNewConnectionsAndExitsZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    CentralService service;
    const Registered server = service.registerServer();
    const std::string body = sealed();
    // The ingest is held for 3 s before it is served.
    service.setFault("127.0.0.2", Fault{Fault::Delay, 3000, 0});
    auto slow = std::async(std::launch::async, [&] { return postIngest(service, server.mainKey, body); });
    // The signal may only be sent once the service holds the request; sent earlier, it could stop
    // the service before the ingest arrived and there would be nothing in flight.
    ASSERT_TRUE(eventually([&] { return service.requestsWaiting() == 1; })) << "the ingest is in flight";
    ASSERT_EQ(::kill(service.pid(), signal), 0);
    EXPECT_TRUE(eventually([&] { return !acceptsConnections("127.0.0.2", VELA_LOOPBACK_PORT); }, 5s))
        << "a new connection is refused while the ingest is still served";
    // Checked right after the refusal: with the ingest unanswered, the refusal comes from a closed
    // listener and not from a process that has already ended.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "refused before the ingest was answered";
    const Reply answered = slow.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_NE(answered.body.find("ack_id"), std::string::npos);
    EXPECT_EQ(service.waitForExit(20s), 0);
    // The 200 alone would not show that the work was finished, so the row is counted in the
    // database after the process has gone.
    EXPECT_EQ(service.query("SELECT count(*) FROM payloads")[0][0], "1") << "the payload was stored";
  }
}

}  // namespace
}  // namespace vela::testing
