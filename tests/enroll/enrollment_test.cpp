// The settings check at start and the `-info` report.
#include "enroll/enrollment.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "enroll/enroll_test_util.h"

namespace vela {
namespace {

using enroll_test::fixture;
using enroll_test::ScratchDir;
using enroll_test::testCatalogue;
using enroll_test::writeFile;

// A readable file is judged on its own content: the enrollment callback must stay uncalled even
// when the file is rejected. Later lines override earlier ones here.
TEST(SettingsCheck, LoadsKeysIdentityAndRegion) {
  const struct {
    const char* name;
    std::string content;
    // Chooses which of the two keys is returned; both are loaded into the context whatever the
    // slot.
    int slot;
    std::string want;  // key returned, or the error text
    bool ok;
    const char* main;
    const char* back;
    const char* serverID;
    // Matching is by prefix and case-sensitive: "eu-west" gives eu, while "EU" ends up as br.
    const char* region;
    // Tells apart cases that share region br: an unrecognised quoted value such as "EU" gives
    // pt-BR, while a file with no usable region line gives en.
    const char* language;
  } cases[] = {
      {"registered file", fixture("registered.toml"), 1, "ik_main_0123456789abcdef", true,
       "ik_main_0123456789abcdef", "ik_back_fedcba9876543210", "srvE0123456789", "eu", "en-CA"},
      {"backup slot", fixture("registered.toml"), 2, "ik_back_fedcba9876543210", true,
       "ik_main_0123456789abcdef", "ik_back_fedcba9876543210", "srvE0123456789", "eu", "en-CA"},
      {"empty main key passes and is returned",
       "ingestkey_main = \"\"\ningestkey_back = \"kb\"\nregion = \"au\"\n", 1, "", true, "", "kb",
       "", "au", "en-AU"},
      {"EU in capitals is not recognised", "ingestkey_main = \"k\"\nregion = \"EU\"\n", 1, "k",
       true, "k", "", "", "br", "pt-BR"},
      {"eu followed by more characters", "ingestkey_main = \"k\"\nregion = \"eu-west\"\n", 1, "k",
       true, "k", "", "", "eu", "en-CA"},
      {"region without quoted value is skipped", "ingestkey_main = \"k\"\nregion = ca\n", 1, "k",
       true, "k", "", "", "br", "en"},
      {"later line overrides, quotes inside kept",
       "  ingestkey_main = \"a\"\ningestkey_main = \"b\"c\" # x\nserver_id_ext=\"srvC1\"\n", 1,
       "b\"c", true, "b\"c", "", "srvC1", "br", "en"},
      {"both keys empty", "ingestkey_main = \"\"\ningestkey_back = \"\"\nregion = \"ca\"\n", 1,
       "ERROR: Config file has invalid or corrupted format", false, "", "", "", "ca", "en-CA"},
      {"no keys at all", "[server]\n", 1, "ERROR: Config file has invalid or corrupted format",
       false, "", "", "", "br", "en"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, c.content);
    RunContext ctx;
    // Set before the check, since the check reads the slot to pick the key it returns.
    ctx.activeKeySlot = c.slot;
    int enrolled = 0;
    auto key = checkSettingsAtStart(ctx, path, [&](RunContext&) -> Result<std::string> {
      ++enrolled;
      return "unexpected";
    });
    EXPECT_EQ(enrolled, 0) << c.name;
    // Fatal, because the next line reads either the value or the error on the strength of c.ok,
    // and reading the wrong one is not allowed.
    ASSERT_EQ(key.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *key : key.error().message(), c.want) << c.name;
    // The context is compared for rejected files as well: with both keys empty, the region and
    // language are still expected to be ca and en-CA.
    EXPECT_EQ(ctx.ingestKey, c.main) << c.name;
    EXPECT_EQ(ctx.ingestKeyBack, c.back) << c.name;
    EXPECT_EQ(ctx.serverID, c.serverID) << c.name;
    EXPECT_EQ(ctx.regionCode, c.region) << c.name;
    EXPECT_EQ(ctx.displayLanguage, c.language) << c.name;
  }
}

TEST(SettingsCheck, UnreadableFileRunsTheEnrollment) {
  ScratchDir dir;
  RunContext ctx;
  int enrolled = 0;
  // Stores the key in the context and returns it, as the check hands the callback's result
  // straight to its caller.
  auto enroll = [&](RunContext& c) -> Result<std::string> {
    ++enrolled;
    c.ingestKey = "new-key";
    return c.ingestKey;
  };
  // Nothing has been written to the scratch directory yet, so the file does not exist.
  auto missing = checkSettingsAtStart(ctx, dir.file("pg_vela.toml"), enroll);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "new-key");
  // A directory where the file should be cannot be read either.
  std::filesystem::create_directory(dir.file("pg_vela.toml"));
  EXPECT_TRUE(checkSettingsAtStart(ctx, dir.file("pg_vela.toml"), enroll));
  // One call for the missing file and one for the directory in its place.
  EXPECT_EQ(enrolled, 2);
}

// Keys of up to eight characters are hidden completely, since the first four and last four
// together would reveal them. From nine on, both ends show: "123456789" becomes "1234…6789".
TEST(AgentInfo, MaskKey) {
  // The accented key has nine characters in 17 bytes; it checks that the mask counts characters
  // and never cuts one in half.
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a", "…"},
      {"12345678", "…"},
      {"123456789", "1234…6789"},
      {"ik_main_0123456789abcdef", "ik_m…cdef"},
      {"ááááéééé9", "áááá…ééé9"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.key), c.want) << c.key;
}

// The second argument is the position of the info option. With -info at index 1, the flag at index
// 0 is ignored and the one appended at index 3 counts. One or two dashes are accepted.
TEST(AgentInfo, ShowKeysOnlyAfterInfo) {
  std::vector<std::string> args = {"--show-keys", "-info", "-v"};
  EXPECT_FALSE(showKeysRequested(args, 1));
  args.push_back("--show-keys");
  EXPECT_TRUE(showKeysRequested(args, 1));
  EXPECT_TRUE(showKeysRequested({"--info", "-show-keys"}, 0));
}

struct Report {
  int status;
  std::string console;
};

// Runs the report on a file with the given content, or on a missing file when content is nullopt,
// and returns the exit status with everything printed.
Report info(const std::optional<std::string>& content, bool showKeys) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  if (content) writeFile(path, *content);
  ::testing::internal::CaptureStdout();
  int status = runInfo(path, testCatalogue(), "br", showKeys);
  std::string console = ::testing::internal::GetCapturedStdout();
  // The error text contains the scratch path, which differs from run to run, so it is swapped for
  // a fixed marker.
  if (!content) console = replaceAll(console, path, "<path>");
  return {status, console};
}

TEST(AgentInfo, Report) {
  const std::string head =
      "hostname      : db-01\nserver_id     : srvE0123456789\nregion        : eu\n"
      "version       : 3.16.131\n";
  // The catalogue's panel address ends in a slash, yet only one slash may stand before vla.
  const std::string claim = "claim_url     : https://panel.eu.test/vla/server/srvE0123456789\n";
  // For a repeated key the report takes the first line, srvA1 over srvA2, the reverse of the
  // settings check. An unknown region such as zz is printed as it stands.
  const struct {
    const char* name;
    std::optional<std::string> content;
    bool showKeys;
    // Missing fields are printed empty and still end with 0; only the file that cannot be opened
    // gives 1.
    int status;
    std::string console;
  } cases[] = {
      {"keys masked", fixture("registered.toml"), false, 0,
       head + "ingestkey_main    : ik_m…cdef\ningestkey_back    : ik_b…3210\n" + claim},
      {"keys shown on request", fixture("registered.toml"), true, 0,
       head + "ingestkey_main    : ik_main_0123456789abcdef\n"
              "ingestkey_back    : ik_back_fedcba9876543210\n" + claim},
      {"no region line: br and its panel; first line wins",
       "server_id_ext = \"srvA1\"\nserver_id_ext = \"srvA2\"\ningestkey_main = \"short\"\n", false, 0,
       "hostname      : \nserver_id     : srvA1\nregion        : br\nversion       : 3.16.131\n"
       "ingestkey_main    : …\ningestkey_back    : \n"
       "claim_url     : https://panel.br.test/vla/server/srvA1\n"},
      {"no server id: claim address -", "region = \"zz\"\n", false, 0,
       "hostname      : \nserver_id     : \nregion        : zz\nversion       : 3.16.131\n"
       "ingestkey_main    : \ningestkey_back    : \nclaim_url     : -\n"},
      {"no file", std::nullopt, false, 1,
       "erro: sem <path> (agente nao registrado?): open <path>: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Report r = info(c.content, c.showKeys);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The whole output is compared, so labels, their padding and the order of lines are part of
    // the contract.
    EXPECT_EQ(r.console, c.console) << c.name;
  }
}

}  // namespace
}  // namespace vela
