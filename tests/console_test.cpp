/*
 * Fixes the console text byte for byte, then checks the message lookup and the boolean environment
 * reader. The layout functions return strings, so nothing has to be captured. Several cases turn
 * on the difference between bytes and code points: cuts are made by bytes, while padding may count
 * characters, and the accented and emoji labels show where the two part.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/console.h"
#include "base/text.h"

namespace vela {
namespace {

TEST(ConsoleLayout, InfoLineCutsLabelsByBytesAndPadsByCodePoints) {
  // 18 bytes: cut after byte 12 (emoji, space, "Total m"), width 15 + 2 for the emoji.
  std::string line = formatInfoLine("📊 Total metrics", "131");
  EXPECT_EQ(line, "📊 Total m...      131");
  // Dropping the last four bytes removes " 131". What remains is 12 code points of label and dots
  // plus 5 spaces.
  EXPECT_EQ(codePoints(line.substr(0, line.size() - 4)), 17u);
  // 12 bytes stay whole and pad to the same 17 characters.
  EXPECT_EQ(formatInfoLine("📊 Metrics", "x"), "📊 Metrics" + std::string(8, ' ') + " x");
  // Plain ASCII labels pad to 15.
  EXPECT_EQ(formatInfoLine("Mode", "y"), "Mode" + std::string(11, ' ') + " y");
}

TEST(ConsoleLayout, ProgressLineIsCutAt47BytesAndAligned) {
  // The text column is 50 wide: 9 characters and 41 spaces here, 47 bytes and three dots when cut.
  EXPECT_EQ(formatPrereqLine("Host: db1", true, 0),
            "Host: db1" + std::string(41, ' ') + " ✅ OK  (0.000s)");
  std::string longText(60, 'x');
  EXPECT_EQ(formatPrereqLine(longText, false, 1.25),
            std::string(47, 'x') + "... ❌ ERRO  (1.250s)");
  // A cut inside a multi-byte character leaves the broken bytes; width still counts 50.
  std::string accented = std::string(46, 'a') + "ção";
  std::string line = formatPrereqLine(accented + std::string(10, 'b'), true, 0);
  // Byte 47 is the first half of "ç", so the cut splits it. The half must stay, directly followed
  // by the dots.
  EXPECT_EQ(line.substr(0, 47), accented.substr(0, 47));
  EXPECT_EQ(line.substr(47, 3), "...");
}

TEST(ConsoleLayout, Separators) {
  EXPECT_EQ(formatSeparator(""), std::string(100, '='));
  // The line totals 100: 10 for the title, one space and 89 signs.
  EXPECT_EQ(formatSeparator("API Check:"), "API Check: " + std::string(89, '='));
  std::string title = "PARECER (-freq all) — distribua por banda conforme o custo";
  // The dash takes three bytes, so the title counts as 60 although it has 58 characters. The 39
  // signs follow from the byte count, and the line shows 98 characters.
  ASSERT_EQ(title.size(), 60u);
  EXPECT_EQ(formatSeparator(title), title + " " + std::string(39, '='));
}

TEST(ConsoleLayout, CollectionLines) {
  // The name and its dots fill 40 bytes: 12 + 28 here. Numbers are padded to three digits but grow
  // when they need a fourth, as in the next case.
  EXPECT_EQ(formatCollectionLine(7, 131, "cpu_usage", true, 0.0123),
            "[007/131] cpu_usage..." + std::string(28, ' ') + " ✅ OK    (0.012s)");
  EXPECT_EQ(formatCollectionLine(1000, 1200, "x", false, 12.5),
            "[1000/1200] x..." + std::string(36, ' ') + " ❌ ERRO (12.500s)");
  EXPECT_EQ(formatCollectionLineND(3, 9, "pg_locks", 0),
            "[003/009] pg_locks..." + std::string(29, ' ') + " ⚫ N/D   (0.000s)");
  // A 38-byte name plus "..." exceeds 40 bytes: 37 bytes of it and "...".
  std::string name(38, 'n');
  // The prefix "[001/001] " is 10 bytes long, so this slice is exactly the name column.
  EXPECT_EQ(formatCollectionLine(1, 1, name, true, 0).substr(10, 40), std::string(37, 'n') + "...");
}

TEST(ConsoleLayout, FormatBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
      {1024, "1.00 KB"},    {1536, "1.50 KB"},       {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"}, {5LL << 30, "5.00 GB"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

// Regional Portuguese tags all reach the Portuguese text; an unsupported or empty language gets
// English. An unknown key comes back as itself.
TEST(MessageCatalogue, LookupFallsBackToEnglish) {
  const std::pair<const char*, const char*> cases[] = {
      {"pt-BR", "Envio:"}, {"pt", "Envio:"},   {"pt-PT", "Envio:"}, {"en-AU", "Send:"},
      {"en-CA", "Send:"},  {"en", "Send:"},    {"es", "Send:"},     {"", "Send:"},
  };
  for (auto [lang, want] : cases) EXPECT_EQ(i18n("send_header", lang), want) << lang;
  EXPECT_EQ(i18n("no_such_key", "pt-BR"), "no_such_key");
  EXPECT_EQ(i18n("auth_unavailable_msg", "en-AU"),
            "No API in the region reports auth:ok — auth-render is\nunreachable through the "
            "chain (api → VPC → auth-render).");
}

TEST(Environment, GetEnvBool) {
  // Each row holds the value, the default and the expected result. The default applies when the
  // variable is unset or empty; otherwise "1" and "true" in any of these cases give true. "yes",
  // "0" and the untrimmed " true" give false even against a default of true.
  const std::tuple<const char*, bool, bool> cases[] = {
      {nullptr, true, true}, {"", true, true},    {"TRUE", false, true}, {"True", false, true},
      {"1", false, true},    {"yes", true, false}, {"0", true, false},   {" true", true, false},
  };
  for (auto [value, def, want] : cases) {
    // A null row means unset, which setenv cannot express. Clearing the variable also removes what
    // an earlier row left.
    if (value) {
      ::setenv("VELA_TEST_BOOL", value, 1);
    } else {
      ::unsetenv("VELA_TEST_BOOL");
    }
    EXPECT_EQ(getEnvBool("VELA_TEST_BOOL", def), want) << (value ? value : "(unset)");
  }
  ::unsetenv("VELA_TEST_BOOL");
}

}  // namespace
}  // namespace vela
