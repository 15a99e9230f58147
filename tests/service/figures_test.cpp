// The figures the panel charts, taken from a payload's lines, and the page text helpers.
#include "service/core/figures.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/panel/html.h"

namespace vela::central {
namespace {

TEST(PayloadFigures, SumsLinesOfAMetricAndSkipsFailuresAndText) {
  auto content = parsePayload(
      "#AALL150525101500316131abcdef123456SN\n"
      "CPU_USAGE|12.5|0.001\n"
      "LOAD_AVERAGE|ERROR|0.002\n"
      "CONNECTION_COUNT|app|5|2|3|0\n"
      "CONNECTION_COUNT||2|x|2|0\n"
      "0.003\n"
      "CACHE_HIT|n/a|0.004\n"
      "CONNECTION_POOL_STATS|app|5|1e3|-2|1|2|3|4\n"
      "0.005\n"
      "#F03M150525101500316131abcdef123456SN|005|004|001|0.1234|002|0.005|0.000|0%\n");
  ASSERT_TRUE(content);
  const auto figures = payloadFigures(*content);
  ASSERT_EQ(figures.size(), std::size(kFigures));
  EXPECT_EQ(figures[0], 12.5);
  // A failed metric's duration is no load value.
  EXPECT_EQ(figures[1], std::nullopt);
  EXPECT_EQ(figures[2], std::nullopt);
  EXPECT_EQ(figures[6], 7.0);  // 5 + 2 backends over both lines
  EXPECT_EQ(figures[7], 2.0);  // "x" counts for nothing
  EXPECT_EQ(figures[8], std::nullopt);
  EXPECT_EQ(figures[10], 1000.0);
  EXPECT_EQ(figures[11], -2.0);
  EXPECT_EQ(figures[4], std::nullopt);  // no MEMORY_USAGE line
}

// Two finite lines whose sum is not finite give no figure, and a chart leaves out what it cannot
// place on an axis instead of writing "nan" or "inf" into the SVG.
TEST(PayloadFigures, NonFiniteFiguresReachNoChart) {
  auto content = parsePayload(
      "#H\n"
      "CONNECTION_COUNT|a|1e308|1|0|0\n"
      "CONNECTION_COUNT|b|1e308|1|0|0\n"
      "0.003\n");
  ASSERT_TRUE(content);
  const auto figures = payloadFigures(*content);
  EXPECT_EQ(figures[6], std::nullopt);
  EXPECT_EQ(figures[7], 2.0);

  const html::Chart chart{"c", "C", "x",
                          {{"a", {{1000, 1e308}, {1060, -1e308}, {1120, 5}, {1180, INFINITY}, {NAN, 3}}},
                           {"b", {{1000, 7}, {1060, 9}}}}};
  const std::string svg = html::lineChart(chart);
  EXPECT_NE(svg.find("data-points=\"3\""), std::string::npos) << svg;
  for (const char* bad : {"nan", "inf", "NaN"}) EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
}

TEST(DecimalNumber, AcceptsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"12.5", 12.5}, {" -3 ", -3}, {"+4", 4}, {"1e3", 1000}, {"0", 0},
               {"", std::nullopt}, {"12%", std::nullopt}, {"nan", std::nullopt},
               {"inf", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt},
               {"1.2.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(decimalNumber(c.text), c.value) << c.text;
}

TEST(Html, EscapesAndShortensWithoutSplittingCharacters) {
  EXPECT_EQ(html::escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(html::shorten("ação", 2), "aç…");
  EXPECT_EQ(html::shorten("ação", 4), "ação");
  EXPECT_EQ(html::shorten("日本語", 1), "日…");
}

TEST(Html, TicksAreRoundAndCoverTheRange) {
  EXPECT_EQ(html::niceTicks(0, 7, 5), (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_EQ(html::niceTicks(0, 100, 5), (std::vector<double>{0, 50, 100}));
  EXPECT_EQ(html::niceTicks(-3, 12, 5), (std::vector<double>{-5, 0, 5, 10, 15}));
  const auto small = html::niceTicks(0, 0.3, 4);
  EXPECT_EQ(small.front(), 0);
  EXPECT_GE(small.back(), 0.3);
  EXPECT_EQ(html::formatNumber(small[1]), "0.1");
  // A flat series still gets an axis with room around its value.
  const auto flat = html::niceTicks(5, 5, 5);
  EXPECT_LT(flat.front(), 5);
  EXPECT_GT(flat.back(), 5);
}

}  // namespace
}  // namespace vela::central
