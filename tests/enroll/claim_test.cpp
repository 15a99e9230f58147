// The claim block with its QR code, read back by a QR decoder, and the association by e-mail
// against a loopback endpoint.
#include "enroll/claim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/process.h"
#include "base/text.h"
#include "enroll/fake_region.h"

namespace vela {
namespace {

using testing::PathServer;
using testing::ScratchDir;

// The module grid drawn by the QR text: true for dark. Each character holds two rows.
std::vector<std::vector<bool>> modulesOf(const std::string& qrText) {
  std::vector<std::vector<bool>> rows;
  for (const auto& raw : split(qrText, '\n')) {
    if (raw.empty()) continue;
    EXPECT_TRUE(startsWith(raw, "    ")) << raw;
    std::vector<bool> upper, lower;
    std::string_view line = std::string_view(raw).substr(4);
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(true), lower.push_back(true), ++i;
        continue;
      }
      std::string_view glyph = line.substr(i, 3);  // every block character is three bytes
      upper.push_back(glyph == "▄");
      lower.push_back(glyph == "▀");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// Decodes the grid with zbarimg from a PBM image, four pixels per module.
std::string decode(const std::vector<std::vector<bool>>& rows, const ScratchDir& dir) {
  const int scale = 4;
  std::ofstream image(dir.file("qr.pbm"));
  image << "P1\n" << rows.front().size() * scale << " " << rows.size() * scale << "\n";
  for (const auto& row : rows) {
    for (int y = 0; y < scale; ++y) {
      for (bool dark : row) {
        for (int x = 0; x < scale; ++x) image << (dark ? "1 " : "0 ");
      }
      image << "\n";
    }
  }
  image.close();
  SystemProcessRunner runner;
  auto out = runChecked(runner, {"zbarimg", "--raw", "-q", dir.file("qr.pbm")});
  return out ? std::string(trimSpace(*out)) : "zbarimg failed: " + out.error().message();
}

TEST(Claim, QRCodeReadsBackAsTheClaimAddress) {
  for (const std::string url : {"https://panel.br.test/vla/server/srvB0123456789",
                                "https://127.0.0.2:19243/vla/server/srvE7F3A9C2D1B0E4F6"}) {
    std::string qr = generateQRCodeSimple(url);
    ASSERT_EQ(qr.back(), '\n');
    auto lines = split(qr.substr(0, qr.size() - 1), '\n');
    // Quiet zone: the first line is all light; the grid has an odd number of rows, so the last
    // line draws one row alone, in "▀" and blanks only.
    EXPECT_EQ(lines.front(), "    " + replaceAll(std::string(codePoints(lines.front()) - 4, 'x'),
                                               "x", "█"));
    EXPECT_EQ(replaceAll(replaceAll(lines.back().substr(4), "▀", ""), " ", ""), "") << lines.back();
    auto rows = modulesOf(qr);
    rows.pop_back();  // the half-line's lower row does not exist
    EXPECT_EQ(rows.size() % 2, 1u);
    EXPECT_EQ(rows.size(), rows.front().size());  // square, quiet zone included
    ScratchDir dir;
    EXPECT_EQ(decode(rows, dir), url);
  }
  EXPECT_EQ(generateQRCodeSimple(std::string(8000, 'x')), "    [Error generating QR Code]\n");
}

TEST(Claim, Block) {
  ScratchDir dir;
  testing::ScriptedRunner runner;
  runner.serve("hostname -I | awk '{print $1}'", "10.0.0.5\n")
      .serve("sh -c cat /etc/os-release | grep PRETTY_NAME | cut -d'=' -f2 | tr -d '\"'",
             "Debian GNU/Linux 12 (bookworm)\n")
      .serve("sh -c psql --version | head -1 | awk '{print $3}'", "15.8\n");
  HostEnv host{.runner = runner};
  host.fs = FileSystem(dir.path());
  RunContext ctx;
  ctx.regionCode = "xx";  // not in the catalogue: the panel of br
  ctx.serverID = "srvB42";
  ctx.claimURL = "https://panel.br.test/vla/server/srvB42";
  ctx.hostName = "db-01";

  ::testing::internal::CaptureStdout();
  printOrphanClaimInfo(ctx, host, enroll_test::testCatalogue());
  std::string console = ::testing::internal::GetCapturedStdout();

  std::string heavy, light;
  for (int i = 0; i < 60; ++i) heavy += "═", light += "─";
  const std::string want =
      "\n\n" + heavy + "\n⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n" + heavy +
      "\n\n🔗 SCAN THE QR CODE OR OPEN THE URL:\n\n" + generateQRCodeSimple(ctx.claimURL) +
      "\n🌐 Dashboard: https://panel.br.test/vla/server/srvB42\n\n" + light +
      "\n📋 Host: db-01 (10.0.0.5)\n💻 System: Debian GNU/Linux 12 (bookworm)\n"
      "🐘 PostgreSQL: 15.8\n" + light +
      "\n\n📱 STEPS:\n   1. Open the URL above or scan the QR code\n   2. Log in with your account\n"
      "   3. Associate this server with your tenant\n\n"
      "After association, future collections will be linked to your tenant.\n" + heavy + "\n\n";
  EXPECT_EQ(console, want);
}

TEST(Claim, Association) {
  const struct {
    const char* name;
    int status;
    std::string error;  // empty: associated
  } cases[] = {
      {"associated", 200, ""},
      {"e-mail not registered", 404, "Email not registered"},
      {"other status", 409, "HTTP error 409"},
  };
  for (const auto& c : cases) {
    PathServer api;
    api.on("/vla/v3x/auth/associate", c.status, "{\"detail\":\"ignored\"}");
    Status done = associateAgent(api.baseURL(), "ik_main_1", "dba@example.test", "");
    EXPECT_EQ(done ? std::string() : done.error().message(), c.error) << c.name;
    auto seen = api.seen("/vla/v3x/auth/associate");
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer ik_main_1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"email", "dba@example.test"}}));
  }
  // No answer at all: the transport's own error.
  std::string closed = testing::closedPortURL();
  Status offline = associateAgent(closed, "k", "a@b.test", "");
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().message().find("Connection refused"), std::string::npos)
      << offline.error().message();
}

}  // namespace
}  // namespace vela
