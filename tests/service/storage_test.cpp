// PgStore against the PostgreSQL cluster, in a scratch database of each test: the migration of a
// database an older service filled, retention by day partitions, and group-committed ingest.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/core/credentials.h"
#include "service/core/metrics.h"
#include "service/storage/pg_store.h"

namespace vela::central {
namespace {

using Rows = std::vector<std::vector<std::string>>;

void superuserSQL(const std::string& sql) {
  FILE* p = ::popen("su - postgres -c 'psql -X -q -v ON_ERROR_STOP=1 -d postgres' >/dev/null 2>&1", "w");
  if (p == nullptr) throw std::runtime_error("cannot run psql");
  std::fwrite(sql.data(), 1, sql.size(), p);
  if (::pclose(p) != 0) throw std::runtime_error("psql failed: " + sql);
}

// A login role and the name of its database, which the store creates; both dropped at the end.
class ScratchDatabase {
 public:
  ScratchDatabase() {
    static std::atomic<int> instances{0};
    name_ = "vela_storage_" + std::to_string(::getpid()) + "_" + std::to_string(instances++);
    std::random_device rd;
    password_ = std::to_string(rd()) + std::to_string(rd());
    superuserSQL("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);\nDROP ROLE IF EXISTS " + name_ +
                 ";\nCREATE ROLE " + name_ + " LOGIN CREATEDB PASSWORD '" + password_ + "';\n");
  }
  ~ScratchDatabase() {
    try {
      superuserSQL("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);\nDROP ROLE IF EXISTS " + name_ + ";\n");
    } catch (const std::exception&) {
    }
  }
  std::string conninfo() const {
    return "host=127.0.0.1 port=5432 dbname=" + name_ + " user=" + name_ + " password=" + password_;
  }
  // Every value as text, NULL as "NULL".
  Rows query(const std::string& sql) const {
    PGconn* conn = PQconnectdb(conninfo().c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string error = PQresultErrorMessage(r) + std::string(PQerrorMessage(conn));
      PQclear(r);
      PQfinish(conn);
      throw std::runtime_error("query: " + error + sql);
    }
    Rows rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
    }
    PQclear(r);
    PQfinish(conn);
    return rows;
  }
  std::string one(const std::string& sql) const { return query(sql).at(0).at(0); }

 private:
  std::string name_, password_;
};

std::unique_ptr<PgStore> openStore(const ScratchDatabase& db, StoreSettings settings = {}) {
  settings.connections = 3;
  auto store = PgStore::open(db.conninfo(), settings);
  if (!store) throw std::runtime_error("open: " + store.error().message());
  return std::move(*store);
}

// A store whose statements wait long on a lock, while a request waits for a free connection or
// writer only briefly: what a table locked by someone else should then turn away is seen fast.
std::unique_ptr<PgStore> openStoreHeldUpByLocks(const ScratchDatabase& db) {
  StoreSettings settings;
  settings.lockTimeoutMs = 20000;
  settings.statementTimeoutMs = 30000;
  settings.acquireTimeoutMs = 300;
  return openStore(db, settings);
}

// A table locked by a session of its own until released (at the latest when it goes).
class TableLock {
 public:
  TableLock(const ScratchDatabase& db, const std::string& table) : conn_(PQconnectdb(db.conninfo().c_str())) {
    PQclear(PQexec(conn_, "BEGIN"));
    PGresult* r = PQexec(conn_, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str());
    const bool locked = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!locked) {
      const std::string error = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("lock " + table + ": " + error);
    }
  }
  ~TableLock() { release(); }
  void release() {
    if (conn_ == nullptr) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  PGconn* conn_;
};

// Sessions of the scratch database waiting on a lock.
int sessionsWaitingOnLocks(const ScratchDatabase& db) {
  return std::stoi(db.one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'"));
}

std::string registerServer(PgStore& store, const std::string& host, const std::vector<IssuedKey>& keys = {}) {
  Registration r;
  r.candidateServerId = "srvB" + newAckId().substr(4, 12);
  r.region = "br";
  r.hostname = host;
  r.systemProfileJson = "null";
  r.shortCode = "ABC123";
  r.keys = keys;
  auto done = store.registerServer(r);
  if (!done) throw std::runtime_error("register: " + done.error().message());
  return done->serverId;
}

ReceivedPayload payload(const std::string& serverId, const std::string& nonce,
                        const std::vector<std::vector<std::string>>& lines = {{"CPU_USAGE", "12.5", "0.001"}},
                        std::optional<int64_t> collectedAt = std::nullopt) {
  ReceivedPayload p;
  p.ackId = newAckId();
  p.serverId = serverId;
  p.nonce = nonce;
  p.band = "03m";
  p.collectorId = "AALL150525101500316131abcdef123456SN";
  p.requestId = "pgv_req";
  p.hostName = "db1";
  p.localIP = "10.1.2.3";
  p.sealedSize = 100;
  p.originalSize = 200;
  p.content.header = p.collectorId;
  p.content.footer = "F03M150525101500316131abcdef123456SN|001";
  int n = 2;
  for (const auto& fields : lines) {
    MetricLine line;
    line.lineNumber = n++;
    line.metric = fields.at(0);
    line.fields.assign(fields.begin() + 1, fields.end());
    line.output = n - 3;
    p.content.lines.push_back(line);
  }
  p.content.lineCount = n;
  p.figures = {12.5, std::nullopt, 0.5};
  p.collectedAt = collectedAt;
  return p;
}

// The bands of the server list, kept by the writer, against the newest payload of each band the
// payloads themselves hold; both as (server, band, unix seconds), in byte order.
Rows listedBands(PgStore& store, const ScratchDatabase& db) {
  auto list = store.servers();
  if (!list) throw std::runtime_error("servers: " + list.error().message());
  Rows listed;
  for (const auto& server : *list) {
    for (const auto& band : server.bands) {
      listed.push_back({server.serverId, band.band, std::to_string(band.lastDelivery)});
    }
  }
  Rows truth = db.query("SELECT server_id, band, floor(extract(epoch FROM max(received_at)))::bigint "
                        "FROM payloads GROUP BY server_id, band");
  std::sort(listed.begin(), listed.end());
  std::sort(truth.begin(), truth.end());
  EXPECT_EQ(listed, truth);
  return listed;
}

// Lookups from many requests at once, looked up together: each gets its own key's owner, by
// either of its hashes, with the orders waiting for that server; unknown and revoked keys get
// none, also when the same key is asked for twice at once.
TEST(StorageKeyLookup, ConcurrentLookupsEachGetTheirOwnKeysOwner) {
  ScratchDatabase db;
  auto store = openStore(db);
  struct Expected {
    std::string server;  // empty: no owner
    KeySlot slot = KeySlot::Main;
    bool reregister = false, action = false;
  };
  std::map<std::string, Expected> table = {{"unknown", {}}, {"", {}}};
  std::vector<std::string> servers;
  for (int s = 0; s < 4; ++s) {
    const std::string n = std::to_string(s);
    const std::string id = registerServer(*store, "host" + n,
                                          {{"main" + n, "main-sent" + n, KeySlot::Main},
                                           {"back" + n, "back-sent" + n, KeySlot::Back}});
    servers.push_back(id);
    table["main" + n] = table["main-sent" + n] = {id, KeySlot::Main};
    table["back" + n] = table["back-sent" + n] = {id, KeySlot::Back};
  }
  ASSERT_TRUE(store->queueOrder(servers[1], Order{Order::Kind::Reregister, "", 0, ""}));
  ASSERT_TRUE(store->queueOrder(servers[2], Order{Order::Kind::Action, "pause", 60, "x"}));
  ASSERT_TRUE(store->revokeKey(servers[3], KeySlot::Back));
  for (auto& [hash, e] : table) {
    if (e.server == servers[1]) e.reregister = true;
    if (e.server == servers[2]) e.action = true;
    if (e.server == servers[3] && e.slot == KeySlot::Back) e = {};
  }
  std::vector<std::string> hashes;
  for (const auto& entry : table) hashes.push_back(entry.first);

  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 3 * hashes.size(); ++i) {
        const std::string& hash = hashes[(i * 7 + t) % hashes.size()];
        const Expected& e = table.at(hash);
        auto owner = store->findKey(hash);
        std::string fault;
        if (!owner) {
          fault = owner.error().message();
        } else if (!*owner) {
          if (!e.server.empty()) fault = "no owner";
        } else if ((*owner)->serverId != e.server || (*owner)->slot != e.slot ||
                   (*owner)->reregisterPending != e.reregister || (*owner)->actionPending != e.action) {
          fault = "owner " + (*owner)->serverId;
        }
        if (fault.empty()) continue;
        std::lock_guard lock(wrongMutex);
        wrong.push_back(hash + ": " + fault);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A lookup held up by a lock: the keys asked for behind it are turned away within the wait
// for a connection, and once the lock goes that lookup is answered and the next ones run.
TEST(StorageKeyLookup, KeysBehindALookupHeldUpAreTurnedAwayAndLookupsGoOnAfter) {
  ScratchDatabase db;
  auto store = openStoreHeldUpByLocks(db);
  const std::string server = registerServer(*store, "held", {{"held-main", "held-main-sent", KeySlot::Main}});

  TableLock lock(db, "ingest_keys");
  auto held = std::async(std::launch::async, [&] { return store->findKey("held-main"); });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = sessionsWaitingOnLocks(db) == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << "the first lookup waits on the lock";
  std::vector<std::future<Stored<std::optional<KeyOwner>>>> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(std::async(std::launch::async, [&] { return store->findKey("held-main-sent"); }));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& b : behind) {
    auto answer = b.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, StoreError::Kind::Busy);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  lock.release();
  auto first = held.get();
  ASSERT_TRUE(first && *first) << (first ? "no owner" : first.error().message());
  EXPECT_EQ((*first)->serverId, server);
  auto next = store->findKey("held-main-sent");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->slot, KeySlot::Main);
}

// A database as the service before day partitions left it, filled through that schema, opened by
// this one: every payload row, line, figure and time is still there, readable by the panel, and a
// copy of an old payload is still known as one.
TEST(StorageMigration, RowsOfTheOldSchemaMoveIntoDayPartitionsWhole) {
  ScratchDatabase db;
  ASSERT_TRUE(migrateForTest(db.conninfo(), 4));
  db.query(R"sql(
INSERT INTO servers (server_id, region, hostname, short_code) VALUES ('srvBOLD000000001', 'br', 'db1', 'ABC123');
INSERT INTO payloads (ack_id, server_id, band, collector_id, request_id, host_name, local_ip, sealed_size,
                      original_size, header, footer, line_count, figures, nonce, collected_at, received_at)
VALUES ('ack_old_1', 'srvBOLD000000001', '03m', 'C1', 'r1', 'db1', '10.0.0.1', 100, 200, 'HEAD1', 'F1', 4,
        '{12.5,NULL,0.5}', 'n1', NULL, now() - interval '2 days'),
       ('ack_old_2', 'srvBOLD000000001', '15m', 'C2', 'r2', 'db1', '10.0.0.1', 110, 210, 'HEAD2', 'F2', 3,
        '{1,2}', 'n2', now() - interval '3 days 2 hours', now() - interval '1 hour'),
       ('ack_old_3', 'srvBOLD000000001', '03m', 'C3', 'r3', 'db1', '10.0.0.1', 120, 220, 'HEAD3', 'F3', 3,
        NULL, NULL, NULL, now() - interval '10 minutes');
INSERT INTO metric_lines (ack_id, server_id, at, line_no, metric, fields, output_no, duration)
SELECT p.ack_id, p.server_id, coalesce(p.collected_at, p.received_at), l.n, l.metric, l.fields, l.o, l.d
FROM payloads p, (VALUES (2, 'CPU_USAGE', '{12.5,0.001}'::text[], 0, NULL),
                         (3, 'DATABASE_SIZE', '{"a b","x\\y","q\"z"}'::text[], 1, NULL),
                         (4, 'DATABASE_SIZE', '{}'::text[], 1, '0.012')) AS l(n, metric, fields, o, d);
)sql");
  const std::string payloadColumns =
      "ack_id, server_id, band, collector_id, request_id, host_name, local_ip, sealed_size, original_size, "
      "header, footer, line_count, figures::text, nonce, collected_at, received_at";
  const std::string lineColumns = "ack_id, server_id, at, line_no, metric, fields::text, output_no, duration";
  const Rows payloadsBefore = db.query("SELECT " + payloadColumns + ", coalesce(collected_at, received_at) "
                                       "FROM payloads ORDER BY ack_id");
  const Rows linesBefore = db.query("SELECT " + lineColumns + " FROM metric_lines ORDER BY ack_id, line_no");
  ASSERT_EQ(payloadsBefore.size(), 3u);
  ASSERT_EQ(linesBefore.size(), 9u);

  auto store = openStore(db);
  EXPECT_EQ(db.query("SELECT " + payloadColumns + ", at FROM payloads ORDER BY ack_id"), payloadsBefore);
  EXPECT_EQ(db.query("SELECT " + lineColumns + " FROM metric_lines ORDER BY ack_id, line_no"), linesBefore);
  EXPECT_EQ(db.one("SELECT count(*) FILTER (WHERE tableoid::regclass::text <> 'payloads_p' || "
                   "to_char(at AT TIME ZONE 'UTC', 'YYYYMMDD')) FROM payloads"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FILTER (WHERE tableoid::regclass::text <> 'metric_lines_p' || "
                   "to_char(at AT TIME ZONE 'UTC', 'YYYYMMDD')) FROM metric_lines"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM pg_class WHERE relname LIKE '%before_days'"), "0");
  // The lines keep one index, on every day: by server and time, then metric.
  EXPECT_EQ(db.query("SELECT DISTINCT regexp_replace(indexdef, 'INDEX \\S+ ON (ONLY )?\\S+', 'INDEX ON') "
                     "FROM pg_indexes WHERE tablename LIKE 'metric_lines%'"),
            (Rows{{"CREATE INDEX ON USING btree (server_id, at, metric)"}}));
  EXPECT_EQ(db.one("SELECT count(*) FROM pg_indexes WHERE tablename LIKE 'metric_lines_p%'"),
            db.one("SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_lines'::regclass"));

  auto facts = store->serverFacts("srvBOLD000000001");
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->payloadCount, 3);
  EXPECT_EQ((*facts)->lastHeader, "HEAD3");
  auto latest = store->latestPayloads("srvBOLD000000001");
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].ackId, "ack_old_3");
  EXPECT_EQ((*latest)[1].ackId, "ack_old_2");
  ASSERT_EQ((*latest)[0].lines.size(), 3u);
  EXPECT_EQ((*latest)[0].lines[1].fields, (std::vector<std::string>{"a b", "x\\y", "q\"z"}));
  EXPECT_EQ((*latest)[0].lines[2].duration, "0.012");
  auto history = store->figureHistory("srvBOLD000000001", 100);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[1].values, (std::vector<std::optional<double>>{12.5, std::nullopt, 0.5}));
  EXPECT_LT((*history)[0].at, (*history)[1].at) << "the resent payload charts at its collection, oldest";

  auto again = store->storePayload(payload("srvBOLD000000001", "n1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->repeated);
  EXPECT_EQ(again->ackId, "ack_old_1");
  EXPECT_EQ(db.one("SELECT count(*) FROM payloads"), "3");
  // The server list has each band's newest payload from the rows that were there, and a new
  // payload moves its band on.
  EXPECT_EQ(listedBands(*store, db).size(), 2u);
  ASSERT_TRUE(store->storePayload(payload("srvBOLD000000001", "n4")));
  const Rows bands = listedBands(*store, db);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_GE(std::stoll(bands[0][2]), static_cast<int64_t>(std::time(nullptr)) - 60) << bands[0][1];
}

std::string dayName(const char* table, int64_t unixSeconds) {
  const time_t t = unixSeconds;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return std::string(table) + "_p" + text;
}

bool exists(const ScratchDatabase& db, const std::string& table) {
  return db.one("SELECT to_regclass('" + table + "') IS NOT NULL") == "t";
}

// Payloads collected long ago and far ahead are stored in partitions made for them; a round of
// maintenance drops the days past retention, with their lines and stale nonces, keeps the rest,
// and has the days ahead ready.
TEST(StorageRetention, ExpiredDaysAreDroppedAndEveryDayCanBeStored) {
  ScratchDatabase db;
  Metrics metrics;
  StoreSettings settings;
  settings.metrics = &metrics;
  auto store = openStore(db, settings);
  const std::string server = registerServer(*store, "db1");
  const int64_t now = std::time(nullptr);
  const int64_t day = 86400;
  struct Case {
    const char* name;
    std::optional<int64_t> collectedAt;
    bool kept;
  };
  const std::vector<Case> cases = {{"fifty days old", now - 50 * day, false},
                                   {"twenty days old", now - 20 * day, true},
                                   {"ten days ahead", now + 10 * day, true},
                                   {"now", std::nullopt, true}};
  std::map<std::string, std::string> acks;
  for (const Case& c : cases) {
    auto stored = store->storePayload(payload(server, std::string("nonce ") + c.name,
                                              {{"CPU_USAGE", "1"}, {"LOAD", "2"}}, c.collectedAt));
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    acks[c.name] = stored->ackId;
    if (c.collectedAt) {
      EXPECT_TRUE(exists(db, dayName("metric_lines", *c.collectedAt))) << c.name;
    }
  }
  db.query("INSERT INTO payload_nonces (server_id, nonce, ack_id, received_at) "
           "VALUES ('" + server + "', 'stale', 'ack_stale', now() - interval '60 days')");
  // A band silent for longer than the retention, its payloads gone.
  db.query("INSERT INTO server_bands (server_id, band, last_received_at) "
           "VALUES ('" + server + "', '01h', now() - interval '60 days')");

  auto round = store->maintain();
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(std::set<std::string>(round->dropped.begin(), round->dropped.end()),
            (std::set<std::string>{dayName("payloads", now - 50 * day), dayName("metric_lines", now - 50 * day)}));
  EXPECT_EQ(round->noncesTrimmed, 1);
  for (const Case& c : cases) {
    const std::string n = c.kept ? "1" : "0";
    EXPECT_EQ(db.one("SELECT count(*) FROM payloads WHERE ack_id = '" + acks[c.name] + "'"), n) << c.name;
    EXPECT_EQ(db.one("SELECT count(*) FROM metric_lines WHERE ack_id = '" + acks[c.name] + "'"), c.kept ? "2" : "0")
        << c.name;
  }
  EXPECT_FALSE(exists(db, dayName("payloads", now - 50 * day))) << "dropped, not left detached";
  for (int ahead = -1; ahead <= 3; ++ahead) {
    EXPECT_TRUE(exists(db, dayName("payloads", now + ahead * day))) << ahead;
    EXPECT_TRUE(exists(db, dayName("metric_lines", now + ahead * day))) << ahead;
  }
  EXPECT_EQ(db.one("SELECT count(*) FROM payload_nonces"), "4") << "only the stale nonce goes";
  EXPECT_EQ(listedBands(*store, db).size(), 1u) << "the silent band goes, the one delivering stays";
  EXPECT_NE(metrics.render().find("pg_vela_central_partitions_dropped_total 2"), std::string::npos)
      << metrics.render();

  // A resend of the expired day brings its partition back; the next round drops it again.
  auto late = store->storePayload(payload(server, "late", {{"CPU_USAGE", "1"}}, now - 50 * day));
  ASSERT_TRUE(late) << late.error().message();
  auto next = store->maintain();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->dropped.size(), 2u);
  EXPECT_EQ(db.one("SELECT count(*) FROM payloads"), "3");
}

// One batch: a payload twice, a payload the database refuses (not UTF-8) between good ones,
// lines with every character COPY escapes, and more payloads of one server than it has actions.
// Only a payload whose key lookup saw an action waiting looks for one.
TEST(StorageGroupCommit, OneBatchStoresEachPayloadOnceAndFailsOnlyTheBadOne) {
  ScratchDatabase db;
  Metrics metrics;
  StoreSettings settings;
  settings.metrics = &metrics;
  auto store = openStore(db, settings);
  const std::string a = registerServer(*store, "a"), b = registerServer(*store, "b");
  for (const char* word : {"first", "second", "third"}) {
    ASSERT_TRUE(store->queueOrder(a, Order{Order::Kind::Action, "pause", 60, word}));
  }
  auto earlier = store->storePayload(payload(b, "stored before"));
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(store->queueOrder(b, Order{Order::Kind::Action, "pause", 60, "queued after the lookup"}));

  const std::vector<std::string> odd = {"tab\there", "new\nline", "cr\rhere", "back\\slash", "\\N", "quote\"d",
                                        "{braces}", "comma,x", "NULL", "", "  spaced  "};
  std::vector<ReceivedPayload> batch = {
      payload(a, "a1"),
      payload(a, "a1"),
      payload(b, "odd", {{"PROC", odd[0], odd[1], odd[2]}, {"PROC", odd[3], odd[4], odd[5], odd[6]},
                         {"PROC", odd[7], odd[8], odd[9], odd[10]}, {"EMPTY"}}),
      payload(b, "bad", {{"PROC", "caf\xc3"}}),
      payload(a, "a2"),
      payload(b, "stored before"),
      payload(a, "a3"),
      payload(a, "a4"),
  };
  for (auto& p : batch) p.actionPending = p.serverId == a;
  std::vector<const ReceivedPayload*> pointers;
  for (const auto& p : batch) pointers.push_back(&p);
  auto answers = store->storePayloads(pointers);
  ASSERT_EQ(answers.size(), batch.size());
  for (size_t i : {0, 1, 2, 4, 5, 6, 7}) ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
  ASSERT_FALSE(answers[3]);
  EXPECT_EQ(answers[3].error().kind, StoreError::Kind::BadInput);

  EXPECT_FALSE(answers[0]->repeated);
  EXPECT_TRUE(answers[1]->repeated);
  EXPECT_EQ(answers[1]->ackId, batch[0].ackId);
  EXPECT_FALSE(answers[1]->action);
  EXPECT_TRUE(answers[5]->repeated);
  EXPECT_EQ(answers[5]->ackId, earlier->ackId);
  std::vector<std::string> taken;
  for (size_t i : {0, 4, 6, 7}) taken.push_back(answers[i]->action ? answers[i]->action->message : "none");
  EXPECT_EQ(taken, (std::vector<std::string>{"first", "second", "third", "none"}));
  EXPECT_FALSE(answers[2]->action);
  EXPECT_EQ(db.one("SELECT message FROM orders WHERE delivered_at IS NULL"), "queued after the lookup");

  EXPECT_EQ(db.one("SELECT count(*) FROM payloads"), "6");
  EXPECT_EQ(db.one("SELECT count(DISTINCT ack_id) FROM payloads"), "6");
  EXPECT_EQ(db.one("SELECT count(*) FROM payloads WHERE nonce = 'bad'"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM metric_lines"), "9");
  const Rows lines = db.query("SELECT array_to_json(fields)::text FROM metric_lines WHERE ack_id = '" +
                              batch[2].ackId + "' ORDER BY line_no");
  EXPECT_EQ(lines, (Rows{{R"(["tab\there","new\nline","cr\rhere"])"},
                         {R"(["back\\slash","\\N","quote\"d","{braces}"])"},
                         {R"(["comma,x","NULL","","  spaced  "])"},
                         {"[]"}}));
  auto latest = store->latestPayloads(b);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].lines[1].fields, (std::vector<std::string>{odd[3], odd[4], odd[5], odd[6]}));
  const std::string rendered = metrics.render();
  EXPECT_NE(rendered.find("pg_vela_central_payloads_stored_total 6"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("pg_vela_central_lines_stored_total 9"), std::string::npos) << rendered;
  EXPECT_EQ(listedBands(*store, db).size(), 2u);
}

// A batch's rows take one received time, the database's clock during its transaction, in every
// table that keeps it; a payload resent after an outage keeps its collection time as its `at`.
TEST(StorageGroupCommit, ABatchsRowsTakeTheDatabasesTimeOfItsTransaction) {
  ScratchDatabase db;
  auto store = openStore(db);
  const std::string a = registerServer(*store, "a");
  const int64_t collected = static_cast<int64_t>(std::time(nullptr)) - 3 * 3600;
  const auto microseconds = [&db](const std::string& expression) {
    return std::stoll(db.one("SELECT floor(extract(epoch FROM " + expression + ") * 1000000)::bigint"));
  };
  const int64_t before = microseconds("clock_timestamp()");
  const std::vector<ReceivedPayload> batch = {
      payload(a, "live", {{"CPU_USAGE", "1"}, {"MEM", "2"}}),
      payload(a, "resent", {{"CPU_USAGE", "3"}}, collected),
  };
  auto answers = store->storePayloads({&batch[0], &batch[1]});
  ASSERT_TRUE(answers[0] && answers[1]);
  const int64_t after = microseconds("clock_timestamp()");

  const Rows received = db.query(
      "SELECT DISTINCT floor(extract(epoch FROM t) * 1000000)::bigint FROM ("
      "SELECT received_at FROM payloads UNION ALL SELECT at FROM payloads WHERE collected_at IS NULL "
      "UNION ALL SELECT l.at FROM metric_lines l JOIN payloads p USING (ack_id) WHERE p.collected_at IS NULL "
      "UNION ALL SELECT received_at FROM payload_nonces UNION ALL SELECT last_received_at FROM server_bands) x(t)");
  ASSERT_EQ(received.size(), 1u);
  const int64_t at = std::stoll(received[0][0]);
  EXPECT_LE(before, at);
  EXPECT_GE(after, at);
  EXPECT_EQ(db.query("SELECT DISTINCT extract(epoch FROM t)::bigint FROM (SELECT at FROM payloads WHERE nonce = "
                     "'resent' UNION ALL SELECT collected_at FROM payloads WHERE nonce = 'resent' UNION ALL "
                     "SELECT l.at FROM metric_lines l JOIN payloads p USING (ack_id) WHERE p.nonce = 'resent') x(t)"),
            (Rows{{std::to_string(collected)}}));
}

// Writers held up by a lock: a payload no writer is free to take is turned away within the
// wait for a connection, and once the lock goes the payloads the writers held are stored.
TEST(StorageGroupCommit, PayloadsBehindWritersHeldUpAreTurnedAwayAndTheHeldOnesStored) {
  ScratchDatabase db;
  auto store = openStoreHeldUpByLocks(db);
  const std::string server = registerServer(*store, "held");

  TableLock lock(db, "payload_nonces");
  // One at a time, so that each free writer takes one and waits on the lock, until none is free.
  std::vector<std::future<Stored<StoredPayload>>> sent;
  std::chrono::steady_clock::duration turnedAwayAfter{};
  for (int i = 0; i < 10 && turnedAwayAfter == std::chrono::steady_clock::duration{}; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sent.push_back(std::async(std::launch::async, [&store, &server, i] {
      return store->storePayload(payload(server, "n" + std::to_string(i)));
    }));
    while (sessionsWaitingOnLocks(db) < i + 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (sent.back().wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
        turnedAwayAfter = std::chrono::steady_clock::now() - start;
        break;
      }
    }
  }
  ASSERT_NE(turnedAwayAfter, std::chrono::steady_clock::duration{}) << "no payload was turned away";
  EXPECT_LT(turnedAwayAfter, std::chrono::seconds(3));
  auto turnedAway = sent.back().get();
  sent.pop_back();
  ASSERT_FALSE(turnedAway);
  EXPECT_EQ(turnedAway.error().kind, StoreError::Kind::Busy);
  ASSERT_FALSE(sent.empty());

  lock.release();
  for (auto& held : sent) {
    auto stored = held.get();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(stored->repeated);
  }
  EXPECT_EQ(db.one("SELECT count(*) FROM payloads"), std::to_string(sent.size()));
}

// Many senders at once, each payload sent twice by different threads: every payload is stored
// once with all its lines, both copies get its ack id, and commits were shared.
TEST(StorageGroupCommit, ConcurrentSendersStoreEveryPayloadOnce) {
  ScratchDatabase db;
  Metrics metrics;
  StoreSettings settings;
  settings.metrics = &metrics;
  settings.acquireTimeoutMs = 30000;  // a loaded machine must not turn this into a timing test
  auto store = openStore(db, settings);
  constexpr int kServers = 8, kEach = 12;
  std::vector<std::string> servers;
  for (int s = 0; s < kServers; ++s) servers.push_back(registerServer(*store, "host" + std::to_string(s)));
  std::vector<std::vector<std::string>> lines;
  for (int l = 0; l < 20; ++l) lines.push_back({"METRIC_" + std::to_string(l), "x|" + std::to_string(l), "\t"});
  std::vector<ReceivedPayload> payloads, copies;
  for (int s = 0; s < kServers; ++s) {
    for (int i = 0; i < kEach; ++i) {
      payloads.push_back(payload(servers[s], "n" + std::to_string(i), lines));
      copies.push_back(payload(servers[s], "n" + std::to_string(i), lines));
      // Batches that share a server and band take their locks at once.
      payloads.back().band = copies.back().band = i % 2 == 0 ? "03m" : "15m";
    }
  }
  std::vector<Stored<StoredPayload>> first(payloads.size(), std::unexpected(StoreError{})),
      second(payloads.size(), std::unexpected(StoreError{}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kServers; ++t) {
    threads.emplace_back([&, t] {
      const int s = t % kServers;
      for (int i = 0; i < kEach; ++i) {
        const size_t k = s * kEach + (t < kServers ? i : kEach - 1 - i);
        (t < kServers ? first[k] : second[k]) = store->storePayload(t < kServers ? payloads[k] : copies[k]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < payloads.size(); ++k) {
    ASSERT_TRUE(first[k]) << first[k].error().message();
    ASSERT_TRUE(second[k]) << second[k].error().message();
    EXPECT_EQ(first[k]->ackId, second[k]->ackId) << k;
    EXPECT_NE(first[k]->repeated, second[k]->repeated) << k;
  }
  const std::string total = std::to_string(kServers * kEach);
  EXPECT_EQ(db.one("SELECT count(*) FROM payloads"), total);
  EXPECT_EQ(db.one("SELECT count(*) FROM (SELECT ack_id FROM metric_lines GROUP BY ack_id "
                   "HAVING count(*) = 20 AND count(DISTINCT line_no) = 20) full_payloads"),
            total);
  EXPECT_EQ(db.one("SELECT count(*) FROM metric_lines"), std::to_string(kServers * kEach * 20));
  const std::string rendered = metrics.render();
  EXPECT_NE(rendered.find("pg_vela_central_payloads_stored_total " + total), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("pg_vela_central_storage_seconds_count{op=\"store_payload\"} " +
                          std::to_string(2 * kServers * kEach)),
            std::string::npos)
      << rendered;
  EXPECT_EQ(listedBands(*store, db).size(), 2u * kServers);
}

}  // namespace
}  // namespace vela::central
