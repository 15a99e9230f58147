// What the web panel shows, as data: a pure function from what storage returned (a server's
// facts, its figure history, its newest payload of each band, its orders) and the time to the
// model of a server's page, which pages.h renders as HTML.
//
// The model groups the latest values by metric family, one entry per collector output as the
// payload parser grouped the lines, the newest band first so that a tag two bands carry shows its
// newest value. Charts are the figures over time, counters as their rate, averaged down to a
// bounded number of points; figures that cannot be charted (not finite, or too large for an
// axis) are left out. The page is bounded whatever a server sent: the number of outputs shown is
// capped and the model says how many it left out. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/panel_data.h"
#include "service/panel/html.h"

namespace vela::central {

// One collector's output in a payload, as the panel shows it.
struct MetricView {
  std::string tag, band;
  bool failed = false;
  std::optional<std::string> duration;          // seconds as written by the agent
  std::vector<std::vector<std::string>> lines;  // fields of each line, without the duration
};

// The outputs of a payload in payload order. Lines stored before outputs were recorded count as
// one output each, their last field the duration.
std::vector<MetricView> metricViews(const BandPayload& payload);

// The family a tag is shown under; "Other" for tags the table does not list.
const char* familyOf(std::string_view tag);

// At most `maxPoints` points: consecutive points are averaged in equal runs.
std::vector<html::Point> downsample(const std::vector<html::Point>& points, size_t maxPoints);

// The agent version in a collector identifier ("AALL" + 12 date digits + version digits + 12 hex
// digits + "SN"); empty when the identifier has another form.
std::string agentVersion(const std::string& header);

// The bands whose last delivery is older than two of their cycles.
std::vector<std::string> staleBands(const std::vector<BandLastSeen>& bands, int64_t now);

struct FamilyView {
  std::string name;
  std::vector<MetricView> metrics;
};

struct ViewLimits {
  size_t chartPoints = 360;
  size_t maxOutputs = 600;  // collector outputs in the latest values
};

struct ServerPageModel {
  ServerFacts facts;
  std::string agentVersion;           // empty: unknown
  std::vector<BandLastSeen> bands;    // newest delivery first
  std::vector<std::string> staleBands;
  std::vector<html::Chart> charts;
  size_t chartedPayloads = 0;         // fewer than facts.payloadCount: the charts were cut
  std::vector<FamilyView> families;   // in the family table's order, "Other" last
  size_t outputsShown = 0, outputsNotShown = 0;
  bool anyPayload = false;
  std::vector<OrderRecord> orders;
};

ServerPageModel serverPageModel(ServerFacts facts, const std::vector<FigurePoint>& history,
                                const std::vector<BandPayload>& latest, std::vector<OrderRecord> orders,
                                int64_t now, const ViewLimits& limits = {});

}  // namespace vela::central
