// Runs the built agent in a scratch directory, where it keeps its files beside itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/text.h"
#include "collect/schedule.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::BinaryRun;
using testing::ScratchDir;
using testing::runAgentIn;

const std::string kRule = std::string(100, '=');

TEST(AgentBinary, LocalRunPrintsThePayloadAfterTheSeparator) {
  ScratchDir dir;
  BinaryRun run = runAgentIn(dir, {"-local-only", "-freq", "01m"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(startsWith(run.out, "\nStarting " + std::string(90, '=') + "\n"));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "escape sequence in piped output";
  EXPECT_NE(run.out.find("Service Check: "), std::string::npos);
  EXPECT_NE(run.out.find("[001/001] _random_pad_30k..."), std::string::npos);
  EXPECT_NE(run.out.find("📊 Total m...      1\n"), std::string::npos);

  size_t rule = run.out.rfind("\n" + kRule + "\n");
  ASSERT_NE(rule, std::string::npos);
  auto payload = split(run.out.substr(rule + kRule.size() + 2), '\n');
  ASSERT_EQ(payload.size(), 4u);  // header, metric, footer, and the empty rest after the last \n
  EXPECT_TRUE(startsWith(payload[0], "#AALL"));
  EXPECT_TRUE(startsWith(payload[1], "_RANDOM_PAD_30K|"));
  EXPECT_EQ(payload[1].size(), 16u + 30000 + 1 + 5);
  EXPECT_TRUE(startsWith(payload[2], "#F01M"));
  EXPECT_NE(payload[2].find("SN|001|001|000|"), std::string::npos);
  EXPECT_EQ(payload[3], "");

  // The schedule file it created beside itself is the template, byte for byte, mode 0644.
  EXPECT_EQ(dir.read("pg_vela.onconfig"), defaultScheduleText());
  struct stat st;
  ASSERT_EQ(::stat(dir.file("pg_vela.onconfig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AgentBinary, VersionAndInfoComeFirst) {
  ScratchDir dir;
  BinaryRun version = runAgentIn(dir, {"-freq", "03m", "extra", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pg_vela v3.16.131\n");
  EXPECT_EQ(version.err, "");

  // -info before -version wins; without a settings file it fails.
  BinaryRun info = runAgentIn(dir, {"-info", "-version"});
  EXPECT_EQ(info.status, 1);
  const std::string settings = dir.file("pg_vela.toml");
  EXPECT_EQ(info.out, "erro: sem " + settings + " (agente nao registrado?): open " + settings +
                          ": No such file or directory\n");

  // "-version=true" is a flag, not the early form: a normal run follows.
  BinaryRun asFlag = runAgentIn(dir, {"-version=true", "-local-only", "-freq", "05m"});
  EXPECT_EQ(asFlag.status, 0);
  EXPECT_NE(asFlag.out.find("Starting"), std::string::npos);
}

TEST(AgentBinary, HelpAndCommandLineErrors) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-info=1"}, 2, "flag provided but not defined: -info\n"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"-freq", "03m", "extra"}, 2, "Error: unknown argument(s): [extra]\n\n"},
      {{"-local-only", "foo", "bar"}, 2, "Error: unknown argument(s): [foo bar]\n\n"},
  };
  for (const auto& c : cases) {
    BinaryRun run = runAgentIn(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    // The banner comes before the help text, both on standard output.
    size_t banner = run.out.find("PG VELA v3.16.131");
    size_t usage = run.out.find("\nUsage: pg_vela [options]\n\nOptions:\n");
    ASSERT_NE(banner, std::string::npos) << c.args[0];
    ASSERT_NE(usage, std::string::npos) << c.args[0];
    EXPECT_LT(banner, usage);
    EXPECT_TRUE(endsWith(run.out, "      variables (PGHOST, PGPORT, etc.) or .pgpass file\n"));
    EXPECT_EQ(run.out.find("-audit"), std::string::npos);
  }
}

TEST(AgentBinary, EmptyBandEndsWithoutPayload) {
  ScratchDir dir;
  BinaryRun run = runAgentIn(dir, {"-local-only", "-freq", "05m"});
  EXPECT_EQ(run.status, 0);
  // Each warning once: the band is read once per run.
  auto times = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(times("Warning: No metrics defined for frequency: 05m\n"), 1u) << run.out;
  EXPECT_EQ(times("Warning: Section [05m] is empty in file: "), 1u) << run.out;
  EXPECT_EQ(times("Warning: No metrics to collect for this frequency\n"), 1u) << run.out;
  EXPECT_EQ(run.out.find("#AALL"), std::string::npos);
  EXPECT_EQ(run.out.find("Statistics:"), std::string::npos);
}

TEST(AgentBinary, ScheduleFileProblemsEndWithStatusOne) {
  ScratchDir dir;
  ::mkdir(dir.file("schedule-is-a-directory").c_str(), 0755);
  BinaryRun unreadable = runAgentIn(
      dir, {"-local-only", "-freq", "03m"}, {"CONFIG_FILE=" + dir.file("schedule-is-a-directory")});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find("[ERROR] Config: Failed to read metrics from config: failed to read "
                                "config file: "),
            std::string::npos);

  BinaryRun uncreatable = runAgentIn(dir, {"-local-only", "-freq", "03m"},
                                     {"CONFIG_FILE=" + dir.file("no/such/dir/pg_vela.onconfig")});
  EXPECT_EQ(uncreatable.status, 1);
  EXPECT_NE(uncreatable.out.find("[ERROR] Config: Failed to create default config: failed to "
                                 "create config file: "),
            std::string::npos);
}

TEST(AgentBinary, ScheduledRunWithoutEnrollmentFails) {
  ScratchDir dir;
  BinaryRun run = runAgentIn(dir, {"-freq", "01m"}, {"LOCAL_ONLY="});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("#AALL"), std::string::npos);
}

}  // namespace
}  // namespace vela
