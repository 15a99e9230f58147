// The web panel's pages as HTML: the server page from its model (view_model.h), the server
// list, the log-in page, and the plain 303/403/404/503 answers. Inline CSS, inline SVG charts,
// no script; every value from a payload or a request passes through html::escape.
//
// Pure functions of their arguments; nothing fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/answer.h"
#include "service/core/panel_data.h"
#include "service/panel/view_model.h"

namespace vela::central {

// Who looks at a page: a logged-in operator sees the forms, with the session's form token.
struct Viewer {
  bool loggedIn = false;
  std::string formToken;
};

// `notice` names one of the fixed notices a redirect after a form can ask for; others are
// ignored, so no request text is ever echoed into the page.
std::string serverPageHtml(const ServerPageModel& model, const Viewer& viewer, std::string_view notice,
                           int64_t now);
std::string serversPageHtml(const std::vector<ServerListEntry>& servers, const Viewer& viewer, int64_t now);
std::string loginPageHtml(std::string_view next, std::string_view problem);

Answer htmlAnswer(int status, std::string body);
Answer notFound();
Answer unavailable();
Answer forbidden(std::string_view why);
Answer redirect(const std::string& location);

}  // namespace vela::central
