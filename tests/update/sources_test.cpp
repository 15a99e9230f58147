/*
 * Tests how an Updater judges version text and source URLs, picks a mirror, and decides whether
 * the daily check runs and is recorded. Each case first scripts what the ReleaseMirror objects
 * answer and sets the shared RunContext, then builds a fresh Updater, because a resolved base is
 * kept for the life of that object. Results are compared with the mirrors' URLs and with their
 * request counters, which keep growing across the cases of a test. Gates hold back chosen answers,
 * so the order of the race does not depend on timing.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/process.h"
#include "common/run_context.h"
#include "ha/loopback.h"
#include "support/scratch.h"
#include "update/release_support.h"
#include "update/updater.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseMirror;
using testing::Gate;
using testing::ServedFile;
using Clock = std::chrono::system_clock;

// The last two versions mark the length limit: 33 digits are refused and 32 are accepted. A
// trailing space or an embedded line feed also makes the text implausible, so callers have to trim
// first.
TEST(UpdateInput, VersionTextAndSourceURL) {
  const std::pair<const char*, bool> versions[] = {
      {"3.16.131", true}, {"4", true}, {"10.0.0.1", true}, {"", false}, {"v3.16", false},
      {".3", false}, {"3.16.131-rc1", false}, {"3.16 ", false}, {"3.1\n6", false},
      {"123456789012345678901234567890123", false}, {"12345678901234567890123456789012", true},
  };
  for (auto [text, plausible] : versions) EXPECT_EQ(plausibleVersion(text), plausible) << text;

  struct URLCase {
    const char* url;
    bool plainAllowed;
    bool accepted;
  };
  // plainAllowed admits http and nothing more: the file URL stays refused with it set. The scheme
  // must be lower case and followed by a host. Spaces and line feeds are refused; the audit line
  // writes its source unquoted, so either would break that line's fields apart.
  const URLCase urls[] = {
      {"https://mirror.example/pg_vela", false, true},
      {"http://mirror.example/pg_vela", false, false},
      {"http://mirror.example/pg_vela", true, true},
      {"file:///etc/shadow", true, false},
      {"ftp://mirror.example/x", false, false},
      {"https://", false, false},
      {"https://mirror.example/a b", false, false},
      {"https://mirror.example/x\nsource=forged", false, false},
      {"HTTPS://mirror.example/x", false, false},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(checkSourceURL(c.url, c.plainAllowed).has_value(), c.accepted) << c.url;
  }
}

class MirrorsTest : public ::testing::Test {
 protected:
  // Four mirrors br, au, ca, eu; each serves its version file as set up by the test.
  Updater& updater(std::string strategy = "region") {
    UpdatePlatform platform{runner};
    const char* codes[] = {"br", "au", "ca", "eu"};
    // The order matters: index 0 is the fallback when no mirror gives a good answer and when the
    // region code is unknown.
    for (int i = 0; i < 4; ++i) platform.mirrors.push_back({codes[i], mirrors[i].baseURL()});
    UpdateSettings settings;
    // Captured by value, because the callback is called after this function's parameter is gone.
    settings.downloadStrategy = [strategy] { return strategy; };
    // The assignment destroys the previous Updater, so a reference from an earlier call must not
    // be used after this one. Tests set ctx before calling.
    updater_ = std::make_unique<Updater>(std::move(platform), std::move(settings), ctx);
    return *updater_;
  }
  // Sets what one mirror answers to a version probe. With a gate the answer is held until the gate
  // opens; a null gate answers at once.
  void answer(int mirror, int status, std::shared_ptr<Gate> after = nullptr) {
    ServedFile file{status, "3.16.131"};
    file.after = std::move(after);
    mirrors[mirror].serve("pg_vela.version", file);
  }

  SystemProcessRunner runner;
  ReleaseMirror mirrors[4];
  RunContext ctx;
  // Declared last so that it is destroyed first: its destructor waits for probes that still use
  // the mirrors and the runner.
  std::unique_ptr<Updater> updater_;
};

TEST_F(MirrorsTest, FastestMirrorTakesTheFirstGoodAnswer) {
  // br answers only after the choice was made, au at once, ca answers 404, eu has no version
  // file. Had the choice waited for br, br would have answered first (its gate opens by itself
  // after a minute).
  auto slow = std::make_shared<Gate>();
  answer(0, 200, slow);
  answer(1, 200);
  answer(2, 404);
  EXPECT_EQ(updater().fastestMirror(), mirrors[1].baseURL());
  EXPECT_EQ(mirrors[0].answered("pg_vela.version"), 0) << "waited for the slow mirror";
  // Must come before the reset, or the updater's destructor would sit waiting on the gated probe.
  slow->open();
  updater_.reset();  // the slow probe finishes on its own; the updater waits for it
  // Checked after the reset, when the probe has ended. One hit proves that br really took part in
  // the race and was not just skipped.
  EXPECT_EQ(mirrors[0].hits("pg_vela.version"), 1);
  EXPECT_EQ(mirrors[0].answered("pg_vela.version"), 1);

  // Only the third answers: the third; nobody answers: the first.
  answer(0, 500);
  answer(1, 404);
  answer(2, 200);
  EXPECT_EQ(updater().fastestMirror(), mirrors[2].baseURL());
  // Now br gives 500, au 404, ca 503 and eu has no file, so no probe succeeds and the choice falls
  // back to index 0, although that mirror failed too.
  answer(2, 503);
  EXPECT_EQ(updater().fastestMirror(), mirrors[0].baseURL());
}

TEST_F(MirrorsTest, DownloadBaseFollowsSourceRegionAndStrategy) {
  // au answers first: br and ca, when they are not the expected mirror, answer only after the
  // choice was made. eu is down.
  struct Case {
    const char* name;
    // When false, the region code is only a default and does not steer the choice: with "ca" and
    // strategy "region" the result is still au, the fastest.
    bool regionKnown;
    const char* region;
    const char* strategy;
    int expected;  // mirror index
  } cases[] = {
      {"own region reachable", true, "ca", "region", 2},
      {"own region down: the fastest", true, "eu", "region", 1},
      {"region only defaulted: the fastest", false, "ca", "region", 1},
      {"strategy fastest", true, "ca", "fastest", 1},
      {"unknown region code uses br's mirror", true, "xx", "region", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto later = std::make_shared<Gate>();
    // The expected mirror must stay ungated, or resolving would wait for it. In the "strategy
    // fastest" case both br and ca are held, which leaves au as the only good answer.
    answer(0, 200, c.expected == 0 ? nullptr : later);
    answer(1, 200);
    answer(2, 200, c.expected == 2 ? nullptr : later);
    answer(3, 404);
    ctx.regionKnown = c.regionKnown;
    ctx.regionCode = c.region;
    Updater& u = updater(c.strategy);
    EXPECT_EQ(u.resolveDownloadBase().value(), mirrors[c.expected].baseURL());
    EXPECT_EQ(u.updateSources(),
              std::vector<std::string>{mirrors[c.expected].baseURL() + "/pg_vela_linux_amd64"});
    // Releases the held probes before the updater is destroyed, since its destructor waits for
    // them.
    later->open();
    updater_.reset();
  }

  // Resolved once per process: a mirror that comes up later does not change the base.
  ctx.regionKnown = true;
  // eu still answers 404 from the loop, so the fastest mirror is taken. Which one wins is left
  // open, as several can answer now; the test only asks that the result stays the same.
  ctx.regionCode = "eu";
  Updater& u = updater();
  std::string first = u.resolveDownloadBase().value();
  // Without the stored result, the second call would find the own region reachable and switch to
  // eu.
  answer(3, 200);
  EXPECT_EQ(u.resolveDownloadBase().value(), first);
}

// A given source is used exactly as written, without the platform suffix, and the base is the same
// URL minus its last path segment. The zero hits show that no mirror is probed.
TEST_F(MirrorsTest, SourceFlagNamesBaseAndSource) {
  ctx.updateSource = "https://downloads.example/pg_vela";
  Updater& u = updater();
  EXPECT_EQ(u.resolveDownloadBase().value(), "https://downloads.example");
  EXPECT_EQ(u.updateSources(), std::vector<std::string>{"https://downloads.example/pg_vela"});
  for (const auto& m : mirrors) EXPECT_EQ(m.hits("pg_vela.version"), 0);

  ctx.updateSource = "http://downloads.example/pg_vela";
  // A refused source gives an error; it does not fall back to a mirror.
  EXPECT_FALSE(updater().resolveDownloadBase().has_value());
}

class DailyCheckTest : public ::testing::Test {
 protected:
  // A fixed clock makes the one-day limit exact: a last check at 1'799'913'600 (24 hours before)
  // is due, one at 1'799'917'200 (23 hours before) is not.
  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));

  // Runs the daily check against one mirror; returns what it printed.
  std::string check(bool autoUpdate, Clock::time_point last) {
    UpdatePlatform platform{runner};
    platform.exePath = dir.file("pg_vela");
    platform.mirrors = {{"br", mirror.baseURL()}};
    platform.clock = [this] { return now; };
    UpdateSettings settings;
    settings.autoUpdate = [autoUpdate] { return autoUpdate; };
    settings.lastCheck = [last] { return last; };
    settings.recordCheck = [this](Clock::time_point t) { recorded.push_back(t); };
    settings.downloadStrategy = [] { return std::string("region"); };
    ctx.regionKnown = true;
    Updater updater(std::move(platform), std::move(settings), ctx);
    ::testing::internal::CaptureStdout();
    updater.checkVersionAndUpdate();
    return ::testing::internal::GetCapturedStdout();
  }
  // Counts only the platform's version file. The mirror probes ask for "pg_vela.version", so they
  // do not disturb this number.
  int versionRequests() const { return mirror.hits("pg_vela_linux_amd64.version"); }

  testing::ScratchDir dir;
  SystemProcessRunner runner;
  ReleaseMirror mirror;
  RunContext ctx;
  std::vector<Clock::time_point> recorded;
};

TEST_F(DailyCheckTest, RunsOncePerDay) {
  mirror.serve("pg_vela.version", {200, "3.16.131"});
  mirror.serve("pg_vela_linux_amd64.version", {200, "3.16.131\n"});
  // A last check in the future counts as due; otherwise a clock that was once set ahead would
  // suppress checks until that time came.
  struct Case {
    const char* name;
    bool autoUpdate;
    Clock::time_point last;
    bool checks;
  } cases[] = {
      {"auto_update off", false, Clock::time_point{}, false},
      {"never checked", true, Clock::time_point{}, true},
      {"23 hours ago", true, now - 23h, false},
      {"exactly 24 hours ago", true, now - 24h, true},
      {"recorded in the future", true, now + 1000h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.clear();
    int before = versionRequests();
    std::string printed = check(c.autoUpdate, c.last);
    // The mirror's counter spans the whole loop, so each case compares the difference. The
    // recorded time below must be the clock's now, not the previous check time.
    EXPECT_EQ(versionRequests() - before, c.checks ? 1 : 0);
    EXPECT_EQ(recorded, c.checks ? std::vector<Clock::time_point>{now} : std::vector<Clock::time_point>{});
    EXPECT_EQ(printed, "");  // same version: no update
  }
}

TEST_F(DailyCheckTest, AnswersDecideRecordAndUpdate) {
  mirror.serve("pg_vela.version", {200, "3.16.131"});  // the regional mirror is reachable

  mirror.serve("pg_vela_linux_amd64.version", {404, "<html>not found</html>"});
  EXPECT_EQ(check(true, {}), "");
  EXPECT_EQ(recorded.size(), 1u) << "an answer other than 200 is recorded";

  // Status 200 with a body that is no plausible version starts no update and prints nothing, yet
  // the check still counts as done for the day.
  mirror.serve("pg_vela_linux_amd64.version", {200, "<html>maintenance</html>"});
  EXPECT_EQ(check(true, {}), "");
  EXPECT_EQ(recorded.size(), 2u);

  // A different version starts the update (which fails here: no executable on the mirror).
  mirror.serve("pg_vela_linux_amd64.version", {200, "3.15.0\n"});
  mirror.serve("pg_vela.version", {200, "3.15.0\n"});
  std::string printed = check(true, {});
  EXPECT_EQ(recorded.size(), 3u);
  // rfind with position 0 tests for a prefix. The offered 3.15.0 is lower than the running
  // 3.16.131, which shows that a differing version is enough to start the update; it need not be
  // newer.
  EXPECT_EQ(printed.rfind("[AUTO-UPDATE] New version available: 3.15.0 (current: 3.16.131)\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("[UPDT]   Download binary : ❌ FAILED  (HTTP 404)"), std::string::npos) << printed;
  ctx.displayLanguage = "pt-BR";
  EXPECT_EQ(check(true, {}).rfind("[AUTO-UPDATE] Nova versão disponível: 3.15.0 (atual: 3.16.131)\n", 0), 0u);
}

// Nothing listens on the port, so there is no HTTP answer at all. Leaving the check unrecorded
// lets the next run try again instead of waiting a day.
TEST(DailyCheck, NoAnswerIsNotRecorded) {
  SystemProcessRunner runner;
  RunContext ctx;
  ctx.regionKnown = true;
  testing::ScratchDir dir;
  UpdatePlatform platform{runner};
  platform.exePath = dir.file("pg_vela");
  platform.mirrors = {{"br", testing::closedPortURL() + "/pg_vela/latest"}};
  int recorded = 0;
  UpdateSettings settings;
  settings.autoUpdate = [] { return true; };
  settings.lastCheck = [] { return Clock::time_point{}; };
  settings.recordCheck = [&](Clock::time_point) { ++recorded; };
  Updater updater(std::move(platform), std::move(settings), ctx);
  updater.checkVersionAndUpdate();
  EXPECT_EQ(recorded, 0);
}

}  // namespace
}  // namespace vela
