// The cluster state that makes the interesting rows of the PostgreSQL catalogue appear.
//
// In the postgres database (where the root agent's statements run) it creates the schema
// vela_pgcat with a table of 3000 rows of which 2000 are deleted (autovacuum off for it, so
// the dead rows stay), an index on it that nothing scans, a one-row table whose row one
// session locks while a second session waits to update it, a prepared transaction, a
// physical replication slot kept active by pg_receivewal, and the pg_buffercache and
// pg_stat_statements extensions with one JIT-compiled statement recorded; and a database
// vela_pgcat_mxact whose multixact horizon has moved off the bootstrap value.
//
// The extensions and the slot are cluster-wide, so fixture processes take a file lock and run
// one at a time; holding it, a fixture also removes whatever a killed earlier run left behind.
// Teardown removes everything, extensions only when this fixture installed them.
#pragma once

#include <memory>
#include <string>

#include "tests/pg/pg_test_support.h"

namespace vela::pgtest {

class CatalogueFixture {
 public:
  static constexpr const char* kSchema = "vela_pgcat";
  static constexpr const char* kDeadTable = "vela_pgcat.dead_rows";
  static constexpr const char* kUnusedIndex = "vela_pgcat.vela_pgcat_unused_idx";
  static constexpr const char* kMultixactDatabase = "vela_pgcat_mxact";
  static constexpr const char* kSlot = "vela_pgcat_slot";
  static constexpr const char* kPreparedGid = "vela_pgcat_xact";
  static constexpr const char* kBlockerApp = "vela_pgcat_blocker";
  static constexpr const char* kWaiterApp = "vela_pgcat_waiter";

  CatalogueFixture();
  ~CatalogueFixture();

  // Empty when every part came up; otherwise what failed.
  const std::string& problem() const { return problem_; }
  // Backend process ids of the two lock sessions.
  const std::string& blockerPid() const { return blockerPid_; }
  const std::string& waiterPid() const { return waiterPid_; }

 private:
  void removeLeftovers();
  void step(const std::string& what, const Result<std::string>& result);

  ClusterLock lock_;
  std::string problem_;
  std::string walDir_;
  std::unique_ptr<BackgroundSession> receiver_;
  std::unique_ptr<BackgroundSession> blocker_;
  std::unique_ptr<BackgroundSession> waiter_;
  std::string blockerPid_;
  std::string waiterPid_;
};

}  // namespace vela::pgtest
