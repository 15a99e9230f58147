/*
 * Renders the panel's HTML pages and its small fixed HTTP answers from data the caller has already
 * loaded; nothing is read from storage or changed here. Each full page is put together as a
 * content string and handed to one frame function, which adds the head, the style sheet and the
 * top bar. That function inserts the content unchanged, so values have to be escaped at the point
 * where they join the markup, and once only. The viewer decides what is offered: forms that change
 * something are drawn only for a logged-in operator and carry the viewer's form token.
 */
#include "service/panel/pages.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "service/core/orders.h"

namespace vela::central {

namespace {

using html::escape;

// Both limits affect only what is displayed. Lines are counted per metric and characters per
// field, so a line with several fields can be longer than 160 characters.
constexpr size_t kMaxLinesShown = 25;
constexpr size_t kMaxFieldChars = 160;

// Sent inside each full page, so no separate style sheet has to be served. The badge, box and
// chart classes named here are written as plain strings in the functions below and in the chart
// code, and a renamed class has to be changed in both places.
constexpr const char* kStyle = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;color:#111827;background:#f9fafb}
header{background:#1f2937;color:#f9fafb;padding:10px 24px;display:flex;gap:24px;align-items:center}
header a{color:#f9fafb;text-decoration:none;font-weight:600}
header form{margin-left:auto}
main{padding:16px 24px;max-width:1560px}
h1{font-size:1.5rem;margin:8px 0}h2{font-size:1.2rem;margin:24px 0 8px}h3{font-size:1rem;margin:16px 0 6px}
table{border-collapse:collapse;background:#fff;font-size:.9rem}
th,td{border:1px solid #e5e7eb;padding:4px 8px;text-align:left;vertical-align:top}
th{background:#f3f4f6}
td.value{font-family:ui-monospace,Menlo,Consolas,monospace;word-break:break-all;max-width:900px}
tr.failed td{background:#fef2f2}
.badge{display:inline-block;padding:1px 8px;border-radius:9px;font-size:.8rem;font-weight:600}
.ok{background:#dcfce7;color:#166534}.stale{background:#fee2e2;color:#991b1b}
.orphan{background:#fef3c7;color:#92400e}.claimed{background:#dbeafe;color:#1e40af}
.none{background:#e5e7eb;color:#374151}
.charts{display:flex;flex-wrap:wrap;gap:12px}
.charts svg{background:#fff;border:1px solid #e5e7eb;font-size:11px;width:calc(50% - 8px);min-width:480px;height:auto}
.charts .chart-title{font-weight:600;font-size:13px}
.box{background:#fff;border:1px solid #e5e7eb;padding:12px 16px;margin:12px 0;max-width:720px}
.notice{background:#ecfdf5;border-color:#10b981}.problem{background:#fef2f2;border-color:#ef4444}
form.inline{display:inline}
input,select,button{font-size:.9rem;padding:3px 6px}
)css";

// The title is escaped here and must arrive as raw text, while the content must arrive as finished
// HTML. The form token is used only when loggedIn is true, so a page for a visitor can leave it
// out.
std::string page(const std::string& title, const std::string& content, bool loggedIn,
                 const std::string& formToken = {}) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
      escape(title) + " · pg_vela central</title><style>" + kStyle +
      "</style></head><body><header><a href=\"/vla/servers\">pg_vela central</a>"
      "<a href=\"/vla/servers\">Servers</a>";
  // Logging out is a POST form with the token, not a link. A link would be a GET, which a browser
  // may fetch ahead of time or another site may embed.
  if (loggedIn) {
    out += "<form class=\"inline\" method=\"post\" action=\"/vla/logout\"><input type=\"hidden\" "
           "name=\"csrf\" value=\"" + escape(formToken) + "\"><button type=\"submit\">Log out</button></form>";
  } else {
    out += "<a style=\"margin-left:auto\" href=\"/vla/login\">Operator log in</a>";
  }
  out += "</header><main>" + content + "</main></body></html>\n";
  return out;
}


// Fixed notices that a redirect names, so no request text is ever echoed into the page.
const std::map<std::string, std::pair<bool, std::string>>& notices() {
  // Built on the first call and kept until the program ends, so the returned reference stays good;
  // C++ guarantees that the first call is thread-safe. The bool picks the look of the box: true
  // for a notice, false for a problem. The key is the word that the redirect carries.
  static const std::map<std::string, std::pair<bool, std::string>> table = {
      {"claimed", {true, "The server is now associated with the account."}},
      {"unknown-email", {false, "No account has this e-mail address; nothing was changed."}},
      {"bad-email", {false, "That is not an e-mail address."}},
      {"already-claimed", {false, "The server is already associated with an account."}},
      {"queued", {true, "The order is queued; the agent receives it on its next run."}},
      {"bad-order", {false, "That order is not valid; nothing was queued."}},
  };
  return table;
}

// The empty case comes first because a server without any delivery has no band that could be
// stale, and would otherwise be shown as ok.
std::string statusBadge(const std::vector<BandLastSeen>& bands, const std::vector<std::string>& stale) {
  if (bands.empty()) return "<span class=\"badge none\">no delivery yet</span>";
  if (stale.empty()) return "<span class=\"badge ok\">ok</span>";
  return "<span class=\"badge stale\" title=\"no delivery for two cycles\">stale: " +
         escape(join(stale, ", ")) + "</span>";
}

std::string claimBadge(bool claimed) {
  return claimed ? "<span class=\"badge claimed\">claimed</span>"
                 : "<span class=\"badge orphan\">orphan</span>";
}

// Only the value is escaped. The name goes in unchanged, which suits the callers here because they
// pass fixed words.
std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + escape(value) + "\">";
}

// "2026-12-16 01:30:00 UTC (5 min ago)", or "never" for 0.
std::string whenText(int64_t at, int64_t now) {
  // 0 stands for "no such time"; without the test it would be shown as a date in 1970. The age is
  // measured against the caller's now, not a fresh clock reading, so the ages on one page agree
  // with each other.
  return at ? escape(html::formatTime(at)) + " UTC (" + html::formatAge(now - at) + ")" : std::string("never");
}


// Draws one section with its own table per metric family and one row per metric. The heading
// appears even when nothing was delivered, followed by a sentence that says so.
std::string latestValuesHtml(const ServerPageModel& model) {
  std::string content = "<h2>Latest values</h2>";
  if (!model.anyPayload) content += "<p>No payload delivered yet.</p>";
  // The cut was made when the model was built. This only reports it, so that a reader does not
  // take the list for complete.
  if (model.outputsNotShown > 0) {
    content += "<p class=\"cut\" id=\"latest-cut\">Showing " + std::to_string(model.outputsShown) +
               " metric outputs; " + std::to_string(model.outputsNotShown) + " more are not shown.</p>";
  }
  for (const auto& family : model.families) {
    content += "<section class=\"family\" data-family=\"" + escape(family.name) + "\"><h3>" +
               escape(family.name) +
               "</h3><table><tr><th>Metric</th><th>Band</th><th>Value</th><th>Duration (s)</th></tr>";
    for (const auto& view : family.metrics) {
      std::string value;
      // Failure is tested before emptiness: a failed metric without lines has to read "failed",
      // not "no lines".
      if (view.failed) {
        value = "<strong>failed</strong>";
      } else if (view.lines.empty()) {
        value = "<em>no lines</em>";
      } else {
        for (size_t k = 0; k < view.lines.size() && k < kMaxLinesShown; ++k) {
          // The order of steps matters. Each field is shortened first, so that the limit counts
          // real characters and no character reference is cut in half; then the fields are joined
          // and escaped together. The line break is added after the escaping, so it stays markup.
          std::vector<std::string> shown;
          for (const auto& field : view.lines[k]) shown.push_back(html::shorten(field, kMaxFieldChars));
          value += (k ? "<br>" : "") + escape(join(shown, " | "));
        }
        // A metric with 40 lines shows the first 25 and then "… 15 more lines". With exactly 25
        // nothing is added.
        if (view.lines.size() > kMaxLinesShown) {
          value += "<br><em>… " + std::to_string(view.lines.size() - kMaxLinesShown) + " more lines</em>";
        }
      }
      // The extra class on a failed row is what the style sheet uses to tint it. A metric without
      // a duration gets an empty cell.
      content += std::string("<tr class=\"metric") + (view.failed ? " failed" : "") + "\" data-metric=\"" +
                 escape(view.tag) + "\"><td>" + escape(view.tag) + "</td><td>" + escape(view.band) +
                 "</td><td class=\"value\">" + value + "</td><td>" + escape(view.duration.value_or("")) +
                 "</td></tr>";
    }
    content += "</table></section>";
  }
  return content;
}

// The list of orders is drawn for every viewer, the forms below it only for a logged-in one. The
// path in here comes unescaped and is escaped when the form address is built.
std::string ordersHtml(const ServerPageModel& model, const Viewer& viewer, const std::string& here) {
  std::string content = "<h2>Orders</h2>";
  if (model.orders.empty()) {
    content += "<p>No order was ever queued for this server.</p>";
  } else {
    content += "<table id=\"orders\"><tr><th>Queued</th><th>Kind</th><th>Word</th><th>Pause (s)</th>"
               "<th>Message</th><th>State</th></tr>";
    for (const auto& o : model.orders) {
      // Zero means "not set" in two columns: a pause of 0 leaves its cell blank, and a delivery
      // time of 0 marks the order as still pending.
      content += "<tr><td>" + escape(html::formatTime(o.queuedAt)) + "</td><td>" + orderKindName(o.order.kind) +
                 "</td><td>" + escape(o.order.word) + "</td><td>" +
                 (o.order.pauseSecs ? std::to_string(o.order.pauseSecs) : "") + "</td><td>" +
                 escape(o.order.message) + "</td><td>" +
                 (o.deliveredAt ? "delivered " + escape(html::formatTime(o.deliveredAt))
                                : std::string("<strong>pending</strong>")) +
                 "</td></tr>";
    }
    content += "</table>";
  }
  // Everything after this line changes something, so a visitor gets the table alone.
  if (!viewer.loggedIn) return content;
  std::string words;
  // The choices come from the shared word list, so a word added there appears in the form without
  // a change here.
  for (auto w : kCommandWords) words += "<option>" + std::string(w) + "</option>";
  // The four forms post to this one address, and the hidden "kind" field tells them apart.
  const std::string action = escape(here) + "/orders";
  const std::string csrf = hidden("csrf", viewer.formToken);
  // A browser sends only the fields of the form that was submitted, so each form needs its own
  // copy of the token and the kind. The longest pause is taken from the shared constant, so the
  // form follows when that changes; 3600 is merely the prefilled value, one hour.
  content += "<div class=\"box\" id=\"queue\"><h3>Queue an order</h3>"
             "<form method=\"post\" action=\"" + action + "\">" + csrf +
             hidden("kind", "command") + "Command <select name=\"word\">" + words +
             "</select> <button type=\"submit\">Queue command</button></form><br>"
             "<form method=\"post\" action=\"" + action + "\">" + csrf + hidden("kind", "pause") +
             "Pause for <input type=\"number\" name=\"pause_secs\" min=\"1\" max=\"" +
             std::to_string(kMaxPauseSecs) + "\" value=\"3600\"> s, reason "
             "<input type=\"text\" name=\"message\" maxlength=\"200\"> <button type=\"submit\">Queue pause"
             "</button></form><br>"
             "<form method=\"post\" action=\"" + action + "\">" + csrf +
             hidden("kind", "cleanup") + "<button type=\"submit\">Queue cleanup (agent deletes its state)"
             "</button></form> "
             "<form method=\"post\" action=\"" + action + "\">" + csrf +
             hidden("kind", "reregister") + "<button type=\"submit\">Order re-registration</button></form></div>";
  return content;
}

}  // namespace

// The charset has to be stated because the pages contain characters outside ASCII, such as the "·"
// in the title and the "…" of shortened values. The body is taken by value and moved on, which
// spares a copy of a large page.
Answer htmlAnswer(int status, std::string body) {
  return Answer(status, "text/html; charset=utf-8", std::move(body));
}

// A complete page of its own, without the common frame, so it can be sent when nothing is known
// about the viewer.
Answer notFound() {
  return htmlAnswer(404,
                    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found"
                    "</title></head><body><h1>404 Not found</h1><p>There is nothing at this address."
                    "</p><p><a href=\"/vla/servers\">Servers</a></p></body></html>\n");
}

// Fixed text that needs no data, so it can still be built when storage does not answer.
// Retry-After asks the client to wait 5 seconds.
Answer unavailable() {
  Answer answer = htmlAnswer(503,
                             "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                             "Unavailable</title></head><body><h1>503 Storage unavailable</h1><p>Try again "
                             "shortly.</p></body></html>\n");
  answer.headers.emplace_back("Retry-After", "5");
  return answer;
}

// The reason is passed as plain text and escaped here, so callers must not escape it themselves.
Answer forbidden(std::string_view why) {
  return htmlAnswer(403, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                         "Forbidden</title></head><body><h1>403 Forbidden</h1><p>" +
                             escape(why) + "</p></body></html>\n");
}

// After a 303 the browser fetches the new address with GET, even when the request was a POST.
// Reloading the resulting page therefore does not send the form again. The location is copied into
// the header unchanged, so the caller must pass a complete, well-formed value.
Answer redirect(const std::string& location) {
  Answer a(303, "text/plain", "");
  a.headers.emplace_back("Location", location);
  return a;
}

// The address to go to after the login travels in the query of the form's action, so it comes
// along with the POST and needs no stored state. An empty problem text means a first visit, and
// the box is left out.
std::string loginPageHtml(std::string_view next, std::string_view problem) {
  std::string content = "<h1>Operator log in</h1>";
  if (!problem.empty()) content += "<div class=\"box problem\">" + escape(problem) + "</div>";
  content +=
      "<div class=\"box\"><p>Changing anything (associating a server, queueing an order) needs "
      "the operator token that the service wrote at its first start.</p>"
      "<form method=\"post\" action=\"/vla/login?next=" + escape(next) + "\">"
      "<label>Operator token <input type=\"password\" name=\"token\" autocomplete=\"off\" "
      "size=\"50\" required></label> <button type=\"submit\">Log in</button></form></div>";
  return page("Log in", content, false);
}

std::string serversPageHtml(const std::vector<ServerListEntry>& servers, const Viewer& viewer, int64_t now) {
  std::string content = "<h1>Servers</h1>";
  if (servers.empty()) {
    content += "<p>No server has registered yet.</p>";
  } else {
    content += "<table id=\"servers\"><tr><th>Host</th><th>Server</th><th>Region</th><th>Claim</th>"
               "<th>Last seen</th><th>Status</th></tr>";
    for (const auto& s : servers) {
      int64_t last = 0;
      // The server counts as seen when its most recent band delivered. Without bands last stays 0,
      // which is shown as "never".
      for (const auto& b : s.bands) last = std::max(last, b.lastDelivery);
      // Staleness is worked out here from the same now as the "last seen" text, so the two columns
      // of a row cannot disagree about the time.
      content += "<tr data-server=\"" + escape(s.serverId) + "\"><td>" + escape(s.hostname) +
                 "</td><td><a href=\"/vla/server/" + escape(s.serverId) + "\">" + escape(s.serverId) +
                 "</a></td><td>" + escape(s.region) + "</td><td>" + claimBadge(s.claimed) + "</td><td>" +
                 whenText(last, now) + "</td><td>" + statusBadge(s.bands, staleBands(s.bands, now)) +
                 "</td></tr>";
    }
    content += "</table>";
  }
  return page("Servers", content, viewer.loggedIn, viewer.formToken);
}

// Puts the sections together in reading order: heading with badges, notice, facts, association,
// charts, latest values and orders. The notice parameter is a key into the table of fixed notices,
// not text to display.
std::string serverPageHtml(const ServerPageModel& model, const Viewer& viewer, std::string_view notice,
                           int64_t now) {
  const ServerFacts& f = model.facts;
  // Kept as raw text because it is the base of several addresses: the claim form, the order forms
  // and the way back from the login. Each use escapes it when it enters an attribute.
  const std::string here = "/vla/server/" + f.serverId;
  std::string content = "<h1>" + escape(f.hostname) + " <small>" + escape(f.serverId) + "</small> " +
                        claimBadge(f.claimedBy.has_value()) + " " + statusBadge(model.bands, model.staleBands) +
                        "</h1>";
  // An unknown or empty key finds no entry and draws no box, so a mistyped address does no harm to
  // the page.
  if (auto it = notices().find(std::string(notice)); it != notices().end()) {
    content += std::string("<div class=\"box ") + (it->second.first ? "notice" : "problem") +
               "\" id=\"notice\">" + escape(it->second.second) + "</div>";
  }

  // The second argument is finished HTML, since some cells contain badges and line breaks. Callers
  // therefore escape their values before they pass them in.
  auto row = [](const std::string& name, const std::string& valueHtml) {
    return "<tr><th>" + name + "</th><td>" + valueHtml + "</td></tr>";
  };
  auto when = [now](int64_t at) { return whenText(at, now); };
  // Missing facts get words in place of an empty cell: an unknown agent version, a PostgreSQL that
  // was not detected, a delivery that never took place. These words are fixed text, and the values
  // themselves are escaped.
  content += "<table id=\"facts\">" + row("Host", escape(f.hostname)) + row("IP address", escape(f.ipAddress)) +
             row("Region", escape(f.region)) +
             row("Agent version", model.agentVersion.empty()
                                      ? "unknown"
                                      : escape(model.agentVersion) + " (as in its payload header)") +
             row("PostgreSQL", escape(f.pgVersion.empty() ? "not detected" : f.pgVersion)) +
             row("Operating system", escape(f.os)) + row("Registered", when(f.registeredAt)) +
             row("First delivery", when(f.firstDelivery)) + row("Last delivery", when(f.lastDelivery)) +
             row("Payloads stored", std::to_string(f.payloadCount)) +
             row("Association", f.claimedBy ? "claimed by " + escape(*f.claimedBy) : "orphan (not associated)");
  std::string bandCells;
  for (const auto& b : model.bands) {
    // The model lists stale bands by name, so each band is looked up there instead of being judged
    // again by its time. The badge in the heading reads the same list and thus agrees with these
    // rows.
    const bool stale = std::find(model.staleBands.begin(), model.staleBands.end(), b.band) != model.staleBands.end();
    bandCells += escape(b.band) + ": " + when(b.lastDelivery) +
                 (stale ? " <span class=\"badge stale\">stale</span>" : "") + "<br>";
  }
  content += row("Last delivery by band", bandCells.empty() ? "none" : bandCells) + "</table>";

  // Drawn only while no account is associated, so the box is gone once the server is claimed. A
  // visitor gets a login link in place of the form, and the link carries this page's address as
  // the place to return to.
  if (!f.claimedBy) {
    content += "<div class=\"box\" id=\"claim\"><h2>Associate this orphan server</h2>";
    if (viewer.loggedIn) {
      content += "<form method=\"post\" action=\"" + escape(here) + "/claim\">" +
                 hidden("csrf", viewer.formToken) +
                 "<label>Account e-mail <input type=\"email\" name=\"email\" required size=\"40\"></label> "
                 "<button type=\"submit\">Associate</button></form>"
                 "<p>The same association the agent makes with <code>-email</code>: the account must exist.</p>";
    } else {
      content += "<p><a id=\"claim-login\" href=\"/vla/login?next=" + escape(here) +
                 "\">Log in with the operator token</a> to associate this server with an account.</p>";
    }
    content += "</div>";
  }

  content += "<h2>History</h2><div class=\"charts\">";
  // The chart arrives as finished SVG with its own texts already escaped. Escaping it again would
  // show the markup as text.
  for (const auto& chart : model.charts) content += html::lineChart(chart);
  content += "</div>";
  // The cast makes both sides signed 64-bit numbers, so the comparison involves no sign
  // conversion. With 500 of 2000 payloads charted the note appears; with equal numbers it does
  // not.
  if (static_cast<int64_t>(model.chartedPayloads) < f.payloadCount) {
    content += "<p class=\"cut\" id=\"history-cut\">The charts show the newest " +
               std::to_string(model.chartedPayloads) + " of " + std::to_string(f.payloadCount) + " payloads.</p>";
  }
  content += latestValuesHtml(model);
  content += ordersHtml(model, viewer, here);
  // A server without a host name is titled by its id, so the browser tab is not left blank. The
  // title is passed raw because the frame escapes it; escaping it here as well would show "&amp;"
  // in the tab for a plain "&".
  return page(f.hostname.empty() ? f.serverId : f.hostname, content, viewer.loggedIn, viewer.formToken);
}

}  // namespace vela::central
