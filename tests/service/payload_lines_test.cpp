#include "service/core/payload_lines.h"

#include <gtest/gtest.h>

namespace vela::central {
namespace {

TEST(ParsePayload, RecordsEveryMetricLineWithItsFields) {
  const std::string text =
      "#AALL150525101500316131abcdef123456SN\n"
      "CPU_USAGE|12.5|0.001\n"
      "DATABASE_SIZE|postgres|7 MB|123\n"
      "DATABASE_SIZE|app|9 MB|456\n"
      "0.012\n"
      "LOAD_AVERAGE|ERROR|0.002\n"
      "EMPTY_FIELD|\n"
      "0.000\n"
      "#F03M150525101500316131abcdef123456SN|004|003|001|0.1234|002|0.005|0.000|0%\n";
  auto parsed = parsePayload(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, "AALL150525101500316131abcdef123456SN");
  EXPECT_EQ(parsed->footer, "F03M150525101500316131abcdef123456SN|004|003|001|0.1234|002|0.005|0.000|0%");
  ASSERT_EQ(parsed->lines.size(), 5u);
  const std::vector<std::vector<std::string>> fields = {
      {"12.5", "0.001"}, {"postgres", "7 MB", "123"}, {"app", "9 MB", "456"}, {"ERROR", "0.002"}, {""}};
  const std::vector<std::string> metrics = {"CPU_USAGE", "DATABASE_SIZE", "DATABASE_SIZE",
                                            "LOAD_AVERAGE", "EMPTY_FIELD"};
  const std::vector<int> numbers = {2, 3, 4, 6, 7};
  for (size_t i = 0; i < parsed->lines.size(); ++i) {
    EXPECT_EQ(parsed->lines[i].metric, metrics[i]);
    EXPECT_EQ(parsed->lines[i].fields, fields[i]);
    EXPECT_EQ(parsed->lines[i].lineNumber, numbers[i]);
  }
}

TEST(ParsePayload, RejectsTextWithoutHeader) {
  for (const char* text : {"", "CPU_USAGE|1|0.001\n", "\n#AALL\n"}) {
    auto parsed = parsePayload(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().status, 400);
  }
}

TEST(RepairUtf8, ReplacesWhatPostgresCannotStore) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ação ✓ 😀", "ação ✓ 😀"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vela::central
