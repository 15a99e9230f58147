/*
 * Maps each request to one handler and adds the same response headers to the answer that comes
 * back. Pages are built from reads through data_; forms change things through store_ or sessions_,
 * after refuseStateChange has let them pass. Storage results have two layers: the outer one is
 * empty when storage failed, which becomes a 503, and the inner one says whether the thing exists.
 * A claim or order ends in a redirect carrying a notice word, so reloading the page does not send
 * the form again.
 */
#include "service/panel/panel.h"

#include <charconv>

#include "base/text.h"
#include "service/core/credentials.h"
#include "service/core/orders.h"
#include "service/panel/pages.h"
#include "service/panel/view_model.h"

namespace vela::central {

namespace {

constexpr int kOrdersShown = 30;
// The charts read at most this many of the newest payloads.
constexpr size_t kHistoryPayloads = 20000;

std::string queryValue(const PanelRequest& request, const std::string& name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? "" : it->second;
}

}  // namespace

// When no store is given, sessions_ refers to ownSessions_, which works because ownSessions_ is
// declared, and so built, before it. A store that is given must outlive the panel, since only a
// reference is kept.
Panel::Panel(PanelData& data, Store& store, Clock clock, SessionStore* sessions)
    : data_(data), store_(store), clock_(std::move(clock)), sessions_(sessions ? *sessions : ownSessions_) {}

int64_t Panel::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Answer Panel::handle(const PanelRequest& request) {
  // The routes sit in a lambda so that each early return, refusals and 404s included, still passes
  // through the header lines below it.
  Answer answer = [&]() -> Answer {
    const std::string& path = request.path;
    const bool get = request.method == "GET", post = request.method == "POST";
    if (path == "/vla/servers" && get) return serversPage(request);
    if (path == "/vla/login" && get) return htmlAnswer(200, loginPageHtml(safeNext(queryValue(request, "next")), ""));
    if (path == "/vla/login" && post) return login(request);
    if (path == "/vla/logout" && post) return logout(request);
    constexpr std::string_view kServer = "/vla/server/";
    if (!startsWith(path, kServer)) return notFound();
    // For "/vla/server/abc/claim" the rest is "abc/claim", the slash is at 3, the id is "abc" and
    // the action is "claim".
    const std::string rest = path.substr(kServer.size());
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    // The id later goes into redirect locations and store calls, so a malformed one stops here.
    if (!validServerId(id)) return notFound();
    if (slash == std::string::npos && get) return serverPage(request, id);
    // Without a slash, npos + 1 wraps to 0 and action becomes the whole rest. The two POST routes
    // therefore test slash too; otherwise a POST to "/vla/server/claim" would count as a claim on
    // a server called "claim".
    const std::string action = rest.substr(slash + 1);
    if (slash != std::string::npos && post && action == "claim") return claim(request, id);
    if (slash != std::string::npos && post && action == "orders") return queueOrder(request, id);
    return notFound();
  }();
  // No script runs, nothing loads from elsewhere, and no other site may frame or post here.
  answer.headers.emplace_back("Content-Security-Policy",
                              "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// The checks run from cheapest to dearest: the request's origin, which needs no storage, then the
// session, then the form token. POST handlers must call this before they read or change anything.
std::optional<Answer> Panel::refuseStateChange(const PanelRequest& request) {
  if (crossSite(request.secFetchSite, request.origin, request.host)) {
    return forbidden("Cross-site request refused.");
  }
  // Logging in cannot require a session that does not exist yet. The exemption comes after the
  // cross-site check, so that check still covers the log-in form.
  if (request.path == "/vla/login") return std::nullopt;
  const auto live = sessions_.find(request.cookie, now());
  if (!live) return unavailable();
  if (!*live) return forbidden("Log in with the operator token first.");
  // A form without the csrf field reads as "", which differs in length from the 43-character token
  // Sessions::open makes, and is refused.
  if (!sameSecret(parseForm(request.body)["csrf"], (*live)->formToken)) {
    return forbidden("The form is stale; reload the page and try again.");
  }
  return std::nullopt;
}

Answer Panel::login(const PanelRequest& request) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto stored = data_.operatorTokenHash();
  if (!stored) return unavailable();
  // With no stored hash every token is refused, and testing that first keeps **stored from reading
  // an empty optional. The hash of the typed token is compared, as the token itself is not stored.
  if (!*stored || !sameSecret(keyHash(parseForm(request.body)["token"]), **stored)) {
    return htmlAnswer(403, loginPageHtml(safeNext(queryValue(request, "next")), "That is not the operator token."));
  }
  const auto opened = sessions_.open(now());
  if (!opened) return unavailable();
  // The return path comes from the browser's query string, so it goes through safeNext before it
  // becomes a redirect target.
  Answer answer = redirect(safeNext(queryValue(request, "next")));
  answer.headers.emplace_back("Set-Cookie", sessionCookie(opened->id));
  return answer;
}

Answer Panel::logout(const PanelRequest& request) {
  if (auto refused = refuseStateChange(request)) return *refused;
  // The stored session ends first. If that fails the cookie is left alone, so the operator is
  // still logged in and can try again.
  if (!sessions_.close(request.cookie)) return unavailable();
  Answer answer = redirect("/vla/login");
  answer.headers.emplace_back("Set-Cookie", endedSessionCookie());
  return answer;
}

Answer Panel::claim(const PanelRequest& request, const std::string& serverId) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto facts = data_.serverFacts(serverId);
  if (!facts) return unavailable();
  if (!*facts) return notFound();
  const std::string back = "/vla/server/" + serverId + "?notice=";
  if ((*facts)->claimedBy) return redirect(back + "already-claimed");
  // Addresses are kept in lower case, as the association from the agent keeps them.
  const std::string email = toLower(trimSpace(parseForm(request.body)["email"]));
  const size_t at = email.find('@');
  // Only the shape is checked: "@b" fails on at == 0, "a@" fails on at + 1 == 2, and "a@b" passes.
  // Whether an account has the address is the store's answer, shown as "unknown-email".
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return redirect(back + "bad-email");
  }
  auto associated = store_.associate(serverId, email);
  if (!associated) return unavailable();
  return redirect(back + (*associated ? "claimed" : "unknown-email"));
}

Answer Panel::queueOrder(const PanelRequest& request, const std::string& serverId) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto form = parseForm(request.body);
  const std::string back = "/vla/server/" + serverId + "?notice=";
  // The form names an action by its word; the check is the admin listener's.
  const std::string kind = form["kind"];
  // Starting from a refusal lets a kind that matches no branch below fall through to "bad-order".
  Checked<Order> order = reject(400, "unknown order kind");
  if (kind == "command") {
    order = checkOrder(Order::Kind::Command, form["word"], 0, "");
  } else if (kind == "pause" || kind == "cleanup") {
    int64_t secs = 0;
    const std::string text = kind == "pause" ? form["pause_secs"] : "0";
    // The whole text must be one number: "90" passes, while "90s" stops early and "" does not
    // parse at all. A cleanup takes no seconds from the form, so it parses the fixed "0".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc() || end != text.data() + text.size()) return redirect(back + "bad-order");
    order = checkOrder(Order::Kind::Action, kind, secs, form["message"]);
  } else if (kind == "reregister") {
    order = checkOrder(Order::Kind::Reregister, "", 0, "");
  }
  if (!order) return redirect(back + "bad-order");
  auto queued = store_.queueOrder(serverId, *order);
  if (!queued) return unavailable();
  if (!*queued) return notFound();
  return redirect(back + "queued");
}

Answer Panel::serversPage(const PanelRequest& request) {
  const auto live = sessions_.find(request.cookie, now());
  if (!live) return unavailable();
  if (!*live) return redirect("/vla/login?next=/vla/servers");
  auto list = data_.servers();
  if (!list) return unavailable();
  return htmlAnswer(200, serversPageHtml(*list, Viewer{true, (*live)->formToken}, now()));
}

// The session does not decide who may read this page, only whether the viewer gets the forms and
// their token.
Answer Panel::serverPage(const PanelRequest& request, const std::string& serverId) {
  auto facts = data_.serverFacts(serverId);
  if (!facts) return unavailable();
  if (!*facts) return notFound();
  auto history = data_.figureHistory(serverId, kHistoryPayloads);
  if (!history) return unavailable();
  auto latest = data_.latestPayloads(serverId);
  if (!latest) return unavailable();
  auto orders = data_.orders(serverId, kOrdersShown);
  if (!orders) return unavailable();
  // One reading of the clock serves the session check, the model and the HTML, so the ages on a
  // page agree with each other.
  const int64_t t = now();
  const auto live = sessions_.find(request.cookie, t);
  if (!live) return unavailable();
  const Viewer viewer{live->has_value(), *live ? (**live).formToken : ""};
  const ServerPageModel model = serverPageModel(std::move(**facts), *history, *latest, std::move(*orders), t);
  return htmlAnswer(200, serverPageHtml(model, viewer, queryValue(request, "notice"), t));
}

}  // namespace vela::central
