/*
 * Links a server to an account in two ways. associateAgent posts an email with the ingest key as
 * bearer credential, while printOrphanClaimInfo prints the claim address as text and QR code for
 * the operator to follow by hand. The printed block takes claimURL, serverID and regionCode from
 * the run context, so these must be settled before the call.
 */
#include "enroll/claim.h"

#include <qrencode.h>

#include <chrono>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/text.h"
#include "common/console.h"
#include "common/system.h"

namespace vela {

namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace

Status associateAgent(const std::string& apiBase, const std::string& ingestKey,
                      const std::string& email, const std::string& caBundle) {
  HttpRequest post;
  post.method = "POST";
  post.url = apiBase + "/vla/v3x/auth/associate";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + ingestKey}};
  // The replace handler substitutes invalid UTF-8 in the email, where the default handler would
  // make dump throw.
  post.body = nlohmann::json{{"email", email}}.dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  post.timeout = std::chrono::seconds(10);
  post.caBundle = caBundle;
  post.maxBodyBytes = 64 << 10;  // the body is not read
  auto answer = httpRequest(post);
  if (!answer) return fail(answer.error());
  // Only 200 counts as success; another 2xx status such as 204 ends as an HTTP error.
  if (answer->status == 200) return {};
  if (answer->status == 404) return fail("Email not registered");
  return fail(sprintf("HTTP error %ld", answer->status));
}

std::string generateQRCodeSimple(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that fits. It returns null when the text
  // is empty or too long, and the smart pointer frees the symbol on each return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) return "    [Error generating QR Code]\n";

  // The blank margin scanners need, in modules on each side: a symbol 21 wide gives a size of 29.
  constexpr int kQuiet = 4;
  const int size = code->width + 2 * kQuiet;
  auto dark = [&](int row, int column) {
    int r = row - kQuiet, c = column - kQuiet;
    // Positions in the margin lie outside the symbol's data and count as light.
    if (r < 0 || c < 0 || r >= code->width || c >= code->width) return false;
    // Only the lowest bit holds the colour; the other bits describe the module's role.
    return (code->data[r * code->width + c] & 1) != 0;
  };

  // Light modules are drawn in the text colour and dark ones left blank, so the code reads on a
  // dark terminal background.
  std::string rendered;
  // Each text line carries two module rows as half blocks, since a terminal cell is about twice as
  // high as wide. 29 rows give 15 lines.
  for (int row = 0; row < size; row += 2) {
    std::string line;
    for (int column = 0; column < size; ++column) {
      bool upper = dark(row, column);
      // QR widths are odd, so the last row has no partner and only its upper half is drawn.
      if (row + 1 == size) {
        line += upper ? " " : "▀";
        continue;
      }
      bool lower = dark(row + 1, column);
      if (!upper && !lower) line += "█";
      else if (upper && lower) line += " ";
      else if (!upper) line += "▀";
      else line += "▄";
    }
    if (!line.empty()) rendered += "    " + line + "\n";
  }
  return rendered;
}

void printOrphanClaimInfo(const RunContext& ctx, const HostEnv& host,
                          const RegionCatalogue& catalogue) {
  const std::string heavy = repeat("═", 60);
  const std::string light = repeat("─", 60);
  // The copy into a std::string happens within this statement because the command's output is a
  // temporary. A failed command leaves the address empty and the block is still printed.
  std::string localIP(
      trimSpace(runCommand(host.runner, "hostname -I | awk '{print $1}'").value_or("")));
  SystemInfo info = getSystemInfo(host);

  std::string block = "\n\n" + heavy + "\n";
  block += "⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n";
  block += heavy + "\n\n";
  block += "🔗 SCAN THE QR CODE OR OPEN THE URL:\n\n";
  block += generateQRCodeSimple(ctx.claimURL) + "\n";
  block += "🌐 Dashboard: " + catalogue.lookup(ctx.regionCode).PanelURL + "/vla/server/" +
           ctx.serverID + "\n";
  block += "\n" + light + "\n";
  block += "📋 Host: " + ctx.hostName + " (" + localIP + ")\n";
  block += "💻 System: " + info.os + "\n";
  block += "🐘 PostgreSQL: " + info.pgVersion + "\n";
  block += light + "\n\n";
  block += "📱 STEPS:\n";
  block += "   1. Open the URL above or scan the QR code\n";
  block += "   2. Log in with your account\n";
  block += "   3. Associate this server with your tenant\n\n";
  block += "After association, future collections will be linked to your tenant.\n";
  block += heavy + "\n\n";
  out(block);
}

}  // namespace vela
