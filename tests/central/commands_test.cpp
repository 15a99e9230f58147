#include "central/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/state_file.h"
#include "support/scratch.h"

namespace vela {
namespace {

TEST(ServerCommands, EveryWord) {
  struct Case {
    const char* word;
    const char* backKey;
    const char* printed;  // expected in the output
    int slot;
    Flow flow;
    const char* hookCalled;
    bool hookFails = false;
  } cases[] = {
      {"rotate", "back", "[CMD] Rotating to ingestkey_back\n[CMD] Ingestkey rotated successfully\n", 2, Flow::Continue, ""},
      {"rotate", "", "[CMD] Rotating to ingestkey_back\n[CMD] ERROR: ingestkey_back not available\n", 1, Flow::Continue, ""},
      {"update", "back", "", 1, Flow::Continue, "update"},
      {"reregister", "back", "", 1, Flow::Continue, "reregister"},
      // A failed re-registration leaves no keys: the run must end, and end as a failure.
      {"reregister", "back", "", 1, Flow::Fail, "reregister", true},
      {"profile", "back", "[CMD] pg_profile upload requested by central\n", 1, Flow::Continue, ""},
      {"full", "back", "[CMD] Full collection forced (not implemented yet)\n", 1, Flow::Continue, ""},
      {"reconfig", "back", "[CMD] Config reload requested (not implemented yet)\n", 1, Flow::Continue, ""},
      {"ROTATE", "back", "[CMD] Unknown command: ROTATE\n", 1, Flow::Continue, ""},
      {"%n%s", "back", "[CMD] Unknown command: %n%s\n", 1, Flow::Continue, ""},
      {"suspend", "back",
       "\n════════════════════════════════════════════════════════════\n  SERVER SUSPENDED BY "
       "CENTRAL\n════════════════════════════════════════════════════════════\n\nThis server has "
       "been suspended. Contact your administrator.\n",
       1, Flow::EndRun, ""},
  };
  for (const auto& c : cases) {
    RunContext ctx;
    ctx.displayLanguage = "en-AU";
    ctx.ingestKey = "main";
    ctx.ingestKeyBack = c.backKey;
    std::string called;
    CommandHooks hooks{[&] { called = "update"; },
                       [&]() -> Status {
                         called = "reregister";
                         if (c.hookFails) return fail("error saving config: lock held");
                         return {};
                       }};
    ::testing::internal::CaptureStdout();
    Flow flow = processCommand(ctx, c.word, hooks);
    std::string console = ::testing::internal::GetCapturedStdout();
    if (std::string(c.printed).empty()) {
      EXPECT_EQ(console, "") << c.word;
    } else {
      EXPECT_EQ(console.substr(0, std::string(c.printed).size()), c.printed) << c.word;
    }
    EXPECT_EQ(ctx.activeKeySlot, c.slot) << c.word;
    EXPECT_EQ(flow, c.flow) << c.word;
    EXPECT_EQ(called, c.hookCalled) << c.word;
  }
}

LocalState stateIn(const testing::ScratchDir& dir, std::string identity = "") {
  LocalState state;
  state.dir = dir.path();
  state.settingsPath = dir.file("pg_vela.toml");
  state.idPath = dir.file("pg_vela.id");
  state.identityServerID = [identity] { return identity; };
  return state;
}

TEST(PauseFile, ResumeTimeDecidesAndTheFileIsReplacedWhole) {
  testing::ScratchDir dir;
  LocalState state = stateIn(dir, "srvB0001");
  ASSERT_TRUE(writePauseFile(state, "", 60, "maintenance", 1000).has_value());
  EXPECT_EQ(dir.read("pg_vela.pause"),
            "resume_at=1060\nserver_id_ext=srvB0001\nreason=maintenance\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("pg_vela.pause").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  PauseCheck active = checkPauseActive(state, 1059);
  EXPECT_TRUE(active.active);
  EXPECT_EQ(active.resumeAt, 1060);
  EXPECT_EQ(active.reason, "maintenance");
  EXPECT_FALSE(checkPauseActive(state, 1060).active);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.pause")));

  // A line feed in the reason would forge a resume time.
  EXPECT_FALSE(writePauseFile(state, "srvB0001", 60, "x\nresume_at=99999999999", 1000).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.pause")));
}

TEST(PauseFile, ReadingRules) {
  struct Case {
    const char* name;
    const char* content;
    const char* identity;
    bool active;
    const char* reason;
  } cases[] = {
      {"other server", "resume_at=2000\nserver_id_ext=srvB0002\nreason=r\n", "srvB0001", false, ""},
      {"only a reason", "reason=x\n", "srvB0001", false, ""},
      {"no identity file: time alone", "resume_at=2000\nserver_id_ext=srvB0002\nreason=r\n", "", true, "r"},
      {"no id in the file", "resume_at=2000\nreason=r\n", "srvB0001", true, "r"},
      {"any order, spaces, later wins",
       "  reason=a \nresume_at=5\nnoise\nresume_at=2000\nreason=b\n", "", true, "b"},
      {"unparsable time", "resume_at=soon\nreason=r\n", "", false, ""},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    dir.write("pg_vela.pause", c.content);
    PauseCheck check = checkPauseActive(stateIn(dir, c.identity), 1000);
    EXPECT_EQ(check.active, c.active) << c.name;
    EXPECT_EQ(check.reason, c.reason) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir.file("pg_vela.pause")), c.active) << c.name;
  }
}

TEST(Cleanup, RemovesStateAndTicketFilesAndKeepsTheRest) {
  testing::ScratchDir dir;
  for (const char* name : {"pg_vela.toml", "pg_vela.id", "pg_vela.pause", "pg_vela.tls.h_443",
                           "pg_vela.tls.x.tmp", "pg_vela.onconfig", "pg_vela-update.audit", "pg_vela",
                           "pg_vela.toml.lock", "pg_vela.id.lock"}) {
    dir.write(name, "x");
  }
  std::filesystem::create_directory(dir.file("pg_vela.spool"));
  dir.write("pg_vela.spool/p-00000000000000001-1.sealed", "sealed");
  LocalState state = stateIn(dir);
  bool temporariesRemoved = false;
  state.removeStaleTemporaries = [&] { temporariesRemoved = true; };
  ::testing::internal::CaptureStdout();
  performCleanup(state, "revoked");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "CLEANUP: Server revoked (revoked). Removing config + id + tls cache. Reinstall via "
            "install.sh.\nCLEANUP: Cleanup done.\n");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"pg_vela.onconfig", "pg_vela-update.audit", "pg_vela"}));
  EXPECT_TRUE(temporariesRemoved);

  // Nothing to remove: only the two lines, and no lock file left behind either.
  ::testing::internal::CaptureStdout();
  performCleanup(state, "revoked");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), console);
}

// An edit that read the settings file before the revocation writes it back only while it holds
// the file's lock; the cleanup waits for that lock, so the revoked keys do not come back.
TEST(Cleanup, WaitsForAnEditInFlightSoTheRevokedFileStaysGone) {
  testing::ScratchDir dir;
  dir.write("pg_vela.toml", "ingestkey_main = \"revoked\"\n");
  LocalState state = stateIn(dir);
  std::optional<FileLock> edit = *FileLock::acquire(lockPathFor(state.settingsPath), state.settingsPath);
  ::testing::internal::CaptureStdout();
  std::thread cleanup([&] { performCleanup(state, "revoked"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The edit finishes: it writes its text back and lets go of the lock.
  ASSERT_TRUE(replaceFileAtomic(state.settingsPath, "ingestkey_main = \"revoked\"\nchannel = 2\n"));
  edit.reset();
  cleanup.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(state.settingsPath));
  EXPECT_FALSE(std::filesystem::exists(lockPathFor(state.settingsPath)));
}

TEST(Profile, MembersFollowTheirQueriesAndRules) {
  std::map<std::string, std::vector<std::string>> answers = {
      {"pg_profile_version", {"15.8"}},
      {"pg_profile_extensions", {"plpgsql", "", "pg_stat_statements"}},
      {"pg_profile_shared_buffers", {"128MB"}},
      {"pg_profile_log_destination", {"stderr"}},
      {"pg_profile_replicas", {"0"}},
      {"pg_profile_archive", {"(disabled)"}},
      {"pg_profile_patroni", {"1"}},
      {"pg_database_size", {"app|8 MB"}},
  };
  std::vector<std::string> labels;
  ProfileSource source;
  source.query = [&](std::string_view label, std::string_view) -> Result<std::vector<std::string>> {
    labels.emplace_back(label);
    auto it = answers.find(std::string(label));
    if (it == answers.end()) return fail("ERROR: no such thing");
    return it->second;
  };
  source.catalogueStatement = [](std::string_view op) {
    return op == "collectPGDatabaseSize" ? std::string("SELECT 1") : std::string();
  };
  source.uptime = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"3 days 01:00:00"};
  };
  EXPECT_TRUE(collectPgProfile(false, source).empty());
  EXPECT_TRUE(labels.empty());

  nlohmann::json profile = collectPgProfile(true, source);
  EXPECT_EQ(profile.dump(),
            R"({"extensions":["plpgsql","pg_stat_statements"],"largest_db":"app|8 MB",)"
            R"("pg_stat_statements":true,"server_version":"15.8","settings":)"
            R"({"log_destination":"stderr","shared_buffers":"128MB"},"uptime_hours":"3 days 01:00:00"})");
  EXPECT_EQ(labels.back(), "pg_profile_autovacuum_max_workers");

  // Only late settings answered: no settings member at all.
  answers.erase("pg_profile_shared_buffers");
  EXPECT_FALSE(collectPgProfile(true, source).contains("settings"));
}

}  // namespace
}  // namespace vela
