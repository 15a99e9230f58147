#include "service/storage/pg_store.h"

#include <libpq-fe.h>

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vela::central {

namespace {

// Each entry is one schema version; never edit one that has shipped, append a new one.
const std::vector<std::string> kMigrations = {
    R"sql(
CREATE TABLE servers (
  server_id      text PRIMARY KEY,
  region         text NOT NULL,
  hostname       text NOT NULL DEFAULT '',
  ip_address     text NOT NULL DEFAULT '',
  machine_id     text NOT NULL DEFAULT '',
  fingerprint    text NOT NULL DEFAULT '',
  os             text NOT NULL DEFAULT '',
  pg_version     text NOT NULL DEFAULT '',
  system_profile jsonb,
  short_code     text NOT NULL,
  registered_at  timestamptz NOT NULL DEFAULT now()
);
-- Keys are kept only as SHA-256 hashes of the issued key and of its transmission form.
CREATE TABLE ingest_keys (
  key_hash      text PRIMARY KEY,
  transmit_hash text NOT NULL,
  server_id     text NOT NULL REFERENCES servers ON DELETE CASCADE,
  slot          smallint NOT NULL CHECK (slot IN (1, 2)),
  issued_at     timestamptz NOT NULL DEFAULT now(),
  revoked_at    timestamptz
);
CREATE INDEX ingest_keys_transmit ON ingest_keys (transmit_hash);
CREATE TABLE accounts (
  email      text PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE associations (
  server_id     text PRIMARY KEY REFERENCES servers ON DELETE CASCADE,
  email         text NOT NULL REFERENCES accounts ON DELETE CASCADE,
  associated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE profiles (
  id          bigserial PRIMARY KEY,
  server_id   text NOT NULL REFERENCES servers ON DELETE CASCADE,
  received_at timestamptz NOT NULL DEFAULT now(),
  profile     jsonb NOT NULL
);
CREATE TABLE orders (
  id           bigserial PRIMARY KEY,
  server_id    text NOT NULL REFERENCES servers ON DELETE CASCADE,
  kind         text NOT NULL CHECK (kind IN ('command', 'action', 'reregister')),
  word         text NOT NULL DEFAULT '',
  pause_secs   integer NOT NULL DEFAULT 0,
  message      text NOT NULL DEFAULT '',
  queued_at    timestamptz NOT NULL DEFAULT now(),
  delivered_at timestamptz
);
CREATE INDEX orders_pending ON orders (server_id, kind) WHERE delivered_at IS NULL;
CREATE TABLE payloads (
  ack_id        text PRIMARY KEY,
  server_id     text NOT NULL REFERENCES servers ON DELETE CASCADE,
  band          text NOT NULL,
  collector_id  text NOT NULL,
  request_id    text NOT NULL,
  host_name     text NOT NULL,
  local_ip      text NOT NULL,
  sealed_size   integer NOT NULL,
  original_size integer NOT NULL,
  header        text NOT NULL,
  footer        text NOT NULL,
  received_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX payloads_server ON payloads (server_id, received_at);
-- One row per metric line. No foreign key to payloads: both are written by one statement, and
-- a per-row key check would cost more than the insert itself.
CREATE TABLE metric_lines (
  ack_id    text NOT NULL,
  server_id text NOT NULL,
  at        timestamptz NOT NULL,
  line_no   integer NOT NULL,
  metric    text NOT NULL,
  fields    text[] NOT NULL
);
CREATE INDEX metric_lines_lookup ON metric_lines (server_id, metric, at);
)sql",
    // The web panel: the lines of one payload, the newest payload of each band, a server's
    // orders, and the operator token (a single row, its SHA-256 only).
    R"sql(
CREATE INDEX metric_lines_payload ON metric_lines (ack_id);
CREATE INDEX payloads_server_band ON payloads (server_id, band, received_at);
ALTER TABLE payloads ADD COLUMN line_count integer;
-- The charted numbers of the payload, by position in the service's figure table.
ALTER TABLE payloads ADD COLUMN figures float8[];
CREATE INDEX orders_server ON orders (server_id, id);
CREATE TABLE operator_token (
  id         smallint PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  token_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
)sql",
    // Idempotent ingest: the envelope's nonce names a payload among its server's. And which
    // collector output each line belongs to, with the duration of a multi-line output, as the
    // payload parser read them.
    R"sql(
ALTER TABLE payloads ADD COLUMN nonce text;
CREATE UNIQUE INDEX payloads_nonce ON payloads (server_id, nonce);
ALTER TABLE metric_lines ADD COLUMN output_no integer;
ALTER TABLE metric_lines ADD COLUMN duration text;
)sql",
    // When a payload resent after an outage was collected: charts and "latest" order payloads by
    // it, so an outage leaves no hole and an old payload never shows as the newest.
    R"sql(
ALTER TABLE payloads ADD COLUMN collected_at timestamptz;
CREATE INDEX payloads_server_charted ON payloads (server_id, (coalesce(collected_at, received_at)));
CREATE INDEX payloads_server_band_charted
  ON payloads (server_id, band, (coalesce(collected_at, received_at)));
)sql",
    // Bounded storage: payloads and their lines live in partitions by UTC day of their charted
    // time `at` (when a resent payload was collected, else when it was received), so retention
    // drops whole days instead of deleting rows, and a payload and its lines go together. Keys
    // lead with server_id and hold no sequence, so the tables could be split by server. No
    // foreign key to servers: detaching and dropping a day would lock servers, and servers are
    // never deleted. A payload's nonce is unique per server in a table of its own, since a
    // unique index on a partitioned table must hold the day and a resend may come days later.
    // Every row is copied over; the partitions of the days it needs are made here, named as
    // the service names them.
    R"sql(
ALTER TABLE payloads RENAME TO payloads_before_days;
ALTER TABLE metric_lines RENAME TO metric_lines_before_days;
CREATE TABLE payloads (
  server_id     text NOT NULL,
  at            timestamptz NOT NULL,
  ack_id        text NOT NULL,
  band          text NOT NULL,
  collector_id  text NOT NULL,
  request_id    text NOT NULL,
  host_name     text NOT NULL,
  local_ip      text NOT NULL,
  sealed_size   integer NOT NULL,
  original_size integer NOT NULL,
  header        text NOT NULL,
  footer        text NOT NULL,
  line_count    integer,
  figures       float8[],
  nonce         text,
  collected_at  timestamptz,
  received_at   timestamptz NOT NULL DEFAULT now()
) PARTITION BY RANGE (at);
CREATE TABLE metric_lines (
  server_id text NOT NULL,
  at        timestamptz NOT NULL,
  ack_id    text NOT NULL,
  line_no   integer NOT NULL,
  metric    text NOT NULL,
  fields    text[] NOT NULL,
  output_no integer,
  duration  text
) PARTITION BY RANGE (at);
CREATE TABLE payload_nonces (
  server_id   text NOT NULL,
  nonce       text NOT NULL,
  ack_id      text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (server_id, nonce)
);
CREATE INDEX payload_nonces_received ON payload_nonces (received_at);
DO $$
DECLARE
  d date;
  t text;
BEGIN
  FOR d IN SELECT DISTINCT (x.at AT TIME ZONE 'UTC')::date
           FROM (SELECT coalesce(collected_at, received_at) AS at FROM payloads_before_days
                 UNION SELECT at FROM metric_lines_before_days) x
  LOOP
    FOREACH t IN ARRAY ARRAY['payloads', 'metric_lines'] LOOP
      EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)',
                     t || '_p' || to_char(d, 'YYYYMMDD'), t,
                     d::text || ' 00:00:00+00', (d + 1)::text || ' 00:00:00+00');
    END LOOP;
  END LOOP;
END
$$;
INSERT INTO payloads (server_id, at, ack_id, band, collector_id, request_id, host_name, local_ip,
                      sealed_size, original_size, header, footer, line_count, figures, nonce,
                      collected_at, received_at)
SELECT server_id, coalesce(collected_at, received_at), ack_id, band, collector_id, request_id,
       host_name, local_ip, sealed_size, original_size, header, footer, line_count, figures, nonce,
       collected_at, received_at
FROM payloads_before_days;
INSERT INTO metric_lines (server_id, at, ack_id, line_no, metric, fields, output_no, duration)
SELECT server_id, at, ack_id, line_no, metric, fields, output_no, duration
FROM metric_lines_before_days;
INSERT INTO payload_nonces (server_id, nonce, ack_id, received_at)
SELECT server_id, nonce, ack_id, received_at FROM payloads_before_days WHERE nonce IS NOT NULL;
DROP TABLE payloads_before_days;
DROP TABLE metric_lines_before_days;
-- A server's payloads by time (charts, the newest header) and by band (the newest of each);
-- the lines of a payload by its server and time, and an operator's query by metric and time.
ALTER TABLE payloads ADD PRIMARY KEY (server_id, at, ack_id);
CREATE INDEX payloads_server_band ON payloads (server_id, band, at);
ALTER TABLE metric_lines ADD PRIMARY KEY (server_id, at, ack_id, line_no);
CREATE INDEX metric_lines_lookup ON metric_lines (server_id, metric, at);
)sql",
    // The web panel's operator sessions, shared by every service on the database: the SHA-256
    // of the session identifier only, as for keys.
    R"sql(
CREATE TABLE panel_sessions (
  id_hash    text PRIMARY KEY,
  form_token text NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX panel_sessions_expiry ON panel_sessions (expires_at);
)sql",
    // One index on the lines, in place of two: index upkeep was most of what a stored line
    // cost. (server_id, at) finds a payload's lines, and a query by server, metric and time
    // reads the time range of the server's index entries without visiting a row of another
    // metric. The lines of a payload are unique by construction, so nothing enforces it.
    R"sql(
CREATE INDEX metric_lines_server_at ON metric_lines (server_id, at, metric);
ALTER TABLE metric_lines DROP CONSTRAINT metric_lines_pkey;
DROP INDEX metric_lines_lookup;
)sql",
    // When each server's band last brought a payload, kept by the ingest writer: the server list
    // read it by grouping every payload kept, which grows with the fleet and the retention.
    // Keyed by server, like the payloads; maintenance forgets the bands past the retention.
    R"sql(
CREATE TABLE server_bands (
  server_id        text NOT NULL,
  band             text NOT NULL,
  last_received_at timestamptz NOT NULL,
  PRIMARY KEY (server_id, band)
);
INSERT INTO server_bands (server_id, band, last_received_at)
SELECT server_id, band, max(received_at) FROM payloads GROUP BY server_id, band;
)sql",
};

// What one server page reads at most of the latest payloads: a sender cannot make it read
// millions of lines by inventing bands.
constexpr int kLatestBands = 16;
constexpr int kLatestLines = 50000;

constexpr long long kMigrationLock = 0x7067766c61636e74LL;  // any constant shared by all services

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string connectionText(PGconn* conn) { return std::string(trimSpace(PQerrorMessage(conn))); }

// Input the database refused (data exceptions: invalid UTF-8, JSON it cannot read; program
// limits: JSON nested past its stack) is the request's fault; timeouts, lock waits and a
// full cluster are overload; anything else is an unavailable database.
StoreError::Kind kindOf(std::string_view sqlstate) {
  if (startsWith(sqlstate, "22") || startsWith(sqlstate, "54")) return StoreError::Kind::BadInput;
  if (sqlstate == "57014" || sqlstate == "55P03" || sqlstate == "40001" || sqlstate == "40P01" ||
      startsWith(sqlstate, "53")) {
    return StoreError::Kind::Busy;
  }
  return StoreError::Kind::Unavailable;
}

// The primary message only: details and context can quote the statement's parameters.
StoreError errorOf(PGconn* conn, const PGresult* result) {
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (sqlstate == nullptr || primary == nullptr) {
    return StoreError{StoreError::Kind::Unavailable, connectionText(conn)};
  }
  return StoreError{kindOf(sqlstate), std::string(sqlstate) + ": " + primary};
}

Stored<ResultPtr> exec(PGconn* conn, const std::string& sql,
                       const std::vector<std::optional<std::string>>& params = {},
                       int resultFormat = 0) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  ResultPtr result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, resultFormat),
                   PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(errorOf(conn, result.get()));
  }
  return result;
}

// Several statements in one text, without parameters (the schema migrations).
Status execScript(PGconn* conn, const std::string& sql) {
  ResultPtr result(PQexec(conn, sql.c_str()), PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(connectionText(conn));
  return {};
}

Status asStatus(const Stored<ResultPtr>& r) {
  if (!r) return fail(r.error().message());
  return {};
}

std::string value(const ResultPtr& r, int row, int column) {
  return PQgetvalue(r.get(), row, column);
}

// The timeouts travel as connection options, so a reset connection keeps them. Generic plans:
// the statements are prepared once and their plans do not depend on the values, but a statement
// over an array (a batch's keys) costs less planned for its length than generically, so
// PostgreSQL would otherwise plan it again at every run.
std::string sessionOptions(const StoreSettings& settings) {
  return "-c statement_timeout=" + std::to_string(settings.statementTimeoutMs) +
         " -c lock_timeout=" + std::to_string(settings.lockTimeoutMs) + " -c plan_cache_mode=force_generic_plan";
}

// The connection string expanded, with these options after it (later keywords win) and a
// connect timeout before it (the string's own wins), so that re-opening a connection to an
// unreachable host is bounded too.
PGconn* connectWith(const std::string& conninfo, const std::string& options) {
  const char* keys[] = {"connect_timeout", "dbname", "options", nullptr};
  const char* values[] = {"3", conninfo.c_str(), options.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

// Connects; when the database is missing, creates it through the "postgres" database.
Result<PGconn*> connectCreating(const std::string& conninfo, const std::string& options) {
  PGconn* conn = connectWith(conninfo, options);
  if (PQstatus(conn) == CONNECTION_OK) return conn;
  std::string error = connectionText(conn);
  PQfinish(conn);
  if (error.find("does not exist") == std::string::npos) return fail(error);

  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
  if (parsed == nullptr) {
    std::string text = parseError ? parseError : "invalid connection string";
    PQfreemem(parseError);
    return fail(text);
  }
  std::vector<const char*> keys, values;
  std::string database;
  for (auto* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "dbname") {
      database = o->val;
      continue;
    }
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  keys.push_back("dbname");
  values.push_back("postgres");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* admin = PQconnectdbParams(keys.data(), values.data(), 0);
  PQconninfoFree(parsed);
  if (PQstatus(admin) != CONNECTION_OK) {
    error = connectionText(admin);
    PQfinish(admin);
    return fail(error);
  }
  char* ident = PQescapeIdentifier(admin, database.c_str(), database.size());
  if (ident == nullptr) {
    error = connectionText(admin);
    PQfinish(admin);
    return fail("cannot quote the database name: " + error);
  }
  const std::string create = std::string("CREATE DATABASE ") + ident +
                             " ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0";
  PQfreemem(ident);
  auto created = exec(admin, create);
  PQfinish(admin);
  // Another service may have created it in the meantime.
  if (!created && created.error().message().find("already exists") == std::string::npos) {
    return fail(created.error().message());
  }
  conn = connectWith(conninfo, options);
  if (PQstatus(conn) != CONNECTION_OK) {
    error = connectionText(conn);
    PQfinish(conn);
    return fail(error);
  }
  return conn;
}

Status migrate(PGconn* conn, size_t versions = kMigrations.size()) {
  if (auto r = exec(conn,
                    "CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, "
                    "applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    // Two services creating the table together: the loser sees a unique violation; go on.
    if (r.error().message().find("already exists") == std::string::npos &&
        r.error().message().find("duplicate key") == std::string::npos) {
      return fail(r.error().message());
    }
  }
  for (size_t i = 0; i < std::min(versions, kMigrations.size()); ++i) {
    const std::string version = std::to_string(i + 1);
    if (auto r = exec(conn, "BEGIN"); !r) return asStatus(r);
    auto step = [&]() -> Status {
      // A migration may wait for another service's and rewrite a large table: no timeouts.
      if (auto r = exec(conn, "SET LOCAL statement_timeout = 0"); !r) return asStatus(r);
      if (auto r = exec(conn, "SET LOCAL lock_timeout = 0"); !r) return asStatus(r);
      if (auto r = exec(conn, "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
          !r) {
        return asStatus(r);
      }
      auto done = exec(conn, "SELECT 1 FROM schema_migrations WHERE version = $1", {version});
      if (!done) return asStatus(done);
      if (PQntuples(done->get()) > 0) return {};
      if (auto r = execScript(conn, kMigrations[i]); !r) {
        return fail(Error::wrap("schema migration " + version + ": ", r.error()));
      }
      if (auto r = exec(conn, "INSERT INTO schema_migrations (version) VALUES ($1)", {version}); !r) {
        return asStatus(r);
      }
      return {};
    };
    Status status = step();
    if (auto r = exec(conn, status ? "COMMIT" : "ROLLBACK"); !r && status) return asStatus(r);
    if (!status) return status;
  }
  return {};
}

void logFailure(const StoreError& error) {
  std::fprintf(stderr, "pg_vela_central: storage: %s\n", error.message().c_str());
}

}  // namespace

// The storage's figures in the service's registry; every member is null without one.
struct StorageMetrics {
  Metrics* registry = nullptr;
  Counter* poolWaits = nullptr;
  Counter* poolTimeouts = nullptr;
  Counter* payloadsStored = nullptr;
  Counter* linesStored = nullptr;
  Counter* partitionsDropped = nullptr;
  Histogram* batchSize = nullptr;

  explicit StorageMetrics(Metrics* m) : registry(m) {
    if (m == nullptr) return;
    poolWaits = &m->counter("pg_vela_central_storage_pool_waits_total",
                            "Storage requests that had to wait for a free connection");
    poolTimeouts = &m->counter("pg_vela_central_storage_pool_timeouts_total",
                               "Storage requests refused after waiting too long for a connection, the ingest writer "
                               "or a key lookup");
    payloadsStored = &m->counter("pg_vela_central_payloads_stored_total", "Payloads stored (repeats not counted)");
    linesStored = &m->counter("pg_vela_central_lines_stored_total", "Metric lines stored");
    partitionsDropped = &m->counter("pg_vela_central_partitions_dropped_total",
                                    "Day partitions dropped by retention");
    std::vector<double> bounds;
    for (double b = 1; b <= 256; b *= 2) bounds.push_back(b);
    batchSize = &m->histogram("pg_vela_central_ingest_batch_size", "Payloads answered by one ingest commit", {},
                              bounds);
  }

  static void add(Counter* c, uint64_t n = 1) {
    if (c != nullptr) c->add(n);
  }

  // Time spent in storage by one operation, from a fixed set of names.
  void observe(const char* op, std::chrono::steady_clock::time_point since) const {
    if (registry == nullptr) return;
    registry->histogram("pg_vela_central_storage_seconds", "Time spent in storage", {{"op", op}})
        .observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  }
};

// Days (since 1970-01-01 UTC) whose partitions exist in both payloads and metric_lines.
struct KnownDays {
  std::mutex mutex;
  std::set<int64_t> days;

  bool has(int64_t day) {
    std::lock_guard lock(mutex);
    return days.contains(day);
  }
  void add(int64_t day) {
    std::lock_guard lock(mutex);
    days.insert(day);
  }
  void replace(std::set<int64_t> fresh) {
    std::lock_guard lock(mutex);
    days = std::move(fresh);
  }
};

struct PgStore::Pool {
  StoreSettings settings;
  std::string conninfo, options;
  StorageMetrics metrics{nullptr};
  KnownDays days;
  std::mutex mutex;  // also guards `prepared`
  std::set<std::pair<PGconn*, std::string>> prepared;  // statements prepared on a connection
  std::condition_variable available;
  std::vector<PGconn*> idle;
  std::vector<PGconn*> all;

  ~Pool() {
    for (PGconn* c : all) PQfinish(c);
  }

  // A connection for the caller's exclusive use; given back when the lease ends.
  class Lease {
   public:
    Lease(Pool& pool, PGconn* conn) : pool_(pool), conn_(conn) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::exchange(other.conn_, nullptr)) {}
    ~Lease() {
      if (conn_ == nullptr) return;
      std::lock_guard lock(pool_.mutex);
      pool_.idle.push_back(conn_);
      pool_.available.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return conn_; }

   private:
    Pool& pool_;
    PGconn* conn_;
  };

  // Re-opens a broken connection; true when it works again. Its new backend knows none of the
  // statements the old one prepared: they are prepared again before use, since inside a
  // transaction the missing one would abort it.
  bool reopen(PGconn* conn) {
    {
      std::lock_guard lock(mutex);
      std::erase_if(prepared, [conn](const auto& entry) { return entry.first == conn; });
    }
    PQreset(conn);
    return PQstatus(conn) == CONNECTION_OK;
  }

  // A free connection within the bounded wait, or nothing: overload is an answer, not a wait.
  std::optional<Lease> acquire() {
    std::unique_lock lock(mutex);
    if (idle.empty()) StorageMetrics::add(metrics.poolWaits);
    if (!available.wait_for(lock, std::chrono::milliseconds(settings.acquireTimeoutMs),
                            [&] { return !idle.empty(); })) {
      StorageMetrics::add(metrics.poolTimeouts);
      return std::nullopt;
    }
    PGconn* conn = idle.back();
    idle.pop_back();
    lock.unlock();
    Lease lease(*this, conn);
    if (PQstatus(conn) != CONNECTION_OK) (void)reopen(conn);
    return lease;
  }

  // The answer to a request that waited its time for `what` (the ingest writer, a key lookup):
  // counted with the pool's timeouts and logged.
  StoreError turnedAway(const char* what) {
    StorageMetrics::add(metrics.poolTimeouts);
    StoreError busy{StoreError::Kind::Busy, std::string(what) + " is busy"};
    logFailure(busy);
    return busy;
  }

  // Runs `body` on a pooled connection. A connection that broke under it (the server went
  // away, or ended this backend) is re-opened and `body` runs once more, so a request is not
  // refused for a connection it could not know was dead. Every work method is idempotent or
  // one transaction, so a second run repeats nothing the first committed. A failure is logged
  // here, once. `op` names the operation in the storage's time histogram.
  template <typename Body>
  auto run(const char* op, Body body) -> decltype(body(static_cast<PGconn*>(nullptr))) {
    const auto start = std::chrono::steady_clock::now();
    auto lease = acquire();
    if (!lease) {
      StoreError busy{StoreError::Kind::Busy, "no free storage connection"};
      logFailure(busy);
      metrics.observe(op, start);
      return std::unexpected(busy);
    }
    PGconn* conn = lease->get();
    auto result = body(conn);
    if (!result && PQstatus(conn) == CONNECTION_BAD && reopen(conn)) result = body(conn);
    if (!result) logFailure(result.error());
    metrics.observe(op, start);
    return result;
  }
};

namespace {

// A statement prepared once per connection: the panel's queries read tables of many
// partitions, whose planning would otherwise cost more than running them, and the key lookup and
// the writer's statements run for every request or batch. A connection re-opened since has lost
// its statements, which are then prepared again.
Stored<ResultPtr> execPrepared(PgStore::Pool& pool, PGconn* conn, const std::string& name, const std::string& sql,
                               const std::vector<std::optional<std::string>>& params, int resultFormat = 0);

}  // namespace

namespace {

// Runs `body` between BEGIN and COMMIT, rolling back when it fails.
template <typename T, typename Body>
Stored<T> inTransaction(PGconn* conn, Body body) {
  if (auto r = exec(conn, "BEGIN"); !r) return std::unexpected(r.error());
  Stored<T> result = body();
  if (!result) {
    (void)exec(conn, "ROLLBACK");
    return result;
  }
  if (auto r = exec(conn, "COMMIT"); !r) return std::unexpected(r.error());
  return result;
}

// The float8[] literal of a payload's figures; NULL when it has none.
std::optional<std::string> figuresLiteral(const std::vector<std::optional<double>>& figures) {
  if (std::none_of(figures.begin(), figures.end(), [](const auto& f) { return f.has_value(); })) {
    return std::nullopt;
  }
  std::string out = "{";
  for (size_t i = 0; i < figures.size(); ++i) {
    if (i) out.push_back(',');
    out += figures[i] ? vela::sprintf("%.17g", *figures[i]) : std::string("NULL");
  }
  return out + "}";
}

StoreStatus done(const Stored<ResultPtr>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

using Escapes = std::array<const char*, 256>;

// Appends `text` with each byte that has an escape in `escapes` replaced by it. Runs without one
// are appended whole: most text has none, and every byte of every stored line passes here.
void appendEscaped(std::string& out, std::string_view text, const Escapes& escapes) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = escapes[static_cast<unsigned char>(text[i])];
    if (escape == nullptr) continue;
    out.append(text.data() + from, i - from);
    out += escape;
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

// COPY's text format escapes these bytes of a field.
constexpr Escapes kCopyEscapes = [] {
  Escapes escapes{};
  escapes['\\'] = "\\\\";
  escapes['\t'] = "\\t";
  escapes['\n'] = "\\n";
  escapes['\r'] = "\\r";
  return escapes;
}();

// A quoted element of a text[] literal escapes '"' and '\\' with a backslash.
constexpr Escapes kArrayElementEscapes = [] {
  Escapes escapes{};
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  return escapes;
}();

// The same element inside a COPY field, escaped in one pass: COPY's escapes on top of the
// literal's, whose backslashes are doubled.
constexpr Escapes kCopyArrayElementEscapes = [] {
  Escapes escapes = kCopyEscapes;
  escapes['"'] = "\\\\\"";
  escapes['\\'] = "\\\\\\\\";
  return escapes;
}();

// The text[] literal of `items`: every element quoted, a nullopt one NULL. Its braces, commas
// and quotes need no COPY escape, so inside a COPY field only the elements differ.
template <typename Item>
void appendArrayLiteral(std::string& out, const std::vector<Item>& items, const Escapes& escapes) {
  out += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view text;
    if constexpr (std::is_same_v<Item, std::string>) {
      text = items[i];
    } else if (items[i]) {
      text = *items[i];
    } else {
      out += "NULL";
      continue;
    }
    out += '"';
    appendEscaped(out, text, escapes);
    out += '"';
  }
  out += '}';
}

// The text[] literal of `items` as one field of COPY's text format.
void copyTextArray(std::string& out, const std::vector<std::string>& items) {
  appendArrayLiteral(out, items, kCopyArrayElementEscapes);
}

}  // namespace

void copyText(std::string& out, std::string_view text) { appendEscaped(out, text, kCopyEscapes); }

std::string textArrayLiteral(const std::vector<std::optional<std::string>>& items) {
  std::string out;
  appendArrayLiteral(out, items, kArrayElementEscapes);
  return out;
}

namespace {

constexpr int64_t kDay = 86400;
constexpr long long kPartitionLock = 0x7067766c61706172LL;    // making partitions, all services
constexpr long long kMaintenanceLock = 0x7067766c616d6e74LL;  // one maintenance round at a time
constexpr int kDaysAhead = 3;
// A batch is bounded so that its COPY stays far within the statement timeout.
constexpr size_t kMaxBatchPayloads = 256;
constexpr size_t kMaxBatchLines = 65536;
constexpr int kNonceTrimRows = 10000;
constexpr size_t kWriters = 3;

const char* const kPartitioned[] = {"payloads", "metric_lines"};

int64_t dayOf(int64_t unixSeconds) {
  return unixSeconds >= 0 ? unixSeconds / kDay : -((-unixSeconds + kDay - 1) / kDay);
}

std::string utcText(int64_t unixSeconds, const char* format) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

// A time as every DateStyle reads it back.
std::string timestampText(int64_t unixSeconds) { return utcText(unixSeconds, "%Y-%m-%d %H:%M:%S+00"); }

std::string partitionName(const char* table, int64_t day) {
  return std::string(table) + "_p" + utcText(day * kDay, "%Y%m%d");
}

// The day of a partition named by partitionName.
std::optional<int64_t> partitionDay(const std::string& name) {
  for (const char* table : kPartitioned) {
    const std::string prefix = std::string(table) + "_p";
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    struct tm tm {};
    tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(digits.substr(6, 2));
    return dayOf(static_cast<int64_t>(timegm(&tm)));
  }
  return std::nullopt;
}

// Several statements in one text; the error of the first that fails.
Stored<ResultPtr> execSimple(PGconn* conn, const std::string& sql) {
  ResultPtr result(PQexec(conn, sql.c_str()), PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(errorOf(conn, result.get()));
  return result;
}

// Makes the partitions of one day that are missing, in a transaction of its own. A table made
// apart and then attached: attaching takes a weaker lock on the parent than creating a
// partition in place, so ingest goes on meanwhile. The names of the partitions made.
Stored<std::vector<std::string>> ensureDay(PGconn* conn, int64_t day) {
  if (auto r = exec(conn, "BEGIN"); !r) return std::unexpected(r.error());
  auto step = [&]() -> Stored<std::vector<std::string>> {
    if (auto r = exec(conn, "SELECT pg_advisory_xact_lock(" + std::to_string(kPartitionLock) + ")"); !r) {
      return std::unexpected(r.error());
    }
    std::vector<std::string> made;
    for (const char* table : kPartitioned) {
      const std::string name = partitionName(table, day);
      auto found = exec(conn,
                        "SELECT 1 FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                        "WHERE i.inhparent = $1::regclass AND c.relname = $2",
                        {std::string(table), name});
      if (!found) return std::unexpected(found.error());
      if (PQntuples(found->get()) > 0) continue;
      const std::string sql = "CREATE TABLE IF NOT EXISTS " + name + " (LIKE " + table +
                              " INCLUDING DEFAULTS); ALTER TABLE " + table + " ATTACH PARTITION " + name +
                              " FOR VALUES FROM ('" + timestampText(day * kDay) + "') TO ('" +
                              timestampText((day + 1) * kDay) + "')";
      if (auto r = execSimple(conn, sql); !r) return std::unexpected(r.error());
      made.push_back(name);
    }
    return made;
  };
  auto made = step();
  if (auto r = exec(conn, made ? "COMMIT" : "ROLLBACK"); !r && made) return std::unexpected(r.error());
  return made;
}

// The days whose partitions are attached in both tables.
Stored<std::set<int64_t>> attachedDays(PGconn* conn) {
  const std::string pending = PQserverVersion(conn) >= 140000 ? " AND NOT i.inhdetachpending" : "";
  auto r = exec(conn,
                "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                "WHERE i.inhparent IN ('payloads'::regclass, 'metric_lines'::regclass)" + pending);
  if (!r) return std::unexpected(r.error());
  std::map<int64_t, int> seen;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    if (auto day = partitionDay(value(*r, i, 0))) ++seen[*day];
  }
  std::set<int64_t> days;
  for (const auto& [day, tables] : seen) {
    if (tables == 2) days.insert(day);
  }
  return days;
}


// One row of COPY text: fields separated by tabs, NULL as \N.
class CopyRow {
 public:
  explicit CopyRow(std::string& out) : out_(out) {}
  ~CopyRow() { out_.push_back('\n'); }
  CopyRow& operator<<(std::string_view text) {
    next();
    copyText(out_, text);
    return *this;
  }
  CopyRow& operator<<(const std::string& text) { return *this << std::string_view(text); }
  // Fields escaped already, tabs between them included.
  CopyRow& escaped(std::string_view fields) {
    next();
    out_ += fields;
    return *this;
  }
  CopyRow& operator<<(const std::optional<std::string>& text) {
    if (text) return *this << std::string_view(*text);
    next();
    out_ += "\\N";
    return *this;
  }
  CopyRow& operator<<(int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return *this << std::string_view(digits, end - digits);
  }
  // A text[] column.
  CopyRow& operator<<(const std::vector<std::string>& items) {
    next();
    copyTextArray(out_, items);
    return *this;
  }

 private:
  void next() {
    if (!first_) out_.push_back('\t');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

StoreStatus copyIn(PGconn* conn, const std::string& command, const std::string& data) {
  ResultPtr start(PQexec(conn, command.c_str()), PQclear);
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) return std::unexpected(errorOf(conn, start.get()));
  constexpr size_t kChunk = 1 << 20;
  bool sent = true;
  for (size_t at = 0; at < data.size() && sent; at += kChunk) {
    sent = PQputCopyData(conn, data.data() + at, static_cast<int>(std::min(kChunk, data.size() - at))) == 1;
  }
  if (PQputCopyEnd(conn, sent ? nullptr : "not sent whole") != 1) {
    return std::unexpected(StoreError{StoreError::Kind::Unavailable, connectionText(conn)});
  }
  ResultPtr end(PQgetResult(conn), PQclear);
  StoreStatus status;
  if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) status = std::unexpected(errorOf(conn, end.get()));
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  return status;
}

bool missingPartition(const StoreError& error) {
  return error.text.starts_with("23514") && error.text.find("no partition") != std::string::npos;
}

}  // namespace

// The group commit of ingest: one thread with a connection of its own.
struct PgStore::Writer {
  struct Job {
    const ReceivedPayload* payload = nullptr;
    bool taken = false;  // its batch began: it is answered after that batch's commit
    std::optional<Stored<StoredPayload>> answer;
    // Its submitter's: each batch wakes the requests it holds, not every one waiting. Shared, so
    // that a batch can wake its submitters after letting go of the mutex: a submitter woken
    // while the writer still holds it would only block again on the mutex.
    std::shared_ptr<std::condition_variable> wake;
  };

  Pool& pool;
  std::vector<PGconn*> conns;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Each connection has a thread: while one commits a batch, the next batch is written on
  // another.
  Writer(Pool& p, std::vector<PGconn*> c) : pool(p), conns(std::move(c)) {
    for (PGconn* conn : conns) threads.emplace_back([this, conn] { loop(conn); });
  }
  ~Writer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (auto& t : threads) t.join();
    for (PGconn* conn : conns) PQfinish(conn);
  }

  // Waits for the writer as long as a request waits for a pooled connection: a writer held up
  // (a locked table) turns the payloads behind it away quickly instead of piling them up. A
  // payload whose batch has begun waits for that batch's commit.
  // Payloads submitted together are queued together, so they go into one batch.
  std::vector<Stored<StoredPayload>> submit(const std::vector<const ReceivedPayload*>& payloads) {
    std::vector<Job> jobs(payloads.size());
    auto answered = std::make_shared<std::condition_variable>();
    std::unique_lock lock(mutex);
    for (size_t i = 0; i < payloads.size(); ++i) {
      jobs[i].payload = payloads[i];
      jobs[i].wake = answered;
      queue.push_back(&jobs[i]);
    }
    work.notify_one();
    auto allAnswered = [&] {
      return std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.answer.has_value(); });
    };
    // Woken only by the answers: the deadline itself says when to look for what no batch took.
    if (!answered->wait_for(lock, std::chrono::milliseconds(pool.settings.acquireTimeoutMs), allAnswered)) {
      for (Job& job : jobs) {
        if (job.taken) continue;
        queue.erase(std::find(queue.begin(), queue.end(), &job));
        job.answer = std::unexpected(pool.turnedAway("the ingest writer"));
      }
      answered->wait(lock, allAnswered);
    }
    std::vector<Stored<StoredPayload>> out;
    for (Job& job : jobs) out.push_back(std::move(*job.answer));
    return out;
  }

  void loop(PGconn* conn) {
    std::unique_lock lock(mutex);
    while (true) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      std::vector<Job*> batch;
      size_t lines = 0;
      while (!queue.empty() && batch.size() < kMaxBatchPayloads &&
             (batch.empty() || lines + queue.front()->payload->content.lines.size() <= kMaxBatchLines)) {
        Job* job = queue.front();
        queue.pop_front();
        job->taken = true;
        lines += job->payload->content.lines.size();
        batch.push_back(job);
      }
      lock.unlock();
      std::vector<const ReceivedPayload*> payloads;
      for (Job* job : batch) payloads.push_back(job->payload);
      auto answers = store(conn, payloads);
      lock.lock();
      std::vector<std::shared_ptr<std::condition_variable>> wakes;
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i]->answer = std::move(answers[i]);
        if (wakes.empty() || wakes.back() != batch[i]->wake) wakes.push_back(batch[i]->wake);
      }
      // From here a submitter may return and take its jobs with it: only the wakes are touched.
      lock.unlock();
      for (const auto& wake : wakes) wake->notify_one();
      lock.lock();
    }
  }

  // Runs `attempt` once more on a re-opened connection when the connection broke under it.
  template <typename Attempt>
  auto retried(PGconn* conn, Attempt attempt) {
    auto r = attempt();
    if (!r && PQstatus(conn) == CONNECTION_BAD && pool.reopen(conn)) r = attempt();
    return r;
  }

  std::vector<Stored<StoredPayload>> store(PGconn* conn, const std::vector<const ReceivedPayload*>& payloads) {
    if (pool.metrics.batchSize != nullptr) pool.metrics.batchSize->observe(static_cast<double>(payloads.size()));
    std::vector<Stored<StoredPayload>> out;
    auto all = retried(conn, [&] { return attempt(conn, payloads); });
    if (all) {
      for (auto& answer : *all) out.emplace_back(std::move(answer));
      return out;
    }
    if (all.error().kind != StoreError::Kind::BadInput || payloads.size() == 1) {
      logFailure(all.error());
      for (size_t i = 0; i < payloads.size(); ++i) out.emplace_back(std::unexpected(all.error()));
      return out;
    }
    // The database refused something in the batch: each payload alone, so that the bad one
    // fails and its neighbours are stored.
    for (const ReceivedPayload* payload : payloads) {
      auto one = retried(conn, [&] { return attempt(conn, {payload}); });
      if (one) {
        out.emplace_back(std::move(one->front()));
      } else {
        logFailure(one.error());
        out.emplace_back(std::unexpected(one.error()));
      }
    }
    return out;
  }

  // Makes the partitions of a day unless they are known to exist; a failure is logged and left
  // to the insert, which then fails with the batch.
  void ensureKnown(PGconn* conn, int64_t day) {
    if (pool.days.has(day)) return;
    auto made = ensureDay(conn, day);
    if (!made) {
      logFailure(made.error());
      return;
    }
    pool.days.add(day);
  }

  Stored<std::vector<StoredPayload>> attempt(PGconn* conn, const std::vector<const ReceivedPayload*>& payloads) {
    // The first copy of each (server, nonce) in the batch stands for the later ones.
    std::vector<size_t> firstOf(payloads.size()), firsts;
    std::map<std::pair<std::string_view, std::string_view>, size_t> seen;
    std::set<int64_t> days = {dayOf(static_cast<int64_t>(std::time(nullptr)))};
    for (size_t i = 0; i < payloads.size(); ++i) {
      auto [it, fresh] = seen.try_emplace({payloads[i]->serverId, payloads[i]->nonce}, i);
      firstOf[i] = it->second;
      if (!fresh) continue;
      firsts.push_back(i);
      if (payloads[i]->collectedAt) days.insert(dayOf(*payloads[i]->collectedAt));
    }
    for (int64_t day : days) ensureKnown(conn, day);
    for (int round = 0;; ++round) {
      // The database's clock gives received_at, as the column's default would: the input "now"
      // is the transaction's start, the very value of now() in it. The server reads that word
      // far faster than a full timestamp, and it reads one for every metric line.
      auto clock = execSimple(conn, "BEGIN; SELECT floor(extract(epoch FROM now()))::bigint");
      if (!clock) {
        (void)exec(conn, "ROLLBACK");
        return std::unexpected(clock.error());
      }
      const std::string now = "now";
      const int64_t today = dayOf(std::atoll(value(*clock, 0, 0).c_str()));
      if (round == 0 && !pool.days.has(today)) {
        (void)exec(conn, "ROLLBACK");
        ensureKnown(conn, today);
        continue;
      }
      std::vector<size_t> stored;
      auto answers = write(conn, payloads, firsts, firstOf, now, stored);
      if (!answers) {
        (void)exec(conn, "ROLLBACK");
        // Another service dropped a day, or someone detached one: learn them again.
        if (round == 0 && missingPartition(answers.error())) {
          if (auto known = attachedDays(conn)) pool.days.replace(std::move(*known));
          days.insert(today);
          for (int64_t day : days) ensureKnown(conn, day);
          continue;
        }
        return answers;
      }
      if (auto r = exec(conn, "COMMIT"); !r) return std::unexpected(r.error());
      size_t lines = 0;
      for (size_t i : stored) lines += payloads[i]->content.lines.size();
      StorageMetrics::add(pool.metrics.payloadsStored, stored.size());
      StorageMetrics::add(pool.metrics.linesStored, lines);
      return answers;
    }
  }

  // The batch's statements inside its transaction: nonces claimed, rows copied, actions taken,
  // bands noted.
  Stored<std::vector<StoredPayload>> write(PGconn* conn, const std::vector<const ReceivedPayload*>& payloads,
                                           const std::vector<size_t>& firsts, const std::vector<size_t>& firstOf,
                                           const std::string& now, std::vector<size_t>& stored) {
    using Key = std::pair<std::string, std::string>;
    std::vector<std::optional<std::string>> servers, nonces, acks;
    for (size_t i : firsts) {
      servers.emplace_back(payloads[i]->serverId);
      nonces.emplace_back(payloads[i]->nonce);
      acks.emplace_back(payloads[i]->ackId);
    }
    // A nonce claimed by a transaction still open elsewhere makes this one wait for it, so
    // copies arriving at two services at once are still stored once.
    auto claimed = execPrepared(pool, conn, "claim_nonces",
                        "INSERT INTO payload_nonces (server_id, nonce, ack_id, received_at) "
                        "SELECT u.s, u.n, u.a, $4::timestamptz FROM unnest($1::text[], $2::text[], $3::text[]) "
                        "AS u(s, n, a) ON CONFLICT DO NOTHING RETURNING server_id, nonce",
                        {textArrayLiteral(servers), textArrayLiteral(nonces), textArrayLiteral(acks), now});
    if (!claimed) return std::unexpected(claimed.error());
    std::set<Key> mine;
    for (int r = 0; r < PQntuples(claimed->get()); ++r) mine.emplace(value(*claimed, r, 0), value(*claimed, r, 1));
    std::vector<std::optional<std::string>> repeatServers, repeatNonces;
    for (size_t i : firsts) {
      if (mine.contains({payloads[i]->serverId, payloads[i]->nonce})) {
        stored.push_back(i);
      } else {
        repeatServers.emplace_back(payloads[i]->serverId);
        repeatNonces.emplace_back(payloads[i]->nonce);
      }
    }
    std::map<Key, std::string> earlier;
    if (!repeatServers.empty()) {
      auto found = execPrepared(pool, conn, "earlier_nonces",
                        "SELECT server_id, nonce, ack_id FROM payload_nonces WHERE (server_id, nonce) IN "
                        "(SELECT * FROM unnest($1::text[], $2::text[]))",
                        {textArrayLiteral(repeatServers), textArrayLiteral(repeatNonces)});
      if (!found) return std::unexpected(found.error());
      for (int r = 0; r < PQntuples(found->get()); ++r) {
        earlier[{value(*found, r, 0), value(*found, r, 1)}] = value(*found, r, 2);
      }
    }

    std::map<std::string, std::deque<Order>> actions;
    if (!stored.empty()) {
      std::string rows;
      for (size_t i : stored) {
        const ReceivedPayload& p = *payloads[i];
        const std::string at = p.collectedAt ? timestampText(*p.collectedAt) : now;
        CopyRow(rows) << p.serverId << at << p.ackId << p.band << p.collectorId << p.requestId << p.hostName
                      << p.localIP << p.sealedSize << p.originalSize << p.content.header << p.content.footer
                      << int64_t{p.content.lineCount} << figuresLiteral(p.figures) << p.nonce
                      << (p.collectedAt ? std::optional<std::string>(at) : std::nullopt) << now;
      }
      if (auto r = copyIn(conn,
                          "COPY payloads (server_id, at, ack_id, band, collector_id, request_id, host_name, "
                          "local_ip, sealed_size, original_size, header, footer, line_count, figures, nonce, "
                          "collected_at, received_at) FROM STDIN",
                          rows);
          !r) {
        return std::unexpected(r.error());
      }
      rows.clear();
      // A line's row repeats its payload's keys: about twice the payload's text in all.
      size_t expected = 0;
      for (size_t i : stored) expected += 2 * static_cast<size_t>(payloads[i]->originalSize);
      rows.reserve(expected);
      std::string keys;
      for (size_t i : stored) {
        const ReceivedPayload& p = *payloads[i];
        // The payload's keys open the row of each of its lines: escaped once.
        keys.clear();
        copyText(keys, p.serverId);
        keys += '\t';
        copyText(keys, p.collectedAt ? timestampText(*p.collectedAt) : now);
        keys += '\t';
        copyText(keys, p.ackId);
        for (const auto& line : p.content.lines) {
          CopyRow row(rows);
          row.escaped(keys) << int64_t{line.lineNumber} << line.metric << line.fields;
          if (line.output >= 0) {
            row << int64_t{line.output};
          } else {
            row << std::optional<std::string>();
          }
          row << line.duration;
        }
      }
      if (auto r = copyIn(conn,
                          "COPY metric_lines (server_id, at, ack_id, line_no, metric, fields, output_no, "
                          "duration) FROM STDIN",
                          rows);
          !r) {
        return std::unexpected(r.error());
      }
      // Each stored payload takes at most one pending action of its server, oldest first.
      std::vector<std::optional<std::string>> takers;
      for (size_t i : stored) {
        if (payloads[i]->actionPending) takers.emplace_back(payloads[i]->serverId);
      }
      if (!takers.empty()) {
        auto taken = execPrepared(pool, conn, "take_actions", R"sql(
WITH want AS (SELECT server_id, count(*)::int AS n FROM unnest($1::text[]) AS u(server_id) GROUP BY server_id)
UPDATE orders o SET delivered_at = now()
FROM (SELECT l.id FROM want w CROSS JOIN LATERAL (
        SELECT id FROM orders WHERE server_id = w.server_id AND kind = 'action' AND delivered_at IS NULL
        ORDER BY id LIMIT w.n FOR UPDATE SKIP LOCKED) l) t
WHERE o.id = t.id
RETURNING o.server_id, o.id, o.word, o.pause_secs, o.message
)sql",
                          {textArrayLiteral(takers)});
        if (!taken) return std::unexpected(taken.error());
        std::vector<std::pair<int64_t, int>> byId;
        for (int r = 0; r < PQntuples(taken->get()); ++r) byId.emplace_back(std::atoll(value(*taken, r, 1).c_str()), r);
        std::sort(byId.begin(), byId.end());
        for (const auto& [id, r] : byId) {
          Order order;
          order.kind = Order::Kind::Action;
          order.word = value(*taken, r, 2);
          order.pauseSecs = std::atoi(value(*taken, r, 3).c_str());
          order.message = value(*taken, r, 4);
          actions[value(*taken, r, 0)].push_back(std::move(order));
        }
      }
      // Each (server, band) once, in order: two batches that share some lock them in the same
      // order, and these locks are the transaction's last, held only until its commit.
      std::set<std::pair<std::string_view, std::string_view>> bands;
      for (size_t i : stored) bands.emplace(payloads[i]->serverId, payloads[i]->band);
      std::vector<std::optional<std::string>> bandServers, bandNames;
      for (const auto& [server, band] : bands) {
        bandServers.emplace_back(server);
        bandNames.emplace_back(band);
      }
      auto noted = execPrepared(pool, conn, "note_bands",
                                "INSERT INTO server_bands AS b (server_id, band, last_received_at) "
                                "SELECT u.s, u.b, $3::timestamptz FROM unnest($1::text[], $2::text[]) AS u(s, b) "
                                "ON CONFLICT (server_id, band) DO UPDATE "
                                "SET last_received_at = greatest(b.last_received_at, excluded.last_received_at)",
                                {textArrayLiteral(bandServers), textArrayLiteral(bandNames), now});
      if (!noted) return std::unexpected(noted.error());
    }

    std::set<size_t> storedSet(stored.begin(), stored.end());
    std::vector<StoredPayload> out(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      const size_t first = firstOf[i];
      const ReceivedPayload& p = *payloads[first];
      if (storedSet.contains(first)) {
        out[i].ackId = p.ackId;
        out[i].repeated = i != first;
        auto& pending = actions[p.serverId];
        if (i == first && !pending.empty()) {
          out[i].action = std::move(pending.front());
          pending.pop_front();
        }
        continue;
      }
      auto it = earlier.find({p.serverId, p.nonce});
      if (it == earlier.end()) {
        return std::unexpected(StoreError{StoreError::Kind::Busy, "a copy of the payload vanished"});
      }
      out[i].ackId = it->second;
      // Its own ack id: this very payload, committed by an attempt whose answer was lost.
      out[i].repeated = !(i == first && it->second == payloads[i]->ackId);
    }
    return out;
  }
};

// Every request looks its key up first, and a fleet's scheduled runs arrive together: the keys
// asked for while a lookup is in flight are looked up together by the next one, so a burst costs
// a few statements, not one each. A request alone is looked up at once.
struct PgStore::KeyLookups {
  struct Ask {
    std::string_view hash;
    bool taken = false;  // in the lookup in flight
    std::optional<Stored<std::optional<KeyOwner>>> answer;
    std::condition_variable wake;
  };

  Pool& pool;
  std::mutex mutex;
  // Shared with their requests, so that a lookup can wake them after letting go of the mutex:
  // a request woken while the lookup still holds it would only block again on the mutex.
  std::vector<std::shared_ptr<Ask>> waiting;
  bool inFlight = false;

  explicit KeyLookups(Pool& p) : pool(p) {}

  // A key not yet taken into a lookup waits as long as a request waits for a pooled
  // connection: behind a lookup held up (a locked table), requests are turned away quickly.
  Stored<std::optional<KeyOwner>> find(std::string_view hash) {
    auto ask = std::make_shared<Ask>();
    ask->hash = hash;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(pool.settings.acquireTimeoutMs);
    std::unique_lock lock(mutex);
    waiting.push_back(ask);
    while (!ask->answer) {
      if (ask->taken) {
        ask->wake.wait(lock);
      } else if (inFlight) {
        // Given up only while a lookup is still in flight: once none is, this request leads, so
        // that the keys behind it are not left without one.
        if (ask->wake.wait_until(lock, deadline) == std::cv_status::timeout && !ask->taken && inFlight) {
          std::erase(waiting, ask);
          return std::unexpected(pool.turnedAway("the key lookup"));
        }
      } else {
        // Nobody is looking: this request looks up its own key and every key waiting.
        inFlight = true;
        std::vector<std::shared_ptr<Ask>> batch;
        batch.swap(waiting);
        for (const auto& taken : batch) taken->taken = true;
        lock.unlock();
        std::vector<Stored<std::optional<KeyOwner>>> answers = lookUp(batch);
        lock.lock();
        inFlight = false;
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->answer = std::move(answers[i]);
        // The first of those that came meanwhile looks up the next batch.
        std::shared_ptr<Ask> next = waiting.empty() ? nullptr : waiting.front();
        lock.unlock();
        for (const auto& answered : batch) {
          if (answered != ask) answered->wake.notify_one();
        }
        if (next) next->wake.notify_one();
        lock.lock();
      }
    }
    return std::move(*ask->answer);
  }

  std::vector<Stored<std::optional<KeyOwner>>> lookUp(const std::vector<std::shared_ptr<Ask>>& batch) {
    std::vector<std::optional<std::string>> hashes;
    for (const auto& ask : batch) hashes.emplace_back(std::string(ask->hash));
    auto found = pool.run("find_key", [&](PGconn* conn) -> Stored<std::vector<std::optional<KeyOwner>>> {
      auto r = execPrepared(pool, conn, "find_keys", R"sql(
SELECT u.n, k.server_id, k.slot,
       EXISTS (SELECT 1 FROM orders o WHERE o.server_id = k.server_id
               AND o.kind = 'reregister' AND o.delivered_at IS NULL),
       EXISTS (SELECT 1 FROM orders o WHERE o.server_id = k.server_id
               AND o.kind = 'action' AND o.delivered_at IS NULL)
FROM unnest($1::text[]) WITH ORDINALITY AS u(hash, n)
CROSS JOIN LATERAL (SELECT server_id, slot FROM ingest_keys
                    WHERE (key_hash = u.hash OR transmit_hash = u.hash) AND revoked_at IS NULL LIMIT 1) k
)sql",
                            {textArrayLiteral(hashes)});
      if (!r) return std::unexpected(r.error());
      std::vector<std::optional<KeyOwner>> owners(batch.size());
      for (int row = 0; row < PQntuples(r->get()); ++row) {
        const size_t n = static_cast<size_t>(std::atoll(value(*r, row, 0).c_str()));
        if (n < 1 || n > owners.size()) {
          return std::unexpected(StoreError{StoreError::Kind::Busy, "key lookup out of step"});
        }
        owners[n - 1] = KeyOwner{value(*r, row, 1), value(*r, row, 2) == "1" ? KeySlot::Main : KeySlot::Back,
                                 value(*r, row, 3) == "t", value(*r, row, 4) == "t"};
      }
      return owners;
    });
    std::vector<Stored<std::optional<KeyOwner>>> out;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (found) {
        out.emplace_back(std::move((*found)[i]));
      } else {
        out.emplace_back(std::unexpected(found.error()));
      }
    }
    return out;
  }
};

struct PgStore::Upkeep {
  std::mutex round;  // one maintenance round at a time in this process
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& conninfo, StoreSettings settings) {
  auto pool = std::make_unique<Pool>();
  pool->settings = settings;
  pool->conninfo = conninfo;
  pool->options = sessionOptions(settings);
  pool->metrics = StorageMetrics(settings.metrics);
  const std::string& options = pool->options;
  auto first = connectCreating(conninfo, options);
  if (!first) return std::unexpected(first.error());
  pool->all.push_back(*first);
  if (auto m = migrate(*first); !m) return std::unexpected(m.error());
  auto days = attachedDays(*first);
  if (!days) return fail(days.error().message());
  pool->days.replace(std::move(*days));
  // Connections beyond the pool's: the ingest writers'.
  while (pool->all.size() < std::max<size_t>(1, settings.connections) + kWriters) {
    PGconn* conn = connectWith(conninfo, options);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string error = connectionText(conn);
      PQfinish(conn);
      return fail(error);
    }
    pool->all.push_back(conn);
  }
  std::vector<PGconn*> writerConns(pool->all.end() - kWriters, pool->all.end());
  pool->all.resize(pool->all.size() - kWriters);
  pool->idle = pool->all;
  std::unique_ptr<PgStore> store(new PgStore(std::move(pool)));
  store->writer_ = std::make_unique<Writer>(*store->pool_, std::move(writerConns));
  store->keys_ = std::make_unique<KeyLookups>(*store->pool_);
  store->upkeep_ = std::make_unique<Upkeep>();
  // The first round before any request, so that today's partitions are there; a failure is
  // logged and the next round tries again.
  (void)store->maintain();
  store->upkeep_->thread = std::thread([s = store.get()] {
    while (true) {
      {
        std::unique_lock lock(s->upkeep_->mutex);
        if (s->upkeep_->wake.wait_for(lock, std::chrono::seconds(s->pool_->settings.maintenanceIntervalSecs),
                                      [&] { return s->upkeep_->stopping; })) {
          return;
        }
      }
      (void)s->maintain();
    }
  });
  return store;
}

PgStore::PgStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

PgStore::~PgStore() {
  if (upkeep_) {
    {
      std::lock_guard lock(upkeep_->mutex);
      upkeep_->stopping = true;
    }
    upkeep_->wake.notify_all();
    if (upkeep_->thread.joinable()) upkeep_->thread.join();
  }
  writer_.reset();
}

Result<Maintenance> PgStore::maintain() {
  std::lock_guard round(upkeep_->round);
  Maintenance out;
  auto log = [](const std::string& text) { std::fprintf(stderr, "pg_vela_central: retention: %s\n", text.c_str()); };
  // A connection of its own: a detach runs outside any transaction and may wait a while, which
  // must not hold a pooled connection.
  std::unique_ptr<PGconn, decltype(&PQfinish)> hold(connectWith(pool_->conninfo, pool_->options), PQfinish);
  PGconn* conn = hold.get();
  if (PQstatus(conn) != CONNECTION_OK) {
    log(connectionText(conn));
    return fail(connectionText(conn));
  }
  auto locked = exec(conn, "SELECT pg_try_advisory_lock(" + std::to_string(kMaintenanceLock) + ")");
  if (!locked) {
    log(locked.error().message());
    return fail(locked.error().message());
  }
  if (value(*locked, 0, 0) != "t") {
    out.skipped = true;
    return out;
  }
  const bool concurrently = PQserverVersion(conn) >= 140000;
  auto body = [&]() -> Status {
    auto clock = exec(conn, "SELECT floor(extract(epoch FROM now()))::bigint");
    if (!clock) return fail(clock.error().message());
    const int64_t today = dayOf(std::atoll(value(*clock, 0, 0).c_str()));
    for (int64_t day = today - 1; day <= today + kDaysAhead; ++day) {
      auto made = ensureDay(conn, day);
      if (!made) return fail(made.error().message());
      out.created.insert(out.created.end(), made->begin(), made->end());
    }
    // A day is dropped once every row of it is older than the retention. Tables left detached
    // by an interrupted round are dropped too.
    const int64_t oldestKept = today - pool_->settings.retainDays;
    auto partitions = exec(conn, std::string("SELECT c.relname, coalesce(p.relname, ''), ") +
                                     (concurrently ? "coalesce(i.inhdetachpending, false)" : "false") +
                                     " FROM pg_class c LEFT JOIN pg_inherits i ON i.inhrelid = c.oid "
                                     "LEFT JOIN pg_class p ON p.oid = i.inhparent "
                                     "WHERE c.relkind = 'r' AND pg_table_is_visible(c.oid) "
                                     "AND c.relname ~ '^(payloads|metric_lines)_p[0-9]{8}$' ORDER BY 1");
    if (!partitions) return fail(partitions.error().message());
    for (int r = 0; r < PQntuples(partitions->get()); ++r) {
      const std::string name = value(*partitions, r, 0), parent = value(*partitions, r, 1);
      const auto day = partitionDay(name);
      if (!day || *day >= oldestKept) continue;
      const auto started = std::chrono::steady_clock::now();
      if (!parent.empty()) {
        // CONCURRENTLY takes no lock that holds up inserts into the other days; before
        // PostgreSQL 14 the detach locks the parent, so it may wait only a moment.
        std::string sql;
        if (value(*partitions, r, 2) == "t") {
          sql = "ALTER TABLE " + parent + " DETACH PARTITION " + name + " FINALIZE";
        } else if (concurrently) {
          sql = "ALTER TABLE " + parent + " DETACH PARTITION " + name + " CONCURRENTLY";
        } else {
          sql = "SET lock_timeout = 100; ALTER TABLE " + parent + " DETACH PARTITION " + name +
                "; RESET lock_timeout";
        }
        auto detached = execSimple(conn, sql);
        // A concurrent detach that gave up waiting after its first step is left pending, and
        // can be finished at once.
        if (!detached && concurrently &&
            !execSimple(conn, "ALTER TABLE " + parent + " DETACH PARTITION " + name + " FINALIZE")) {
          log("partition " + name + " stays until the next round: " + detached.error().message());
          continue;
        }
        if (!detached && !concurrently) {
          (void)exec(conn, "RESET lock_timeout");
          log("partition " + name + " stays until the next round: " + detached.error().message());
          continue;
        }
      }
      if (auto d = exec(conn, "DROP TABLE " + name); !d) {
        log("partition " + name + " stays until the next round: " + d.error().message());
        continue;
      }
      log("dropped partition " + name + " (day " + utcText(*day * kDay, "%Y-%m-%d") + ") in " +
          vela::sprintf("%.3f", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) +
          " s");
      out.dropped.push_back(name);
      StorageMetrics::add(pool_->metrics.partitionsDropped);
    }
    // Nonces outlive their payloads by a day, so a copy of a kept payload is always known.
    const std::string cutoff = timestampText((oldestKept - 1) * kDay);
    while (true) {
      {
        std::lock_guard lock(upkeep_->mutex);
        if (upkeep_->stopping) break;
      }
      auto trimmed = exec(conn,
                          "DELETE FROM payload_nonces WHERE ctid = ANY (ARRAY(SELECT ctid FROM payload_nonces "
                          "WHERE received_at < $1::timestamptz LIMIT " + std::to_string(kNonceTrimRows) + "))",
                          {cutoff});
      if (!trimmed) return fail(trimmed.error().message());
      const int64_t n = std::atoll(PQcmdTuples(trimmed->get()));
      out.noncesTrimmed += n;
      if (n < kNonceTrimRows) break;
    }
    // A band last delivered before the oldest day kept leaves the server list, as its payloads
    // went; bands take no more rows than a sender invents. A band a writer is noting now is
    // skipped, not waited for.
    auto forgotten = exec(conn,
                          "DELETE FROM server_bands WHERE (server_id, band) IN (SELECT server_id, band "
                          "FROM server_bands WHERE last_received_at < $1::timestamptz FOR UPDATE SKIP LOCKED)",
                          {timestampText(oldestKept * kDay)});
    if (!forgotten) return fail(forgotten.error().message());
    auto days = attachedDays(conn);
    if (!days) return fail(days.error().message());
    pool_->days.replace(std::move(*days));
    return {};
  };
  Status status = body();
  (void)exec(conn, "SELECT pg_advisory_unlock(" + std::to_string(kMaintenanceLock) + ")");
  if (!status) {
    log(status.error().message());
    return fail(status.error());
  }
  return out;
}

Status migrateForTest(const std::string& conninfo, size_t versions) {
  auto conn = connectCreating(conninfo, "");
  if (!conn) return fail(conn.error());
  Status status = migrate(*conn, versions);
  PQfinish(*conn);
  return status;
}

Stored<std::optional<KeyOwner>> PgStore::findKey(const std::string& hash) { return keys_->find(hash); }

Stored<std::optional<std::string>> PgStore::takeCommand(const std::string& serverId) {
  return pool_->run("take_command", [&](PGconn* conn) -> Stored<std::optional<std::string>> {
    auto r = exec(conn,
                  "UPDATE orders SET delivered_at = now() WHERE id = (SELECT id FROM orders "
                  "WHERE server_id = $1 AND kind = 'command' AND delivered_at IS NULL ORDER BY id "
                  "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING word",
                  {serverId});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<std::string>();
    return value(*r, 0, 0);
  });
}

Stored<StoredPayload> PgStore::storePayload(const ReceivedPayload& p) {
  const auto start = std::chrono::steady_clock::now();
  auto answers = writer_->submit({&p});
  pool_->metrics.observe("store_payload", start);
  return std::move(answers.front());
}

std::vector<Stored<StoredPayload>> PgStore::storePayloads(const std::vector<const ReceivedPayload*>& payloads) {
  const auto start = std::chrono::steady_clock::now();
  auto answers = writer_->submit(payloads);
  pool_->metrics.observe("store_payload", start);
  return answers;
}

Stored<Registered> PgStore::registerServer(const Registration& reg) {
  return pool_->run("register", [&](PGconn* conn) {
    return inTransaction<Registered>(conn, [&]() -> Stored<Registered> {
      Registered out{reg.candidateServerId, false};
      if (!reg.requestedServerId.empty()) {
        auto found = exec(conn, R"sql(
SELECT s.machine_id, s.fingerprint,
       $2 <> '' AND EXISTS (SELECT 1 FROM ingest_keys k WHERE k.server_id = s.server_id
                            AND k.revoked_at IS NULL AND (k.key_hash = $2 OR k.transmit_hash = $2)),
       EXISTS (SELECT 1 FROM orders o WHERE o.server_id = s.server_id AND o.kind = 'reregister'
               AND o.delivered_at IS NULL)
FROM servers s WHERE s.server_id = $1 FOR UPDATE OF s
)sql",
                          {reg.requestedServerId, reg.presentedKeyHash});
        if (!found) return std::unexpected(found.error());
        if (PQntuples(found->get()) == 1) {
          const bool keyProof = value(*found, 0, 2) == "t";
          const bool sameMachine = !reg.fingerprint.empty() && value(*found, 0, 0) == reg.machineId &&
                                   value(*found, 0, 1) == reg.fingerprint;
          out.identityKept = keyProof || (value(*found, 0, 3) == "t" && sameMachine);
        }
      }
      const std::vector<std::optional<std::string>> facts = {
          reg.hostname, reg.ipAddress, reg.machineId, reg.fingerprint, reg.os, reg.pgVersion,
          reg.systemProfileJson, reg.shortCode};
      if (out.identityKept) {
        out.serverId = reg.requestedServerId;
        auto params = facts;
        params.insert(params.begin(), out.serverId);
        if (auto r = exec(conn,
                          "UPDATE servers SET hostname = $2, ip_address = $3, machine_id = $4, "
                          "fingerprint = $5, os = $6, pg_version = $7, system_profile = $8::jsonb, "
                          "short_code = $9 WHERE server_id = $1",
                          params);
            !r) {
          return std::unexpected(r.error());
        }
        // The old keys stop working and the server is an orphan again.
        for (const char* sql :
             {"UPDATE ingest_keys SET revoked_at = now() WHERE server_id = $1 AND revoked_at IS NULL",
              "DELETE FROM associations WHERE server_id = $1",
              "UPDATE orders SET delivered_at = now() WHERE server_id = $1 AND kind = 'reregister' "
              "AND delivered_at IS NULL"}) {
          if (auto r = exec(conn, sql, {out.serverId}); !r) return std::unexpected(r.error());
        }
      } else {
        auto params = facts;
        params.insert(params.begin(), {out.serverId, reg.region});
        if (auto r = exec(conn,
                          "INSERT INTO servers (server_id, region, hostname, ip_address, machine_id, "
                          "fingerprint, os, pg_version, system_profile, short_code) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10)",
                          params);
            !r) {
          return std::unexpected(r.error());
        }
      }
      for (const auto& key : reg.keys) {
        if (auto r = exec(conn,
                          "INSERT INTO ingest_keys (key_hash, transmit_hash, server_id, slot) "
                          "VALUES ($1, $2, $3, $4)",
                          {key.hash, key.transmitHash, out.serverId,
                           std::to_string(static_cast<int>(key.slot))});
            !r) {
          return std::unexpected(r.error());
        }
      }
      return out;
    });
  });
}

Stored<bool> PgStore::associate(const std::string& serverId, const std::string& email) {
  return pool_->run("associate", [&](PGconn* conn) -> Stored<bool> {
    auto r = exec(conn,
                  "INSERT INTO associations (server_id, email) SELECT $1, email FROM accounts "
                  "WHERE email = $2 ON CONFLICT (server_id) DO UPDATE SET email = EXCLUDED.email, "
                  "associated_at = now() RETURNING 1",
                  {serverId, email});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  });
}

StoreStatus PgStore::storeProfile(const std::string& serverId, const std::string& profileJson) {
  return pool_->run("store_profile", [&](PGconn* conn) {
    return done(exec(conn, "INSERT INTO profiles (server_id, profile) VALUES ($1, $2::jsonb)",
                     {serverId, profileJson}));
  });
}

Stored<bool> PgStore::queueOrder(const std::string& serverId, const Order& order) {
  return pool_->run("queue_order", [&](PGconn* conn) -> Stored<bool> {
    auto r = exec(conn,
                  "INSERT INTO orders (server_id, kind, word, pause_secs, message) "
                  "SELECT server_id, $2, $3, $4, $5 FROM servers WHERE server_id = $1 RETURNING id",
                  {serverId, std::string(orderKindName(order.kind)), order.word,
                   std::to_string(order.pauseSecs), order.message});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  });
}

StoreStatus PgStore::addAccount(const std::string& email) {
  return pool_->run("add_account", [&](PGconn* conn) {
    return done(exec(conn, "INSERT INTO accounts (email) VALUES ($1) ON CONFLICT DO NOTHING", {email}));
  });
}

Stored<bool> PgStore::revokeKey(const std::string& serverId, KeySlot slot) {
  return pool_->run("revoke_key", [&](PGconn* conn) -> Stored<bool> {
    auto r = exec(conn,
                  "UPDATE ingest_keys SET revoked_at = now() WHERE server_id = $1 AND slot = $2 "
                  "AND revoked_at IS NULL RETURNING 1",
                  {serverId, std::to_string(static_cast<int>(slot))});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  });
}

namespace {

int64_t asInt(const ResultPtr& r, int row, int column) {
  return PQgetisnull(r.get(), row, column) ? 0 : std::atoll(PQgetvalue(r.get(), row, column));
}

// A text[] that came back as its element count and its elements joined by "|": the elements
// themselves never hold "|", since they were split on it.
std::vector<std::string> fieldsOf(const ResultPtr& r, int row, int countColumn, int textColumn) {
  if (asInt(r, row, countColumn) == 0) return {};
  return split(value(r, row, textColumn), '|');
}

}  // namespace

Stored<std::optional<ServerFacts>> PgStore::serverFacts(const std::string& serverId) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::optional<ServerFacts>> {
    auto r = execPrepared(*pool_, conn, "server_facts", R"sql(
SELECT s.server_id, s.region, s.hostname, s.ip_address, s.os, s.pg_version,
       floor(extract(epoch FROM s.registered_at))::bigint, a.email,
       (SELECT header FROM payloads WHERE server_id = s.server_id ORDER BY at DESC LIMIT 1),
       c.n, floor(extract(epoch FROM c.first))::bigint, floor(extract(epoch FROM c.last))::bigint
FROM servers s
LEFT JOIN associations a ON a.server_id = s.server_id
CROSS JOIN LATERAL (SELECT count(*) AS n, min(received_at) AS first, max(received_at) AS last
                    FROM payloads WHERE server_id = s.server_id) c
WHERE s.server_id = $1
)sql",
                  {serverId});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<ServerFacts>();
    ServerFacts f;
    f.serverId = value(*r, 0, 0);
    f.region = value(*r, 0, 1);
    f.hostname = value(*r, 0, 2);
    f.ipAddress = value(*r, 0, 3);
    f.os = value(*r, 0, 4);
    f.pgVersion = value(*r, 0, 5);
    f.registeredAt = asInt(*r, 0, 6);
    if (!PQgetisnull(r->get(), 0, 7)) f.claimedBy = value(*r, 0, 7);
    f.lastHeader = value(*r, 0, 8);
    f.payloadCount = asInt(*r, 0, 9);
    f.firstDelivery = asInt(*r, 0, 10);
    f.lastDelivery = asInt(*r, 0, 11);
    return std::optional<ServerFacts>(std::move(f));
  });
}

Stored<std::vector<BandPayload>> PgStore::latestPayloads(const std::string& serverId) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::vector<BandPayload>> {
    // The distinct bands by a skip scan over (server_id, band, received_at): a handful of index
    // probes instead of reading every payload row of the server.
    auto r = execPrepared(*pool_, conn, "latest_payloads", R"sql(
WITH RECURSIVE b(band) AS (
  SELECT min(band) FROM payloads WHERE server_id = $1
  UNION ALL
  SELECT (SELECT min(band) FROM payloads WHERE server_id = $1 AND band > b.band)
  FROM b WHERE b.band IS NOT NULL
)
SELECT p.ack_id, p.band, floor(extract(epoch FROM p.received_at))::bigint, coalesce(p.line_count, 0), p.at
FROM b CROSS JOIN LATERAL (
  SELECT ack_id, band, received_at, line_count, at FROM payloads
  WHERE server_id = $1 AND band = b.band ORDER BY at DESC LIMIT 1) p
WHERE b.band IS NOT NULL
ORDER BY p.at DESC
LIMIT $2
)sql",
                  {serverId, std::to_string(kLatestBands)});
    if (!r) return std::unexpected(r.error());
    std::vector<BandPayload> out;
    std::vector<std::optional<std::string>> acks, times;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      times.emplace_back(value(*r, i, 4));
      BandPayload p;
      p.ackId = value(*r, i, 0);
      p.band = value(*r, i, 1);
      p.receivedAt = asInt(*r, i, 2);
      p.lineCount = static_cast<int>(asInt(*r, i, 3));
      acks.emplace_back(p.ackId);
      out.push_back(std::move(p));
    }
    if (out.empty()) return out;
    // Newest payload first, so a cut drops the lines of the oldest bands.
    auto lines = execPrepared(*pool_, conn, "latest_lines",
                      "SELECT ack_id, line_no, metric, cardinality(fields), array_to_string(fields, '|'), "
                      "output_no, duration FROM metric_lines WHERE server_id = $3 "
                      "AND at = ANY($4::timestamptz[]) AND ack_id = ANY($1::text[]) "
                      "ORDER BY array_position($1::text[], ack_id), line_no LIMIT $2",
                      {textArrayLiteral(acks), std::to_string(kLatestLines), serverId, textArrayLiteral(times)});
    if (!lines) return std::unexpected(lines.error());
    for (int i = 0; i < PQntuples(lines->get()); ++i) {
      const std::string ack = value(*lines, i, 0);
      for (auto& p : out) {
        if (p.ackId != ack) continue;
        MetricLine line{static_cast<int>(asInt(*lines, i, 1)), value(*lines, i, 2),
                        fieldsOf(*lines, i, 3, 4), -1, std::nullopt};
        if (!PQgetisnull(lines->get(), i, 5)) line.output = static_cast<int>(asInt(*lines, i, 5));
        if (!PQgetisnull(lines->get(), i, 6)) line.duration = value(*lines, i, 6);
        p.lines.push_back(std::move(line));
        break;
      }
    }
    return out;
  });
}

namespace {

uint32_t bigEndian32(const char* bytes) {
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return be32toh(v);
}

double bigEndianDouble(const char* bytes) {
  uint64_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  bits = be64toh(bits);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A one-dimensional float8[] in PostgreSQL's binary form: dimensions, null flag, element type,
// each dimension's length and lower bound, then each element as its length (-1: NULL) and bytes.
std::vector<std::optional<double>> float8Array(const char* data, int length) {
  std::vector<std::optional<double>> out;
  if (length < 20 || bigEndian32(data) != 1) return out;
  const uint32_t count = bigEndian32(data + 12);
  size_t at = 20;
  for (uint32_t i = 0; i < count && at + 4 <= static_cast<size_t>(length); ++i) {
    const int32_t size = static_cast<int32_t>(bigEndian32(data + at));
    at += 4;
    if (size == 8 && at + 8 <= static_cast<size_t>(length)) {
      out.emplace_back(bigEndianDouble(data + at));
      at += 8;
    } else {
      out.emplace_back(std::nullopt);
      if (size > 0) at += size;
    }
  }
  return out;
}

}  // namespace

Stored<std::vector<FigurePoint>> PgStore::figureHistory(const std::string& serverId, size_t limit) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::vector<FigurePoint>> {
    // Binary results: 10,000 rows of a dozen doubles would otherwise spend most of their time
    // printing and parsing decimal text.
    auto r = execPrepared(*pool_, conn, "figure_history",
                  "SELECT extract(epoch FROM at)::float8, figures FROM payloads WHERE server_id = $1 "
                  "ORDER BY at DESC LIMIT $2",
                  {serverId, std::to_string(limit)}, 1);
    if (!r) return std::unexpected(r.error());
    const PGresult* rows = r->get();
    std::vector<FigurePoint> out;
    out.reserve(PQntuples(rows));
    for (int i = PQntuples(rows); i-- > 0;) {
      if (PQgetlength(rows, i, 0) != 8) continue;
      FigurePoint point{bigEndianDouble(PQgetvalue(rows, i, 0)), {}};
      if (!PQgetisnull(rows, i, 1)) point.values = float8Array(PQgetvalue(rows, i, 1), PQgetlength(rows, i, 1));
      out.push_back(std::move(point));
    }
    return out;
  });
}

Stored<std::vector<OrderRecord>> PgStore::orders(const std::string& serverId, int limit) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::vector<OrderRecord>> {
    auto r = exec(conn,
                  "SELECT id, kind, word, pause_secs, message, floor(extract(epoch FROM queued_at))::bigint, "
                  "floor(extract(epoch FROM delivered_at))::bigint FROM orders WHERE server_id = $1 "
                  "ORDER BY delivered_at IS NOT NULL, id DESC LIMIT $2",
                  {serverId, std::to_string(limit)});
    if (!r) return std::unexpected(r.error());
    std::vector<OrderRecord> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      OrderRecord o;
      o.id = asInt(*r, i, 0);
      o.order.kind = orderKindFromName(value(*r, i, 1));
      o.order.word = value(*r, i, 2);
      o.order.pauseSecs = static_cast<int>(asInt(*r, i, 3));
      o.order.message = value(*r, i, 4);
      o.queuedAt = asInt(*r, i, 5);
      o.deliveredAt = asInt(*r, i, 6);
      out.push_back(std::move(o));
    }
    return out;
  });
}

Stored<std::vector<ServerListEntry>> PgStore::servers() {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::vector<ServerListEntry>> {
    auto r = exec(conn, R"sql(
SELECT s.server_id, s.hostname, s.region, a.server_id IS NOT NULL, p.band,
       floor(extract(epoch FROM p.last_received_at))::bigint
FROM servers s
LEFT JOIN associations a ON a.server_id = s.server_id
LEFT JOIN server_bands p ON p.server_id = s.server_id
ORDER BY s.hostname, s.server_id, p.band
)sql");
    if (!r) return std::unexpected(r.error());
    std::vector<ServerListEntry> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      const std::string id = value(*r, i, 0);
      if (out.empty() || out.back().serverId != id) {
        out.push_back(ServerListEntry{id, value(*r, i, 1), value(*r, i, 2), value(*r, i, 3) == "t", {}});
      }
      if (!PQgetisnull(r->get(), i, 4)) out.back().bands.push_back({value(*r, i, 4), asInt(*r, i, 5)});
    }
    return out;
  });
}

Stored<std::optional<std::string>> PgStore::operatorTokenHash() {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::optional<std::string>> {
    auto r = exec(conn, "SELECT token_hash FROM operator_token WHERE id = 1");
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<std::string>();
    return std::optional<std::string>(value(*r, 0, 0));
  });
}

Stored<bool> PgStore::createOperatorToken(const std::string& hash) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<bool> {
    auto r = exec(conn,
                  "INSERT INTO operator_token (id, token_hash) VALUES (1, $1) ON CONFLICT DO NOTHING "
                  "RETURNING 1",
                  {hash});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  });
}

StoreStatus PgStore::dropOperatorToken() {
  return pool_->run("panel", [&](PGconn* conn) { return done(exec(conn, "DELETE FROM operator_token")); });
}

namespace {

Stored<ResultPtr> execPrepared(PgStore::Pool& pool, PGconn* conn, const std::string& name, const std::string& sql,
                               const std::vector<std::optional<std::string>>& params, int resultFormat) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  bool known;
  {
    std::lock_guard lock(pool.mutex);
    known = pool.prepared.contains({conn, name});
  }
  for (int round = 0;; ++round) {
    if (!known) {
      ResultPtr prepared(PQprepare(conn, name.c_str(), sql.c_str(), 0, nullptr), PQclear);
      const char* state = PQresultErrorField(prepared.get(), PG_DIAG_SQLSTATE);
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK && !(state && std::string_view(state) == "42P05")) {
        return std::unexpected(errorOf(conn, prepared.get()));
      }
      std::lock_guard lock(pool.mutex);
      pool.prepared.emplace(conn, name);
    }
    ResultPtr result(PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                    nullptr, resultFormat),
                     PQclear);
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (round == 0 && state && std::string_view(state) == "26000") {
      known = false;
      continue;
    }
    return std::unexpected(errorOf(conn, result.get()));
  }
}

}  // namespace

// The panel's sessions. Expiry follows the panel's clock (`now`), not the database's, so that
// the panel's rules hold the same in memory and here.
StoreStatus PgStore::openSession(const std::string& idHash, const Session& session, int64_t now,
                                 size_t limit) {
  auto kept = pool_->run("panel", [&](PGconn* conn) {
    return inTransaction<bool>(conn, [&]() -> Stored<bool> {
      // Expired sessions go here, lazily; past the limit, the one nearest its end makes room.
      if (auto r = exec(conn, "DELETE FROM panel_sessions WHERE expires_at <= to_timestamp($1::bigint)",
                        {std::to_string(now)});
          !r) {
        return std::unexpected(r.error());
      }
      if (auto r = exec(conn,
                        "DELETE FROM panel_sessions WHERE id_hash IN (SELECT id_hash FROM panel_sessions "
                        "ORDER BY expires_at LIMIT greatest(0, (SELECT count(*) FROM panel_sessions) - $1::bigint + 1))",
                        {std::to_string(limit)});
          !r) {
        return std::unexpected(r.error());
      }
      if (auto r = exec(conn,
                        "INSERT INTO panel_sessions (id_hash, form_token, expires_at) "
                        "VALUES ($1, $2, to_timestamp($3::bigint))",
                        {idHash, session.formToken, std::to_string(session.expiresAt)});
          !r) {
        return std::unexpected(r.error());
      }
      return true;
    });
  });
  if (!kept) return std::unexpected(kept.error());
  return {};
}

Stored<std::optional<Session>> PgStore::findSession(const std::string& idHash, int64_t now) {
  return pool_->run("panel", [&](PGconn* conn) -> Stored<std::optional<Session>> {
    auto r = exec(conn, R"sql(
WITH expired AS (
  DELETE FROM panel_sessions WHERE id_hash = $1 AND expires_at <= to_timestamp($2::bigint)
)
SELECT form_token, floor(extract(epoch FROM expires_at))::bigint FROM panel_sessions
WHERE id_hash = $1 AND expires_at > to_timestamp($2::bigint)
)sql",
                  {idHash, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<Session>();
    return std::optional<Session>(Session{value(*r, 0, 0), asInt(*r, 0, 1)});
  });
}

StoreStatus PgStore::closeSession(const std::string& idHash) {
  return pool_->run("panel", [&](PGconn* conn) {
    return done(exec(conn, "DELETE FROM panel_sessions WHERE id_hash = $1", {idHash}));
  });
}

Status PgStore::ready(const std::string& conninfo, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStart(conninfo.c_str()), PQfinish);
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return fail("database unreachable");
  // libpq's own connect_timeout counts whole seconds; polling keeps the whole check in bounds.
  auto wait = [&](bool forWrite) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{PQsocket(conn.get()), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  };
  for (auto state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK; state = PQconnectPoll(conn.get())) {
    if (state == PGRES_POLLING_FAILED) return fail("database unreachable");
    if (!wait(state == PGRES_POLLING_WRITING)) return fail("database did not answer in time");
  }
  // The server ends the statement itself if this side gives up first.
  const std::string sql = "SET statement_timeout = " + std::to_string(std::max(1, timeoutMs)) +
                          "; SELECT coalesce(max(version), 0) FROM schema_migrations";
  if (PQsendQuery(conn.get(), sql.c_str()) != 1) return fail("database unreachable");
  long version = -1;
  for (;;) {
    while (PQisBusy(conn.get())) {
      if (!wait(false)) return fail("database did not answer in time");
      if (PQconsumeInput(conn.get()) != 1) return fail("database unreachable");
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn.get()), PQclear);
    if (!result) break;
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
      version = std::strtol(PQgetvalue(result.get(), 0, 0), nullptr, 10);
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) != nullptr
                                    ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)
                                    : "?";
      // 57014: the statement timeout ended it, its own bound as much as this side's.
      if (state == "57014") return fail("database did not answer in time");
      return fail("database refused the check (" + state + ")");
    }
  }
  // Migrations are only ever appended, so a schema ahead of this service still serves it.
  if (version < static_cast<long>(kMigrations.size())) {
    return fail("database schema at version " + std::to_string(version) + ", this service needs " +
                std::to_string(kMigrations.size()));
  }
  return {};
}

}  // namespace vela::central
