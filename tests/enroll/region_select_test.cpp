// Region selection: presets, the menu driven by an input stream, the early resolution, the
// first-run choice and the announcement line.
#include "enroll/region_select.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "enroll/enroll_test_util.h"

namespace vela {
namespace {

using enroll_test::ScratchDir;
using enroll_test::testCatalogue;
using enroll_test::writeFile;

const std::string kMenu =
    "\n  First run — select your region:\n\n"
    "  1. (AU) Australia ← available\n"
    "  2. (BR) Brazil    ← available\n"
    "  3. (CA) Canada    ← early access\n"
    "  4. (EU) Europe    ← available\n"
    "\n"
    "  Region [1]: ";

struct Selected {
  std::string code;
  std::string console;
};

Selected select(std::string_view preset, const std::string& input) {
  std::istringstream in(input);
  ::testing::internal::CaptureStdout();
  std::string code = selectRegion(preset, testCatalogue(), in);
  return {code, ::testing::internal::GetCapturedStdout()};
}

TEST(SelectRegion, ValidPresetsAreSilent) {
  const struct {
    const char* preset;
    const char* want;
  } cases[] = {{" EU ", "eu"}, {"br", "br"}, {"CA", "ca"}, {"\tau\n", "au"}};
  for (const auto& c : cases) {
    // Input that would pick another region proves the menu never ran.
    Selected s = select(c.preset, "2\n");
    EXPECT_EQ(s.code, c.want) << c.preset;
    EXPECT_EQ(s.console, "") << c.preset;
  }
}

TEST(SelectRegion, MenuAnswers) {
  const std::string prompt = "  Region [1]: ";
  const struct {
    const char* name;
    const char* preset;
    std::string input;
    const char* want;
    std::string console;  // everything printed
  } cases[] = {
      {"empty input", "", "", "au", kMenu},
      {"empty line", "", "\n2\n", "au", kMenu},
      {"3 then empty", "", "3\n\n", "au",
       kMenu + "  [WARN] Canada (CA) not yet available — coming soon.\n" + prompt},
      {"invalid then 2", "", "xyz\n2\n", "br",
       kMenu + "  [WARN] Invalid selection: 'xyz'. Use 1-4.\n" + prompt},
      {"mixed case is invalid, answer trimmed", "", "  Au \n 4 \n", "eu",
       kMenu + "  [WARN] Invalid selection: 'Au'. Use 1-4.\n" + prompt},
      {"CA refused, EU accepted", "", "CA\nEU\n", "eu",
       kMenu + "  [WARN] Canada (CA) not yet available — coming soon.\n" + prompt},
      {"answer at end of input without line end", "", "br", "br", kMenu},
      {"invalid at end of input falls back to the default", "", "9", "au",
       kMenu + "  [WARN] Invalid selection: '9'. Use 1-4.\n" + prompt},
      {"preset that is no code warns as given", " Xy ", "1\n", "au",
       "[WARN] Region ' Xy ' not recognized. Valid: br, au, ca, eu\n" + kMenu},
      {"no-break spaces around the answer", "", "\u00a02\u00a0\n", "br", kMenu},
      {"a line of 4096 bytes is still an answer", "", std::string(4096, 'x') + "\n2\n", "br",
       kMenu + "  [WARN] Invalid selection: '" + std::string(4096, 'x') + "'. Use 1-4.\n" +
           prompt},
      {"a longer line ends the input: the default", "", std::string(4097, 'x') + "\n2\n", "au",
       kMenu},
  };
  for (const auto& c : cases) {
    Selected s = select(c.preset, c.input);
    EXPECT_EQ(s.code, c.want) << c.name;
    EXPECT_EQ(s.console, c.console) << c.name;
  }
}

TEST(SelectRegion, InputWithoutLineEndsEndsTheMenu) {
  EXPECT_TRUE(testing::finishesInTime(
      [] {
        std::ifstream zeros("/dev/zero", std::ios::binary);
        ::testing::internal::CaptureStdout();
        std::string code = selectRegion("", testCatalogue(), zeros);
        return ::testing::internal::GetCapturedStdout() == kMenu && code == "au";
      },
      10));
}

struct Files {
  std::optional<std::string> settings;
  std::optional<std::string> identity;
};

void writeFiles(const ScratchDir& dir, const Files& f) {
  if (f.settings) writeFile(dir.file("pg_vela.toml"), *f.settings);
  if (f.identity) writeFile(dir.file("pg_vela.id"), *f.identity);
}

TEST(ResolveRegionEarly, FlagThenSettingsThenIdentity) {
  const struct {
    const char* name;
    const char* flag;
    Files files;
    const char* want;
    bool known;
  } cases[] = {
      {"flag wins over files", " EU ", {"region = \"au\"\n", "region = \"ca\"\n"}, "eu", true},
      {"settings value taken unchanged", "", {"region            = \"zz\"\n", "region = \"ca\"\n"},
       "zz", true},
      {"identity file when settings has none", "", {"[server]\n", "server_id_ext = \"srvC1\"\nregion = \"ca\"\n"},
       "ca", true},
      {"identity file when there is no settings file", "", {std::nullopt, "server_id_ext = \"x\"\nregion = \"eu\"\n"},
       "eu", true},
      {"legacy identity file names no region", "", {std::nullopt, "srvC1\n"}, "br", false},
      {"nothing at all", "", {}, "br", false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writeFiles(dir, c.files);
    RunContext ctx;
    std::istringstream in("");
    EXPECT_EQ(resolveRegionEarly(ctx, c.flag, dir.file("pg_vela.toml"), testCatalogue(), in), c.want)
        << c.name;
    EXPECT_EQ(ctx.regionKnown, c.known) << c.name;
  }
}

TEST(FirstRunRegion, IdentityFileOrMenu) {
  const struct {
    const char* name;
    Files files;
    bool regionFlagGiven;
    bool settled;
    const char* want;
    const char* language;
    std::string console;
  } cases[] = {
      {"no files: menu, default au", {}, false, true, "au", "en-AU", kMenu},
      {"legacy identifier srvC: detected, no menu", {std::nullopt, "srvC0042 # old\n"}, false, true,
       "ca", "en-CA", "Region detected from server ID: ca\n"},
      {"recorded region wins over the prefix",
       {std::nullopt, "server_id_ext = \"srvB1\"\nregion        = \"eu\"\n"}, false, true, "eu",
       "en-CA", "Region detected from server ID: eu\n"},
      {"foreign prefix: menu", {std::nullopt, "srvX1\n"}, false, true, "au", "en-AU", kMenu},
      {"recorded region no code: detected, then menu",
       {std::nullopt, "server_id_ext = \"srvB1\"\nregion        = \"zz\"\n"}, false, true, "au",
       "en-AU",
       "Region detected from server ID: zz\n"
       "[WARN] Region 'zz' not recognized. Valid: br, au, ca, eu\n" + kMenu},
      {"settings file present: early region stands", {"region = \"eu\"\n", "srvC1\n"}, false,
       false, "br", "en", ""},
      {"-region given: early region stands", {}, true, false, "br", "en", ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    writeFiles(dir, c.files);
    RunContext ctx;
    std::istringstream in("");
    ::testing::internal::CaptureStdout();
    bool settled =
        settleFirstRunRegion(ctx, c.regionFlagGiven, dir.file("pg_vela.toml"), testCatalogue(), in);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(settled, c.settled) << c.name;
    EXPECT_EQ(ctx.regionCode, c.want) << c.name;
    EXPECT_EQ(ctx.displayLanguage, c.language) << c.name;
    EXPECT_EQ(console, c.console) << c.name;
  }
}

TEST(PrintRegion, NamesTheRegionInTheDisplayLanguage) {
  const struct {
    const char* code;
    const char* language;
    const char* want;
  } cases[] = {
      {"eu", "en-CA", "\nRegion: Europa (EU) — full instance (api + auth + pg + panel + download)\n"},
      {"xx", "en", "\nRegion: Brazil (BR) — full instance (api + auth + pg + panel + download)\n"},
      {"br", "pt-BR",
       "\nRegião: Brazil (BR) — instância completa (api + auth + pg + painel + download)\n"},
  };
  for (const auto& c : cases) {
    RunContext ctx;
    ctx.regionCode = c.code;
    ctx.displayLanguage = c.language;
    ::testing::internal::CaptureStdout();
    printRegion(ctx, testCatalogue());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want) << c.code;
  }
}

}  // namespace
}  // namespace vela
