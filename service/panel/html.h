// Building blocks of the web panel's pages: escaping of text for HTML, shortening of long
// values, number and time formatting, and line charts drawn as inline SVG (no script, no
// external assets), with axes, tick labels and units.
//
// Everything here is a pure function of its arguments; nothing fails. Every text that reaches
// the page from outside (payload values, host facts, e-mail addresses) must pass through
// `escape` — the chart escapes its own titles, labels and units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vela::central::html {

// Replaces & < > " ' with character references, so the text is safe in element content and in
// quoted attribute values.
std::string escape(std::string_view text);

// At most `maxChars` code points of UTF-8 text; a shortened text ends in "…".
std::string shorten(std::string_view text, size_t maxChars);

// Up to four significant decimals, no exponent for everyday magnitudes, "-" when not finite.
std::string formatNumber(double value);

// UTC, "YYYY-MM-DD HH:MM:SS".
std::string formatTime(int64_t unixSeconds);

// "3 min ago", "2 h ago", "5 d ago"; "just now" under a minute.
std::string formatAge(int64_t seconds);

// Between `count` - 2 and `count` + 2 evenly spaced "round" values (steps of 1, 2 or 5 times a
// power of ten) covering [low, high]; the first is <= low and the last >= high.
std::vector<double> niceTicks(double low, double high, int count);

struct Point {
  double t = 0;  // unix seconds
  double v = 0;
};

struct Series {
  std::string label;
  std::vector<Point> points;  // in time order
};

struct Chart {
  std::string id;     // used in the element's id and data attribute
  std::string title;
  std::string unit;   // printed on the value axis, e.g. "%", "MB", "s"
  std::vector<Series> series;
};

// Whether a value can be placed on a chart's axis: finite, and small enough that the span of
// the axis stays finite too.
bool chartable(double value);

// An <svg> element: a polyline per series over a time axis and a value axis with gridlines, or
// the text "No data yet" when no series has a chartable point. A lone point is drawn as a dot.
// Points whose time or value is not chartable are left out.
std::string lineChart(const Chart& chart);

}  // namespace vela::central::html
