/*
 * Turns numbers, times and text into strings for the page and draws charts as SVG markup. The
 * chart function is where the helpers meet: it drops points that cannot be plotted, takes the
 * value axis from the tick calculation, maps times and values onto a fixed drawing area and labels
 * the ticks with the formatting functions. Minimum and maximum are taken only after the unusable
 * points are gone, since a single infinity would spoil both axes. Text given by the caller is
 * escaped as it joins the markup.
 */
#include "service/panel/html.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/text.h"

namespace vela::central::html {

namespace {

// Units of the SVG viewBox. The plot area lies between kLeft and kRight and between kTop and
// kBottom; the margins around it hold the tick labels, the unit, the title and the legend. SVG's y
// grows downwards, so kBottom is the larger number. The svg element repeats 720 and 250 as literal
// text, which must change together with these.
constexpr double kWidth = 720, kHeight = 250;
constexpr double kLeft = 70, kRight = 705, kTop = 28, kBottom = 205;
// Picked by series index modulo the array's length, so a fifth series gets the first colour again.
constexpr const char* kColours[] = {"#2563eb", "#dc2626", "#16a34a", "#9333ea"};

std::string coordinate(double v) { return vela::sprintf("%.1f", v); }

// The span, in seconds, decides how much of the time is shown. A chart over 500 seconds has ticks
// 125 seconds apart, which need seconds to be told apart; from one day on the date is added, since
// hours alone would repeat.
std::string timeTick(double t, double span) {
  const time_t seconds = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, span < 600 ? "%H:%M:%S" : span < 86400 ? "%H:%M" : "%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

// Working byte by byte is right for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and match none of the five cases. Apply it exactly once, because a second pass turns
// "&lt;" into "&amp;lt;".
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string shorten(std::string_view text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached only at the first byte of a character beyond the limit, so the cut falls between
    // characters and a text of exactly maxChars comes back whole. The ellipsis is added on top of
    // the limit: "abcdef" with 3 gives "abc…".
    if (chars == maxChars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string formatNumber(double value) {
  if (!std::isfinite(value)) return "-";
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  // The lower bound matches the point where %g itself turns to an exponent: 0.0001234 still prints
  // in plain digits, while 0.00001 is printed here as "1e-05".
  if (magnitude >= 1e15 || magnitude < 1e-4) return vela::sprintf("%.3g", value);
  std::string out = vela::sprintf(magnitude >= 1000 ? "%.1f" : "%.4g", value);
  // Zeros are stripped only behind a decimal point. 2000 is printed as "2000.0" and becomes
  // "2000"; without the test for a point, 500 would shrink to "5".
  if (out.find('.') != std::string::npos && out.find('e') == std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

// gmtime_r fills the caller's own tm, where gmtime would share one static buffer between threads.
std::string formatTime(int64_t unixSeconds) {
  const time_t seconds = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Division rounds down, so 119 seconds read "1 min ago". Hours run on to two days: 172799 seconds
// give "47 h ago" and 172800 give "2 d ago". A negative age, from a time ahead of the clock, reads
// "just now".
std::string formatAge(int64_t seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 86400 * 2) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " d ago";
}

// For 0 to 87 with a count of 5 the rough step is 87 / 4 = 21.75 and the power is 10. Steps 10 and
// 20 are too small, 50 is taken, and the ticks are 0, 50 and 100.
std::vector<double> niceTicks(double low, double high, int count) {
  if (!std::isfinite(low) || !std::isfinite(high)) return {0, 1};
  if (high < low) std::swap(low, high);
  if (high == low) {
    // A flat range needs some height, or the step would be zero: 40 becomes 20 to 60, and 0
    // becomes -1 to 1.
    const double pad = low == 0 ? 1 : std::fabs(low) * 0.5;
    low -= pad;
    high += pad;
  }
  // Fewer than two ticks would make the divisor below zero or negative.
  count = std::max(count, 2);
  const double rough = (high - low) / (count - 1);
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= rough) break;
  }
  // floor rounds towards minus infinity, so negative ranges are covered too: a low of -3 with step
  // 5 starts at -5.
  const double first = std::floor(low / step) * step;
  std::vector<double> ticks;
  for (double t = first; ; t += step) {
    // Snap away the drift of repeated addition so labels read 0.3, not 0.30000000000000004.
    const double snapped = std::round(t / step) * step;
    ticks.push_back(snapped);
    // The small tolerance ends the loop at a tick that rounding left a hair below high; without it
    // one more tick would be added above the range.
    if (snapped >= high - step * 1e-9) break;
  }
  return ticks;
}

// Two values at opposite ends of this bound differ by 2e300, still well below the largest double
// of about 1.8e308.
bool chartable(double value) { return std::isfinite(value) && std::fabs(value) <= 1e300; }

std::string lineChart(const Chart& input) {
  // The filter below removes points, so it works on a copy and leaves the caller's chart as it
  // was.
  Chart chart = input;
  for (auto& s : chart.series) {
    std::erase_if(s.points, [](const Point& p) { return !chartable(p.t) || !chartable(p.v); });
  }
  double tMin = INFINITY, tMax = -INFINITY, vMin = INFINITY, vMax = -INFINITY;
  size_t points = 0;
  for (const auto& s : chart.series) {
    for (const auto& p : s.points) {
      tMin = std::min(tMin, p.t);
      tMax = std::max(tMax, p.t);
      vMin = std::min(vMin, p.v);
      vMax = std::max(vMax, p.v);
      ++points;
    }
  }
  const std::string id = escape(chart.id);
  std::string svg = "<svg class=\"chart\" id=\"chart-" + id + "\" data-chart=\"" + id +
                    "\" data-points=\"" + std::to_string(points) + "\" viewBox=\"0 0 " +
                    coordinate(kWidth) + " " + coordinate(kHeight) +
                    "\" width=\"720\" height=\"250\" role=\"img\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<title>" + escape(chart.title) + "</title>";
  svg += "<text class=\"chart-title\" x=\"" + coordinate(kLeft) + "\" y=\"16\">" + escape(chart.title) +
         "</text>";
  if (points == 0) {
    svg += "<text class=\"no-data\" x=\"" + coordinate((kLeft + kRight) / 2) + "\" y=\"" +
           coordinate((kTop + kBottom) / 2) + "\" text-anchor=\"middle\">No data yet</text></svg>";
    return svg;
  }

  // Values of most metrics here are non-negative; anchoring the axis at zero keeps a flat line
  // at 40% from looking like a swing.
  // An all-zero series (no replication lag) gets the axis 0 to 1, not -1 to 1.
  const std::vector<double> ticks = niceTicks(std::min(0.0, vMin), vMax == 0 && vMin == 0 ? 1 : vMax, 5);
  // niceTicks widens an empty range, so axisHigh lies above axisLow and y has a divisor other than
  // zero. On an axis from 0 to 100 the value 50 lands at 205 - 0.5 * 177 = 116.5. When all points
  // share one time, x puts them in the middle.
  const double axisLow = ticks.front(), axisHigh = ticks.back();
  const double tSpan = tMax - tMin;
  auto x = [&](double t) { return tSpan <= 0 ? (kLeft + kRight) / 2 : kLeft + (t - tMin) / tSpan * (kRight - kLeft); };
  auto y = [&](double v) { return kBottom - (v - axisLow) / (axisHigh - axisLow) * (kBottom - kTop); };

  svg += "<g class=\"axis value-axis\">";
  for (double tick : ticks) {
    const std::string ty = coordinate(y(tick));
    svg += "<line x1=\"" + coordinate(kLeft) + "\" x2=\"" + coordinate(kRight) + "\" y1=\"" + ty +
           "\" y2=\"" + ty + "\" stroke=\"#e5e7eb\"/>";
    svg += "<text x=\"" + coordinate(kLeft - 6) + "\" y=\"" + coordinate(y(tick) + 4) +
           "\" text-anchor=\"end\">" + escape(formatNumber(tick)) + "</text>";
  }
  svg += "<text class=\"unit\" transform=\"translate(14 " + coordinate((kTop + kBottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escape(chart.unit) + "</text></g>";

  svg += "<g class=\"axis time-axis\"><line x1=\"" + coordinate(kLeft) + "\" x2=\"" +
         coordinate(kRight) + "\" y1=\"" + coordinate(kBottom) + "\" y2=\"" + coordinate(kBottom) +
         "\" stroke=\"#6b7280\"/>";
  const int timeTicks = tSpan <= 0 ? 1 : 5;
  for (int i = 0; i < timeTicks; ++i) {
    const double t = timeTicks == 1 ? tMin : tMin + tSpan * i / (timeTicks - 1);
    const std::string tx = coordinate(x(t));
    // The outer labels are anchored inwards so that they do not run past the ends of the axis.
    const char* anchor = timeTicks == 1 ? "middle" : i == 0 ? "start" : i == timeTicks - 1 ? "end" : "middle";
    svg += "<line x1=\"" + tx + "\" x2=\"" + tx + "\" y1=\"" + coordinate(kBottom) + "\" y2=\"" +
           coordinate(kBottom + 5) + "\" stroke=\"#6b7280\"/>";
    svg += "<text x=\"" + tx + "\" y=\"" + coordinate(kBottom + 18) + "\" text-anchor=\"" + anchor +
           "\">" + escape(timeTick(t, tSpan)) + "</text>";
  }
  svg += "<text x=\"" + coordinate((kLeft + kRight) / 2) + "\" y=\"" + coordinate(kHeight - 6) +
         "\" text-anchor=\"middle\">time (UTC)</text></g>";

  // The legend is laid out from the right edge leftwards, hence the backward loop. Colours follow
  // the index, not the drawing order. SVG paints later elements over earlier ones, so the first
  // series ends up on top.
  double legendX = kRight;
  for (size_t i = chart.series.size(); i-- > 0;) {
    const auto& s = chart.series[i];
    const char* colour = kColours[i % std::size(kColours)];
    svg += "<g class=\"series\" data-series=\"" + escape(s.label) + "\">";
    // A polyline with a single point draws nothing, so a lone point needs a circle. A series
    // without points still gets its legend entry.
    if (s.points.size() == 1) {
      svg += "<circle cx=\"" + coordinate(x(s.points[0].t)) + "\" cy=\"" + coordinate(y(s.points[0].v)) +
             "\" r=\"3\" fill=\"" + colour + "\"/>";
    } else if (!s.points.empty()) {
      svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"1.5\" points=\"";
      for (const auto& p : s.points) svg += coordinate(x(p.t)) + "," + coordinate(y(p.v)) + " ";
      // The last character is the space after the final point; it is overwritten with the quote
      // that closes the attribute.
      svg.back() = '"';
      svg += "/>";
    }
    // Legend, right-aligned on the title line, last series rightmost.
    const double labelWidth = 7.0 * static_cast<double>(codePoints(s.label)) + 18;
    // The width is an estimate of 7 units per character plus 18 for the square and the gaps, so a
    // label of five characters takes 53. Counting code points, not bytes, keeps accented labels
    // from taking too much room.
    legendX -= labelWidth;
    svg += "<rect x=\"" + coordinate(legendX) + "\" y=\"8\" width=\"10\" height=\"10\" fill=\"" +
           colour + "\"/><text x=\"" + coordinate(legendX + 13) + "\" y=\"17\">" + escape(s.label) +
           "</text></g>";
  }
  svg += "</svg>";
  return svg;
}

}  // namespace vela::central::html
