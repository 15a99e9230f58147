/*
 * Runs the pg_vela_central binary as a child process for tests, with its own PostgreSQL role and
 * database, a scratch directory and loopback listeners. Construction takes a lock for the port,
 * makes the certificates if needed, creates the role, then start() launches the child and waits
 * for its ready file. That file gives the admin port, through which adminCall() carries orders,
 * faults, accounts and counters as JSON. A second service can share the first one's database and
 * operator token file, so the first must outlive it. shutDown() undoes the setup, both on
 * destruction and when a constructor fails halfway.
 */
#include "support/central_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vela::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives n hex digits of 4 random bits each, so the 32 used for passwords and tokens carry 128
// bits. Hex digits need no escaping in the SQL literal or the connection string they are pasted
// into.
std::string randomHex(size_t n) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

// A file that can't be opened reads as an empty string, not an error; callers that need content
// must check for that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; throws with its output when it fails.
void shell(const std::string& command, const std::string& input = "") {
  // The command's output is collected in a file named after the shell's pid and copied to this
  // process's stderr on failure; the exception carries just the command line. `input` reaches the
  // command through the pipe as its stdin, which keeps text such as SQL with a password out of
  // both the command line and the exception.
  FILE* p = ::popen(("( " + command + " ) >/tmp/vela-central-shell.$$ 2>&1 || { cat /tmp/vela-central-shell.$$ >&2; "
                                "rm -f /tmp/vela-central-shell.$$; exit 1; }; rm -f /tmp/vela-central-shell.$$")
                        .c_str(),
                    "w");
  if (p == nullptr) throw std::runtime_error("cannot run: " + command);
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), p);
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + command);
}

// SQL as the cluster's superuser, through su as the CI (root) runs it.
void superuserSQL(const std::string& sql) {
  shell("su - postgres -c 'psql -X -q -v ON_ERROR_STOP=1 -d postgres'", sql);
}

// Holds an exclusive flock on a file until destruction, or hands the locked descriptor to the
// caller through release().
class FileLock {
 public:
  // Blocks until the current holder lets go. flock belongs to the open file, so a second lock on
  // the same path waits even within one process. O_CLOEXEC keeps the descriptor out of the started
  // service, which would otherwise go on holding the lock after this process closed its own copy.
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  ~FileLock() { ::close(fd_); }
  // Leaves -1 behind, so the destructor's close() does nothing and the lock lives as long as the
  // returned descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The test CA and the server certificate, made once per build tree.
void ensureCertificates(const std::string& dir) {
  // Test processes sharing the directory queue here; those that waited then find the files in
  // place and return early.
  FileLock lock(dir + "/ca.lock");
  if (fs::exists(dir + "/ca.pem") && fs::exists(dir + "/server.pem") && fs::exists(dir + "/server.key")) {
    return;
  }
  const std::string d = "'" + dir + "'";
  std::ofstream(dir + "/server.ext")
      << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,DNS:localhost\n"
         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  // Everything is built under temporary names and moved at the end, ca.pem last, so a first run
  // that breaks off midway fails the existence check above and the next one starts over. The umask
  // keeps the keys readable by the owner alone; the two certificates are opened up again with
  // chmod.
  shell("cd " + d +
        " && umask 077"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem.tmp -days 3650 -subj '/CN=pg_vela loopback test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key.tmp -out server.csr -subj '/CN=127.0.0.2'"
        " && openssl x509 -req -in server.csr -CA ca.pem.tmp -CAkey ca.key -CAcreateserial"
        " -out server.pem.tmp -days 3650 -extfile server.ext"
        " && chmod 644 ca.pem.tmp server.pem.tmp"
        " && mv server.key.tmp server.key && mv server.pem.tmp server.pem && mv ca.pem.tmp ca.pem"
        " && rm -f server.csr");
}

std::atomic<int> instances{0};

// Waits up to `limit` for a child to end, else kills it: its wait status when it ended on its
// own.
std::optional<int> waitOrKill(int pid, std::chrono::seconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child has been reaped after the SIGKILL, so no zombie remains and the pid must not be
      // used again.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// Starts the service with its output in `logPath` and the database password in its environment.
int spawn(std::vector<std::string> args, const std::string& logPath, const std::string& password) {
  const int pid = ::fork();
  if (pid == 0) {
    ::setenv("PGPASSWORD", password.c_str(), 1);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // log or /dev/null could not be opened, 127 that execv failed.
    if (log < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The pointers refer into `args`, this function's own copy, which stays alive until execv
    // replaces the process. execv needs the closing null and does no PATH search, so args[0] has
    // to be a path.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

CentralService::CentralService(CentralOptions options) : options_(std::move(options)) {
  const std::string dir = VELA_LOOPBACK_DIR;
  fs::create_directories(dir);
  // Taken before anything else, so a test process using the same port waits here until the other
  // has finished its shutDown().
  lockFd_ = FileLock(dir + "/port-" + std::to_string(options_.port) + ".lock").release();
  try {
    ensureCertificates(dir);
    // The pid and the counter keep services apart, e.g. vela_central_4242_0 and
    // vela_central_4242_1. Until name_ is set, shutDown() skips the database cleanup. The DROPs
    // below clear leftovers of an earlier process that had the same pid.
    name_ = "vela_central_" + std::to_string(::getpid()) + "_" + std::to_string(instances++);
    password_ = randomHex(32);
    // A role of its own with CREATEDB: the service creates its database on first connect.
    superuserSQL("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);\nDROP ROLE IF EXISTS " + name_ +
                 ";\nCREATE ROLE " + name_ + " LOGIN CREATEDB PASSWORD '" + password_ + "';\n");
    start();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup has to happen here.
    shutDown();
    throw;
  }
}

// The port lock is the first service's: this process holds it already.
CentralService::CentralService(CentralOptions options, const CentralService& sameDatabase)
    : options_(std::move(options)),
      name_(sameDatabase.name_),
      password_(sameDatabase.password_),
      ownsDatabase_(false),
      operatorTokenFile_(sameDatabase.operatorTokenFile()) {
  try {
    start();
  } catch (...) {
    shutDown();
    throw;
  }
}

// Fills a fresh scratch directory, starts the child and returns once it has reported ready and its
// listeners accept connections. On failure it throws and leaves the cleanup to the constructor's
// shutDown().
void CentralService::start() {
  const std::string dir = VELA_LOOPBACK_DIR;
  char tmpl[] = "/tmp/vela-central-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_ = tmpl;
  // Already set when the database is shared: both services then use the first one's file, which
  // lies in the first one's scratch directory.
  if (operatorTokenFile_.empty()) operatorTokenFile_ = scratch_ + "/operator.token";
  adminToken_ = randomHex(32);
  {
    // The inner scope closes the stream, so the token is on disk before the service starts.
    std::ofstream token(scratch_ + "/admin.token");
    token << adminToken_ << "\n";
  }
  fs::permissions(scratch_ + "/admin.token", fs::perms::owner_read | fs::perms::owner_write);

  // Admin port 0 lets the kernel pick a free port, which is read back from ready.json below.
  // conninfo() has no password in it; the child gets that through PGPASSWORD.
  std::vector<std::string> args = {PG_VELA_CENTRAL_BINARY, "--db", conninfo(), "--region",
                                   options_.region, "--admin", "127.0.0.1:0", "--admin-token-file",
                                   scratch_ + "/admin.token", "--ready-file", scratch_ + "/ready.json",
                                   "--operator-token-file", operatorTokenFile(),
                                   "--threads", std::to_string(options_.threads),
                                   "--db-connections", std::to_string(options_.dbConnections)};
  for (const auto& a : options_.httpsAddresses) {
    args.insert(args.end(), {"--https", a + ":" + std::to_string(options_.port)});
  }
  if (!options_.httpsAddresses.empty()) {
    args.insert(args.end(), {"--cert", dir + "/server.pem", "--key", dir + "/server.key"});
  }
  for (const auto& a : options_.httpAddresses) {
    args.insert(args.end(), {"--http", a + ":" + std::to_string(options_.port)});
  }
  if (!options_.releaseDir.empty()) args.insert(args.end(), {"--release-dir", options_.releaseDir});
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  // Kept so that runAgain() can repeat the same command line.
  args_ = args;

  const std::string logPath = scratch_ + "/service.log";
  pid_ = spawn(args, logPath, password_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(scratch_ + "/ready.json")) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it stops shutDown() from
      // signalling a stranger. The log goes into the exception because shutDown() deletes the
      // scratch directory.
      pid_ = -1;
      throw std::runtime_error("pg_vela_central exited: " + readFile(logPath));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pg_vela_central did not become ready: " + readFile(logPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  adminPort_ = json::parse(readFile(scratch_ + "/ready.json"))["admin_port"].get<int>();
  std::vector<std::string> all = options_.httpsAddresses;
  all.insert(all.end(), options_.httpAddresses.begin(), options_.httpAddresses.end());
  // Probes the configured HTTPS and HTTP addresses, so a test doesn't begin with a listener that
  // can't be reached.
  for (const auto& a : all) {
    if (!acceptsConnections(a, options_.port)) throw std::runtime_error("listener " + a + " does not accept");
  }
}

CentralService::~CentralService() { shutDown(); }

// Asks with SIGTERM and kills after 15 seconds. The scratch directory and database stay, so log()
// and query() still work afterwards.
void CentralService::stop() {
  // The guard matters beyond repeated calls: kill() with pid -1 would signal every process this
  // user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitOrKill(pid_, std::chrono::seconds(15));
    pid_ = -1;
  }
}

// Sends SIGHUP and returns the service's answer from its log, from the marker to the end of that
// line, without the newline.
std::string CentralService::reload() {
  if (pid_ <= 0) throw std::runtime_error("reload: the service is not running");
  ::kill(pid_, SIGHUP);
  const std::string marker = "pg_vela_central: reload";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string log = readFile(scratch_ + "/service.log");
    // Counts the markers in the whole log and remembers where the last one starts. With
    // reloadsSeen_ at 1, a log holding one marker still shows the old answer; a second marker is
    // the new one.
    size_t seen = 0, at = 0, last = std::string::npos;
    while ((at = log.find(marker, at)) != std::string::npos) {
      ++seen;
      last = at;
      at += marker.size();
    }
    // Waits for the newline too, since the log may be read while the line is half written. A count
    // above reloadsSeen_ means at least one marker was found, so `last` is a real position.
    if (seen > reloadsSeen_ && log.find('\n', last) != std::string::npos) {
      reloadsSeen_ = seen;
      return log.substr(last, log.find('\n', last) - last);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("reload: no answer in " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The order matters: the service ends before its database goes, the database goes before the role
// that owns it, and the port lock is released last so that the next holder finds the port free.
// Each part is reset once done, so a second call does nothing.
void CentralService::shutDown() {
  stop();
  // A service that shares a database leaves it to the owner. FORCE ends sessions still open on it,
  // which would otherwise make the DROP fail.
  if (!name_.empty() && ownsDatabase_) {
    try {
      superuserSQL("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);\nDROP ROLE IF EXISTS " +
                   name_ + ";\n");
    } catch (const std::exception&) {
      // Leaves a role named after this process behind; nothing else can be done here.
    }
    name_.clear();
  }
  if (!scratch_.empty()) {
    // The error_code overload reports failure without throwing, as this also runs from the
    // destructor.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    scratch_.clear();
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

// Starts a second process with the first one's arguments, listeners and database included, and
// returns its exit code and output. The code is -1 when it was still running after 30 seconds or
// died from a signal.
std::pair<int, std::string> CentralService::runAgain() const {
  std::vector<std::string> args = args_;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    // A ready file of its own leaves the first service's ready.json untouched.
    if (args[i] == "--ready-file") args[i + 1] = scratch_ + "/ready-again.json";
    if (args[i] == "--admin") args[i + 1] = "127.0.0.1:0";
  }
  const std::string logPath = scratch_ + "/again.log";
  const int pid = spawn(args, logPath, password_);
  if (pid < 0) throw std::runtime_error("fork failed");
  const auto ended = waitOrKill(pid, std::chrono::seconds(30));
  if (!ended) return {-1, readFile(logPath)};
  if (WIFSIGNALED(*ended)) {
    return {-1, readFile(logPath) + "(killed by signal " + std::to_string(WTERMSIG(*ended)) + ")"};
  }
  return {WEXITSTATUS(*ended), readFile(logPath)};
}

// The database and the role share one name. The password is left out because this string goes on
// the service's command line; query() appends it.
std::string CentralService::conninfo() const {
  return "host=127.0.0.1 port=5432 dbname=" + name_ + " user=" + name_;
}

std::string CentralService::operatorTokenFile() const { return operatorTokenFile_; }

// Reads the file anew on each call and strips line ends, so "abc\n" gives "abc". A missing file
// reads as empty and throws as well.
std::string CentralService::operatorToken() const {
  std::string token = readFile(operatorTokenFile());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) throw std::runtime_error("no operator token in " + operatorTokenFile());
  return token;
}

std::string CentralService::caFile() const { return std::string(VELA_LOOPBACK_DIR) + "/ca.pem"; }

std::string CentralService::baseURL(const std::string& address) const {
  return "https://" + address + ":" + std::to_string(options_.port);
}

std::string CentralService::ingestURL(const std::string& address) const {
  return baseURL(address) + "/vla/v3x/ingest";
}

// Registers over HTTPS as a server would, verifying against the test CA, so the first HTTPS
// address must be among the certificate's names. Throws when there is no answer, the status is not
// 200 or a field is missing from the reply.
Registered CentralService::registerServer(const std::string& hostname) {
  if (options_.httpsAddresses.empty()) throw std::runtime_error("no HTTPS listener to register through");
  httplib::SSLClient client(options_.httpsAddresses.front(), options_.port);
  client.set_ca_cert_path(caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  // Each registration is a machine of its own, so none keeps another's identity.
  const std::string n = std::to_string(registrations_++);
  json body = {{"hostname", hostname},
               {"ip_address", "127.0.0.1"},
               {"machine_id", "fixture-machine-" + name_ + "-" + n},
               {"fingerprint", "f1c7" + randomHex(12)},
               {"os", "Debian GNU/Linux 12"},
               {"pg_version", "15"},
               {"server_id_ext", ""},
               {"system_profile", json::object()}};
  auto res = client.Post("/vla/v3x/auth/register", body.dump(), "application/json");
  if (!res) throw std::runtime_error("register: no answer (" + httplib::to_string(res.error()) + ")");
  if (res->status != 200) throw std::runtime_error("register: HTTP " + std::to_string(res->status) + " " + res->body);
  json answer = json::parse(res->body);
  return Registered{answer.at("server_id_ext"), answer.at("ingestkey_main"),
                    answer.at("ingestkey_back"), answer.at("short_code")};
}

// Sends GET and PUT as named and any other method as POST; `body` is ignored for GET. Any status
// but 200 throws, so the helpers built on this can't fail silently.
std::string CentralService::adminCall(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  httplib::Client client("127.0.0.1", adminPort_);
  client.set_bearer_token_auth(adminToken_.c_str());
  client.set_read_timeout(10);
  httplib::Result res = method == "GET"   ? client.Get(path.c_str())
                        : method == "PUT" ? client.Put(path.c_str(), body, "application/json")
                                          : client.Post(path.c_str(), body, "application/json");
  if (!res) throw std::runtime_error("admin " + path + ": no answer");
  if (res->status != 200) {
    throw std::runtime_error("admin " + path + ": HTTP " + std::to_string(res->status) + " " + res->body);
  }
  return res->body;
}

void CentralService::queueHealthCommand(const std::string& serverId, const std::string& word) {
  adminCall("POST", "/admin/orders",
            json{{"server_id_ext", serverId}, {"kind", "command"}, {"word", word}}.dump());
}

void CentralService::queueAction(const std::string& serverId, const std::string& action,
                                 int pauseSecs, const std::string& message) {
  adminCall("POST", "/admin/orders",
            json{{"server_id_ext", serverId},
                 {"kind", "action"},
                 {"action", action},
                 {"pause_secs", pauseSecs},
                 {"message", message}}
                .dump());
}

void CentralService::queueReregister(const std::string& serverId) {
  adminCall("POST", "/admin/orders", json{{"server_id_ext", serverId}, {"kind", "reregister"}}.dump());
}

void CentralService::setFault(const std::string& address, Fault fault) {
  // Indexed by fault.kind, so the names must stay in the order of the enum's values, and a new
  // kind needs its entry here.
  static const char* kNames[] = {"none",   "delay",    "hold",      "close",
                                  "status", "not_json", "oversized", "bad_header"};
  adminCall("PUT", "/admin/faults",
            json{{"address", address},
                 {"kind", kNames[fault.kind]},
                 {"delay_ms", fault.delayMs},
                 {"status", fault.status}}
                .dump());
}

// Uses the same endpoint as setFault(), but with the kind "setup", which takes a count and has no
// entry in kNames.
void CentralService::failConnectionSetups(const std::string& address, int count) {
  adminCall("PUT", "/admin/faults", json{{"address", address}, {"kind", "setup"}, {"count", count}}.dump());
}

int CentralService::requestsWaiting() const {
  // An answer without "waiting" counts as 0.
  return json::parse(adminCall("GET", "/admin/faults", "")).value("waiting", 0);
}

std::string CentralService::log() const { return readFile(scratch_ + "/service.log"); }

// Waits for the service to end by itself and sends no signal before the limit, when it is killed.
// Returns -1 if it was not running, had to be killed or died from a signal. It counts as stopped
// afterwards in each case.
int CentralService::waitForExit(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  const auto ended = waitOrKill(pid_, limit);
  pid_ = -1;
  if (!ended || !WIFEXITED(*ended)) return -1;
  return WEXITSTATUS(*ended);
}

int CentralService::handshakes(const std::string& address, bool resumed) const {
  json counts = json::parse(adminCall("GET", "/admin/handshakes", ""));
  // Without this check, operator[] would insert a null for an unknown address, and value() throws
  // on null.
  if (!counts.contains(address)) return 0;
  return counts[address].value(resumed ? "resumed" : "full", 0);
}

void CentralService::addAccount(const std::string& email) {
  adminCall("POST", "/admin/accounts", json{{"email", email}}.dump());
}

void CentralService::revokeKey(const std::string& serverId, int slot) {
  adminCall("POST", "/admin/keys/revoke", json{{"server_id_ext", serverId}, {"slot", slot}}.dump());
}

// Runs the SQL on a new connection as the service's own role, not as superuser. Values come back
// as text and a SQL NULL as an empty string; a command that returns no rows gives an empty vector.
std::vector<std::vector<std::string>> CentralService::query(const std::string& sql) const {
  const std::string info = conninfo() + " password=" + password_;
  PGconn* conn = PQconnectdb(info.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection has to be finished too.
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("query: " + error);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    throw std::runtime_error("query: " + error);
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

// Tries a plain TCP connect to a numeric IPv4 address and closes it at once. No TLS handshake or
// request takes place, so true means no more than that something is listening.
bool acceptsConnections(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vela::testing
