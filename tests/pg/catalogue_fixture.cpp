/*
 * Puts a PostgreSQL cluster into a known state with something for catalogue queries to find: dead
 * rows, multixacts, a prepared transaction, an active replication slot and one session blocked by
 * another. The constructor takes the cluster lock, clears what an earlier run left, then builds
 * the objects in order, waiting after each asynchronous step until the server shows its effect.
 * Failures do not throw; step records them in problem_. Cleanup finds most objects by the
 * vela_pgcat name prefix, so anything added here needs that prefix or its own removal.
 */
#include "tests/pg/catalogue_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace vela::pgtest {

namespace {

// Extensions this fixture installed, so a later run can remove them after a crash.
constexpr const char* kExtensionMarker = "/tmp/vela_pgcat.extensions";
// The prefix matters: removeLeftovers ends sessions whose application name starts with vela_pgcat.
constexpr const char* kReceiverApp = "vela_pgcat_recv";

// The argument is everything after FROM, so callers can pass a WHERE clause and append the rest of
// a condition to the result.
std::string count(const std::string& from) { return "SELECT count(*) FROM " + from; }

}  // namespace

// Only the first failure is kept, since later ones often follow from it. Construction carries on,
// so the destructor still runs and cleans up.
void CatalogueFixture::step(const std::string& what, const Result<std::string>& result) {
  if (!result && problem_.empty()) problem_ = what + ": " + result.error().message();
}

// Runs before building and again on destruction, so each removal must tolerate a missing object.
// Results are ignored for that reason.
void CatalogueFixture::removeLeftovers() {
  // Sessions first: they hold the row lock and keep the slot active.
  (void)postgresSql({"SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     "WHERE application_name LIKE 'vela_pgcat%' AND pid <> pg_backend_pid()"});
  // pg_terminate_backend only signals the sessions; this waits for them to be gone.
  waitForValue(count("pg_stat_activity WHERE application_name LIKE 'vela_pgcat%'"), "0", 5);
  // The server quotes the names it hands back, whatever they contain.
  if (auto rollbacks = postgresSql({"SELECT format('ROLLBACK PREPARED %L', gid) "
                                    "FROM pg_prepared_xacts WHERE gid LIKE 'vela_pgcat%'"})) {
    // A prepared transaction outlives its session and keeps its table locks, so it must be rolled
    // back before DROP SCHEMA, which would otherwise wait for it.
    for (const auto& rollback : nonEmptyLines(*rollbacks)) (void)postgresSql({rollback});
  }
  // The server refuses to drop a slot that is still active.
  waitForValue(count("pg_replication_slots WHERE slot_name LIKE 'vela_pgcat%' AND active"), "0",
               5);
  (void)postgresSql({"SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                     "WHERE slot_name LIKE 'vela_pgcat%'"});
  (void)postgresSql({std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE"});
  (void)postgresSql({std::string("DROP DATABASE IF EXISTS ") + kMultixactDatabase +
                     " WITH (FORCE)"});
  std::ifstream marker(kExtensionMarker);
  for (std::string name; std::getline(marker, name);) {
    // Only these two names are put into the SQL; any other line in the marker file is skipped.
    if (name == "pg_buffercache" || name == "pg_stat_statements") {
      (void)postgresSql({"DROP EXTENSION IF EXISTS " + name});
    }
  }
  // The marker goes last, so a run that dies during the drops leaves it for the next one to repeat
  // them.
  std::remove(kExtensionMarker);
  // WAL directories of receivers whose run was killed.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    if (startsWith(entry.path().filename().string(), "vela_pgcat_wal.")) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

// The lock is taken before the body runs, so the cleanup cannot remove objects of another fixture
// that holds it.
CatalogueFixture::CatalogueFixture() : lock_("vela_pgcat") {
  removeLeftovers();

  for (const char* extension : {"pg_buffercache", "pg_stat_statements"}) {
    auto present = postgresValue(count("pg_extension WHERE extname = '") + extension + "'");
    step(std::string("look up ") + extension, present);
    // An extension that was already installed is not written to the marker, and so is not dropped
    // at cleanup.
    if (present && *present == "0") {
      step(std::string("create ") + extension,
           postgresSql({std::string("CREATE EXTENSION ") + extension}));
      std::ofstream(kExtensionMarker, std::ios::app) << extension << "\n";
    }
  }
  // One statement that JIT compiles, so pg_stat_statements has something to count.
  step("JIT statement", postgresSql({"SET jit_above_cost = 0",
                                     "SELECT sum(x) FROM generate_series(1, 1000) x"}));

  // Of ids 1 to 3000, the 1000 divisible by 3 stay and 2000 become dead rows. Autovacuum is off
  // for this table so that they remain. The schema name is spelled out in these statements and
  // must match kSchema.
  step("tables", postgresSql({
                     std::string("CREATE SCHEMA ") + kSchema,
                     "CREATE TABLE vela_pgcat.dead_rows (id int, v text) "
                     "WITH (autovacuum_enabled = false)",
                     "INSERT INTO vela_pgcat.dead_rows "
                     "SELECT g, md5(g::text) FROM generate_series(1, 3000) g",
                     "CREATE INDEX vela_pgcat_unused_idx ON vela_pgcat.dead_rows (v)",
                     "DELETE FROM vela_pgcat.dead_rows WHERE id % 3 <> 0",
                     "CREATE TABLE vela_pgcat.locked (id int, v int)",
                     "INSERT INTO vela_pgcat.locked VALUES (1, 0)",
                     "CREATE TABLE vela_pgcat.prepared (id int)",
                 }));
  // The statistics of the deleting session reach the shared counters when it ends.
  if (!waitForValue("SELECT n_dead_tup FROM pg_stat_user_tables "
                    "WHERE relid = 'vela_pgcat.dead_rows'::regclass",
                    "2000", 10)) {
    step("dead rows", fail("n_dead_tup never reached 2000"));
  }

  // A database whose oldest multixact is a normal id, not the bootstrap id 1 of a fresh
  // cluster. A row locked and then updated in a subtransaction creates a multixact; freezing
  // the database then moves its horizon past them.
  step("multixact database",
       postgresSql({std::string("CREATE DATABASE ") + kMultixactDatabase}));
  std::vector<std::string> multixacts = {"CREATE TABLE t (id int, v int)",
                                         "INSERT INTO t VALUES (1, 0)"};
  for (int i = 0; i < 3; ++i) {
    multixacts.push_back(
        "BEGIN; SELECT * FROM t FOR SHARE; SAVEPOINT s; UPDATE t SET v = v + 1; COMMIT");
  }
  // VACUUM cannot run inside a transaction block, so it is a statement of its own. It freezes only
  // the database it is connected to.
  multixacts.push_back("VACUUM FREEZE");
  step("multixacts", postgresSql(multixacts, kMultixactDatabase));

  // Needs max_prepared_transactions above zero on the server; otherwise this step is recorded as
  // the problem.
  step("prepared transaction",
       postgresSql({std::string("BEGIN; INSERT INTO vela_pgcat.prepared VALUES (1); "
                                "PREPARE TRANSACTION '") +
                    kPreparedGid + "'"}));

  char walTemplate[] = "/tmp/vela_pgcat_wal.XXXXXX";
  if (::mkdtemp(walTemplate) != nullptr) {
    walDir_ = walTemplate;
    // mkdtemp gives access to the creating user only, but pg_receivewal runs as postgres and has
    // to write here.
    std::filesystem::permissions(walDir_, std::filesystem::perms::all);
  }
  // The true argument reserves WAL at once instead of at the first connection of a receiver.
  step("slot", postgresSql({std::string("SELECT pg_create_physical_replication_slot('") + kSlot +
                            "', true)"}));
  // With -n the receiver exits when its connection is lost instead of reconnecting, so ending its
  // server session ends the program too.
  receiver_ = std::make_unique<BackgroundSession>(std::vector<std::string>{
      "runuser", "-u", "postgres", "--", "env", std::string("PGAPPNAME=") + kReceiverApp,
      "pg_receivewal", "-h", "/var/run/postgresql", "-D", walDir_, "-S", kSlot, "-n",
      "--no-sync"});
  if (!waitForValue(std::string("SELECT active FROM pg_replication_slots WHERE slot_name = '") +
                        kSlot + "'",
                    "t", 10)) {
    step("slot", fail("pg_receivewal never made the slot active"));
  }

  // The blocker holds the row lock for as long as it sleeps; the waiter queues behind it.
  blocker_ = std::make_unique<BackgroundSession>(std::vector<std::string>{
      "runuser", "-u", "postgres", "--", "env", std::string("PGAPPNAME=") + kBlockerApp, "psql",
      "-X", "-d", "postgres", "-c",
      "SELECT * FROM vela_pgcat.locked FOR UPDATE; SELECT pg_sleep(600)"});
  // Both statements go to the server as one string and so share a transaction. Seeing PgSleep
  // therefore proves that the row lock is already held, and the waiter must not start before that.
  if (!waitForValue(count("pg_stat_activity WHERE application_name = '") + kBlockerApp +
                        "' AND wait_event = 'PgSleep'",
                    "1", 10)) {
    step("blocker", fail("the lock-holding session never started sleeping"));
  }
  waiter_ = std::make_unique<BackgroundSession>(std::vector<std::string>{
      "runuser", "-u", "postgres", "--", "env", std::string("PGAPPNAME=") + kWaiterApp, "psql",
      "-X", "-d", "postgres", "-c", "UPDATE vela_pgcat.locked SET v = v + 1"});
  // The table has a single row, so the UPDATE is bound to meet the lock.
  if (!waitForValue(count("pg_stat_activity WHERE application_name = '") + kWaiterApp +
                        "' AND wait_event_type = 'Lock'",
                    "1", 10)) {
    step("waiter", fail("the second session never waited for the lock"));
  }
  auto pidOf = [](const char* app) {
    auto pid = postgresValue(std::string("SELECT pid FROM pg_stat_activity "
                                         "WHERE application_name = '") +
                             app + "'");
    return pid ? *pid : std::string();
  };
  // Read only after both waits, when the sessions should be visible. A failed lookup leaves the
  // pid empty.
  blockerPid_ = pidOf(kBlockerApp);
  waiterPid_ = pidOf(kWaiterApp);
}

CatalogueFixture::~CatalogueFixture() {
  // Ending the server sessions first lets the client programs finish before their handles are
  // released. The WAL directory is removed again at the end, because the receiver may still have
  // been writing during the first removal.
  removeLeftovers();
  waiter_.reset();
  blocker_.reset();
  receiver_.reset();
  if (!walDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(walDir_, ignored);
  }
}

}  // namespace vela::pgtest
