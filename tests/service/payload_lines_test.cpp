/*
 * Feeds literal agent payloads to parsePayload and checks the header, footer, split fields and
 * grouping of lines into collector outputs, then the refusals; repairUtf8 is checked on its own.
 * Parsed lines are compared by position after a fatal size check, so the expected arrays must stay
 * in payload order. Refusals are compared by status: 413 for text over the limits, 400 for text
 * that does not open with a header.
 */
#include "service/core/payload_lines.h"

#include <gtest/gtest.h>

#include <optional>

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
  // The leading # is dropped from header and footer, and the footer's pipes stay unsplit.
  EXPECT_EQ(parsed->header, "AALL150525101500316131abcdef123456SN");
  EXPECT_EQ(parsed->footer, "F03M150525101500316131abcdef123456SN|004|003|001|0.1234|002|0.005|0.000|0%");
  ASSERT_EQ(parsed->lines.size(), 5u);
  // A duration at the end of a metric line stays among its fields, and "EMPTY_FIELD|" yields one
  // empty field rather than none.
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

// The collector outputs as the agent writes them: a line ending in its duration, or lines of
// one tag followed by a duration line; an empty multi-line output is a duration line alone.
TEST(ParsePayload, GroupsLinesIntoCollectorOutputsWithTheirDurations) {
  const std::string text =
      "#AALL150525101500316131abcdef123456SN\n"
      "CPU_USAGE|12.5|0.001\n"                 // alone, duration last
      "DISK_SPACE|/dev/sda1|50G|20G|30G\n"      // one line, then its duration line
      "0.017\n"
      "DATABASE_SIZE|postgres|7 MB|123\n"       // two lines, then the duration line
      "DATABASE_SIZE|app|9 MB|456\n"
      "0.012\n"
      "0.003\n"                                 // an output without lines
      "LOAD_AVERAGE|ERROR|0.002\n"
      "UPTIME|1d_2h_3m|0.004\n"                 // two single lines of different tags
      "#F03M150525101500316131abcdef123456SN|005|004|001|0.1234|002|0.005|0.000|0%\n";
  auto parsed = parsePayload(text);
  ASSERT_TRUE(parsed);
  // Only a separate duration line fills duration; a line that ends in its own leaves it empty. The
  // lone 0.003 takes no output number, so LOAD_AVERAGE follows DATABASE_SIZE's 2 with 3.
  struct Expected {
    const char* metric;
    int output;
    std::optional<std::string> duration;
  } expected[] = {
      {"CPU_USAGE", 0, std::nullopt},    {"DISK_SPACE", 1, "0.017"},      {"DATABASE_SIZE", 2, "0.012"},
      {"DATABASE_SIZE", 2, "0.012"},     {"LOAD_AVERAGE", 3, std::nullopt}, {"UPTIME", 4, std::nullopt},
  };
  ASSERT_EQ(parsed->lines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(parsed->lines[i].metric, expected[i].metric) << i;
    EXPECT_EQ(parsed->lines[i].output, expected[i].output) << i;
    EXPECT_EQ(parsed->lines[i].duration, expected[i].duration) << i;
  }
}

TEST(ParsePayload, RefusesTooManyLinesOrALineTooLong) {
  // At most 5 lines of 40 bytes, newline not counted: "A|" plus 38 x is exactly 40. Header, footer
  // and empty lines count too, so #H followed by five empty lines makes six.
  const PayloadLimits limits{5, 40};
  struct Case {
    const char* name;
    std::string text;
    int status;  // 0: accepted
  } cases[] = {
      {"five lines", "#H\nA|1|0.1\nB|2|0.1\nC|3|0.1\n#F\n", 0},
      {"six lines", "#H\nA|1|0.1\nB|2|0.1\nC|3|0.1\nD|4|0.1\n#F\n", 413},
      {"empty lines count", "#H\n\n\n\n\n\n", 413},
      {"a line of 40 bytes", "#H\nA|" + std::string(38, 'x') + "\n", 0},
      {"a line of 41 bytes", "#H\nA|" + std::string(39, 'x') + "\n", 413},
  };
  for (const auto& c : cases) {
    auto parsed = parsePayload(c.text, limits);
    EXPECT_EQ(parsed ? 0 : parsed.error().status, c.status) << c.name;
  }
}

TEST(ParsePayload, RejectsTextWithoutHeader) {
  // The header must be the very first line: one empty line ahead of it is enough for a refusal.
  for (const char* text : {"", "CPU_USAGE|1|0.001\n", "\n#AALL\n"}) {
    auto parsed = parsePayload(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().status, 400);
  }
}

// Each bad byte becomes its own U+FFFD, so the three-byte surrogate gives three of them. The
// explicit length 3 keeps the NUL inside the input, and the split literal keeps "b" from being
// read as part of the \xBD escape.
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
