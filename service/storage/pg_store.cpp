#include "service/storage/pg_store.h"

#include <libpq-fe.h>

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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

// The timeouts travel as connection options, so a reset connection keeps them.
std::string sessionOptions(const StoreSettings& settings) {
  return "-c statement_timeout=" + std::to_string(settings.statementTimeoutMs) +
         " -c lock_timeout=" + std::to_string(settings.lockTimeoutMs);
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

Status migrate(PGconn* conn) {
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
  for (size_t i = 0; i < kMigrations.size(); ++i) {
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

struct PgStore::Pool {
  StoreSettings settings;
  std::mutex mutex;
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

  // Re-opens a broken connection; true when it works again.
  static bool reopen(PGconn* conn) {
    PQreset(conn);
    return PQstatus(conn) == CONNECTION_OK;
  }

  // A free connection within the bounded wait, or nothing: overload is an answer, not a wait.
  std::optional<Lease> acquire() {
    std::unique_lock lock(mutex);
    if (!available.wait_for(lock, std::chrono::milliseconds(settings.acquireTimeoutMs),
                            [&] { return !idle.empty(); })) {
      return std::nullopt;
    }
    PGconn* conn = idle.back();
    idle.pop_back();
    lock.unlock();
    Lease lease(*this, conn);
    if (PQstatus(conn) != CONNECTION_OK) (void)reopen(conn);
    return lease;
  }

  // Runs `body` on a pooled connection. A connection that broke under it (the server went
  // away, or ended this backend) is re-opened and `body` runs once more, so a request is not
  // refused for a connection it could not know was dead. Every work method is idempotent or
  // one transaction, so a second run repeats nothing the first committed. A failure is logged
  // here, once.
  template <typename Body>
  auto run(Body body) -> decltype(body(static_cast<PGconn*>(nullptr))) {
    auto lease = acquire();
    if (!lease) {
      StoreError busy{StoreError::Kind::Busy, "no free storage connection"};
      logFailure(busy);
      return std::unexpected(busy);
    }
    PGconn* conn = lease->get();
    auto result = body(conn);
    if (!result && PQstatus(conn) == CONNECTION_BAD && reopen(conn)) result = body(conn);
    if (!result) logFailure(result.error());
    return result;
  }
};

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

}  // namespace

std::string textArrayLiteral(const std::vector<std::optional<std::string>>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if (!items[i]) {
      out += "NULL";
      continue;
    }
    out.push_back('"');
    for (char c : *items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& conninfo, StoreSettings settings) {
  auto pool = std::make_unique<Pool>();
  pool->settings = settings;
  const std::string options = sessionOptions(settings);
  auto first = connectCreating(conninfo, options);
  if (!first) return std::unexpected(first.error());
  pool->all.push_back(*first);
  if (auto m = migrate(*first); !m) return std::unexpected(m.error());
  while (pool->all.size() < std::max<size_t>(1, settings.connections)) {
    PGconn* conn = connectWith(conninfo, options);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string error = connectionText(conn);
      PQfinish(conn);
      return fail(error);
    }
    pool->all.push_back(conn);
  }
  pool->idle = pool->all;
  return std::unique_ptr<PgStore>(new PgStore(std::move(pool)));
}

PgStore::PgStore(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
PgStore::~PgStore() = default;

Stored<std::optional<KeyOwner>> PgStore::findKey(const std::string& hash) {
  return pool_->run([&](PGconn* conn) -> Stored<std::optional<KeyOwner>> {
    auto r = exec(conn,
                  "SELECT k.server_id, k.slot, EXISTS (SELECT 1 FROM orders o WHERE o.server_id = "
                  "k.server_id AND o.kind = 'reregister' AND o.delivered_at IS NULL) "
                  "FROM ingest_keys k WHERE (k.key_hash = $1 OR k.transmit_hash = $1) "
                  "AND k.revoked_at IS NULL LIMIT 1",
                  {hash});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<KeyOwner>();
    return KeyOwner{value(*r, 0, 0), value(*r, 0, 1) == "1" ? KeySlot::Main : KeySlot::Back,
                    value(*r, 0, 2) == "t"};
  });
}

Stored<std::optional<std::string>> PgStore::takeCommand(const std::string& serverId) {
  return pool_->run([&](PGconn* conn) -> Stored<std::optional<std::string>> {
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
  std::vector<std::optional<std::string>> numbers, metrics, rests, outputs, durations;
  for (auto* list : {&numbers, &metrics, &rests, &outputs, &durations}) list->reserve(p.content.lines.size());
  for (const auto& line : p.content.lines) {
    numbers.emplace_back(std::to_string(line.lineNumber));
    metrics.emplace_back(line.metric);
    // A line without "|" has no fields (NULL); "TAG|" has one empty field.
    if (line.fields.empty()) {
      rests.emplace_back(std::nullopt);
    } else {
      rests.emplace_back(join(line.fields, "|"));
    }
    outputs.emplace_back(line.output >= 0 ? std::optional<std::string>(std::to_string(line.output)) : std::nullopt);
    durations.emplace_back(line.duration);
  }
  // One statement, so one implicit transaction: the payload row, all its lines and the taking
  // of its pending action happen together or not at all. A copy of a stored payload (same
  // server and nonce) inserts nothing and takes nothing; the unique index makes concurrent
  // copies wait for the first and then do nothing.
  return pool_->run([&](PGconn* conn) -> Stored<StoredPayload> {
    auto r = exec(conn, R"sql(
WITH p AS (
  INSERT INTO payloads (ack_id, server_id, band, collector_id, request_id, host_name, local_ip,
                        sealed_size, original_size, header, footer, line_count, figures, nonce,
                        collected_at)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $15, $16::float8[], $17,
          to_timestamp($20::bigint))
  ON CONFLICT (server_id, nonce) DO NOTHING
  RETURNING coalesce(collected_at, received_at) AS at
), lines AS (
  INSERT INTO metric_lines (ack_id, server_id, at, line_no, metric, fields, output_no, duration)
  SELECT $1, $2, p.at, u.n, u.metric,
         CASE WHEN u.rest IS NULL THEN '{}'::text[]
              WHEN u.rest = '' THEN ARRAY['']
              ELSE string_to_array(u.rest, '|') END,
         u.output_no, u.duration
  FROM p, unnest($12::integer[], $13::text[], $14::text[], $18::integer[], $19::text[])
          AS u(n, metric, rest, output_no, duration)
), taken AS (
  UPDATE orders SET delivered_at = now()
  WHERE id = (SELECT id FROM orders WHERE server_id = $2 AND kind = 'action'
              AND delivered_at IS NULL ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED)
    AND EXISTS (SELECT 1 FROM p)
  RETURNING word, pause_secs, message
)
SELECT EXISTS (SELECT 1 FROM p), t.word, t.pause_secs, t.message
FROM (SELECT 1) one LEFT JOIN taken t ON true
)sql",
                  {p.ackId, p.serverId, p.band, p.collectorId, p.requestId, p.hostName, p.localIP,
                   std::to_string(p.sealedSize), std::to_string(p.originalSize), p.content.header,
                   p.content.footer, textArrayLiteral(numbers), textArrayLiteral(metrics),
                   textArrayLiteral(rests), std::to_string(p.content.lineCount), figuresLiteral(p.figures),
                   p.nonce, textArrayLiteral(outputs), textArrayLiteral(durations),
                   p.collectedAt ? std::optional<std::string>(std::to_string(*p.collectedAt)) : std::nullopt});
    if (!r) return std::unexpected(r.error());
    StoredPayload out{p.ackId, false, std::nullopt};
    if (value(*r, 0, 0) != "t") {
      auto first = exec(conn, "SELECT ack_id FROM payloads WHERE server_id = $1 AND nonce = $2",
                        {p.serverId, p.nonce});
      if (!first) return std::unexpected(first.error());
      if (PQntuples(first->get()) == 0) {
        return std::unexpected(StoreError{StoreError::Kind::Busy, "a copy of the payload vanished"});
      }
      out.ackId = value(*first, 0, 0);
      out.repeated = true;
      return out;
    }
    if (!PQgetisnull(r->get(), 0, 1)) {
      Order order;
      order.kind = Order::Kind::Action;
      order.word = value(*r, 0, 1);
      order.pauseSecs = std::atoi(value(*r, 0, 2).c_str());
      order.message = value(*r, 0, 3);
      out.action = std::move(order);
    }
    return out;
  });
}

Stored<Registered> PgStore::registerServer(const Registration& reg) {
  return pool_->run([&](PGconn* conn) {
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
  return pool_->run([&](PGconn* conn) -> Stored<bool> {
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
  return pool_->run([&](PGconn* conn) {
    return done(exec(conn, "INSERT INTO profiles (server_id, profile) VALUES ($1, $2::jsonb)",
                     {serverId, profileJson}));
  });
}

Stored<bool> PgStore::queueOrder(const std::string& serverId, const Order& order) {
  return pool_->run([&](PGconn* conn) -> Stored<bool> {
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
  return pool_->run([&](PGconn* conn) {
    return done(exec(conn, "INSERT INTO accounts (email) VALUES ($1) ON CONFLICT DO NOTHING", {email}));
  });
}

Stored<bool> PgStore::revokeKey(const std::string& serverId, KeySlot slot) {
  return pool_->run([&](PGconn* conn) -> Stored<bool> {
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
  return pool_->run([&](PGconn* conn) -> Stored<std::optional<ServerFacts>> {
    auto r = exec(conn, R"sql(
SELECT s.server_id, s.region, s.hostname, s.ip_address, s.os, s.pg_version,
       floor(extract(epoch FROM s.registered_at))::bigint, a.email,
       (SELECT header FROM payloads WHERE server_id = s.server_id
        ORDER BY coalesce(collected_at, received_at) DESC LIMIT 1),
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
  return pool_->run([&](PGconn* conn) -> Stored<std::vector<BandPayload>> {
    // The distinct bands by a skip scan over (server_id, band, received_at): a handful of index
    // probes instead of reading every payload row of the server.
    auto r = exec(conn, R"sql(
WITH RECURSIVE b(band) AS (
  SELECT min(band) FROM payloads WHERE server_id = $1
  UNION ALL
  SELECT (SELECT min(band) FROM payloads WHERE server_id = $1 AND band > b.band)
  FROM b WHERE b.band IS NOT NULL
)
SELECT p.ack_id, p.band, floor(extract(epoch FROM p.received_at))::bigint, coalesce(p.line_count, 0)
FROM b CROSS JOIN LATERAL (
  SELECT ack_id, band, received_at, line_count, coalesce(collected_at, received_at) AS at
  FROM payloads
  WHERE server_id = $1 AND band = b.band ORDER BY coalesce(collected_at, received_at) DESC LIMIT 1) p
WHERE b.band IS NOT NULL
ORDER BY p.at DESC
LIMIT $2
)sql",
                  {serverId, std::to_string(kLatestBands)});
    if (!r) return std::unexpected(r.error());
    std::vector<BandPayload> out;
    std::vector<std::optional<std::string>> acks;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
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
    auto lines = exec(conn,
                      "SELECT ack_id, line_no, metric, cardinality(fields), array_to_string(fields, '|'), "
                      "output_no, duration FROM metric_lines WHERE ack_id = ANY($1::text[]) "
                      "ORDER BY array_position($1::text[], ack_id), line_no LIMIT $2",
                      {textArrayLiteral(acks), std::to_string(kLatestLines)});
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
  return pool_->run([&](PGconn* conn) -> Stored<std::vector<FigurePoint>> {
    // Binary results: 10,000 rows of a dozen doubles would otherwise spend most of their time
    // printing and parsing decimal text.
    auto r = exec(conn,
                  "SELECT extract(epoch FROM coalesce(collected_at, received_at))::float8, figures "
                  "FROM payloads WHERE server_id = $1 "
                  "ORDER BY coalesce(collected_at, received_at) DESC LIMIT $2",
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
  return pool_->run([&](PGconn* conn) -> Stored<std::vector<OrderRecord>> {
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
  return pool_->run([&](PGconn* conn) -> Stored<std::vector<ServerListEntry>> {
    auto r = exec(conn, R"sql(
SELECT s.server_id, s.hostname, s.region, a.server_id IS NOT NULL, p.band,
       floor(extract(epoch FROM p.last))::bigint
FROM servers s
LEFT JOIN associations a ON a.server_id = s.server_id
LEFT JOIN (SELECT server_id, band, max(received_at) AS last FROM payloads
           GROUP BY server_id, band) p ON p.server_id = s.server_id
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
  return pool_->run([&](PGconn* conn) -> Stored<std::optional<std::string>> {
    auto r = exec(conn, "SELECT token_hash FROM operator_token WHERE id = 1");
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<std::string>();
    return std::optional<std::string>(value(*r, 0, 0));
  });
}

Stored<bool> PgStore::createOperatorToken(const std::string& hash) {
  return pool_->run([&](PGconn* conn) -> Stored<bool> {
    auto r = exec(conn,
                  "INSERT INTO operator_token (id, token_hash) VALUES (1, $1) ON CONFLICT DO NOTHING "
                  "RETURNING 1",
                  {hash});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  });
}

StoreStatus PgStore::dropOperatorToken() {
  return pool_->run([&](PGconn* conn) { return done(exec(conn, "DELETE FROM operator_token")); });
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
