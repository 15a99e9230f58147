/*
 * Checks the self-update audit log and the report the agent prints for -audit. The log tests write
 * entries through writeUpdateAudit or by hand; lastUpdateAudit reads them back, given the path of
 * the executable beside which the log lies. The report tests render a fixed AuditReport and
 * compare its text, then run the real binary in a scratch directory whose files supply the values.
 * Rendered times depend on the process-wide TZ, so tests that compare them pin it with TimeZone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/digest.h"
#include "base/text.h"
#include "support/scratch.h"
#include "update/audit_log.h"
#include "update/audit_report.h"

namespace vela {
namespace {

using testing::ScratchDir;

// Pins the local time zone for one test.
class TimeZone {
 public:
  // setenv may overwrite the text getenv returned, so the old value is copied first. tzset makes
  // the C library take up the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

// This is 05:46:40 UTC on 6 December 2025, the instant behind the rendered times expected below.
const auto kInstant = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000));

// The same instant is rendered with each zone's offset: Kolkata adds 5 h 30 min, so 05:46:40
// becomes 11:16:40, and a zero offset is written as Z.
TEST(UpdateAuditLog, TimeInEveryZoneAndQuotedDetails) {
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "2025-12-06T05:46:40Z"},
      {"America/Sao_Paulo", "2025-12-06T02:46:40-03:00"},
      {"Asia/Kolkata", "2025-12-06T11:16:40+05:30"},
  };
  for (auto [zone, expected] : zones) {
    // Destroyed at the end of each pass, so the next zone starts from the original setting.
    TimeZone tz(zone);
    EXPECT_EQ(rfc3339Local(kInstant), expected) << zone;
  }

  TimeZone tz("UTC");
  // The new version and the server are empty here; their names must still appear in the line, as
  // to= and server= with nothing after them.
  UpdateAuditEvent event{"FAIL", "3.16.131", "", "db-1", "", "https://m.example/pg_vela_linux_amd64",
                         "gpg said \"no\"\nand stopped"};
  // Quotes and the line break in the details are escaped, so one event stays on one line, which
  // the line-based count in lastUpdateAudit relies on.
  EXPECT_EQ(formatUpdateAuditLine(kInstant, event),
            "2025-12-06T05:46:40Z event=self-update result=FAIL from=3.16.131 to= host=db-1 server= "
            "source=https://m.example/pg_vela_linux_amd64 details=\"gpg said \\\"no\\\"\\nand stopped\"\n");

  ScratchDir dir;
  ASSERT_TRUE(writeUpdateAudit(dir.file("pg_vela"), kInstant, event));
  // The second write must append: the file then holds the same line twice. Neither write needs the
  // executable itself, which does not exist in this directory.
  ASSERT_TRUE(writeUpdateAudit(dir.file("pg_vela"), kInstant, event));
  EXPECT_EQ(dir.read(kUpdateAuditFile), formatUpdateAuditLine(kInstant, event) + formatUpdateAuditLine(kInstant, event));
  struct stat st;
  ASSERT_EQ(::stat(dir.file(kUpdateAuditFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UpdateAuditLog, HistoryCountsNonBlankLines) {
  ScratchDir dir;
  const std::string exe = dir.file("pg_vela");
  // No log has been written yet, and a missing file counts as no events.
  EXPECT_EQ(lastUpdateAudit(exe).count, 0);

  // Of the five lines, one is empty and one holds only blanks, which leaves three events.
  dir.write(kUpdateAuditFile, "first\n\n  second  \n   \nthird event\n");
  UpdateHistory h = lastUpdateAudit(exe);
  EXPECT_EQ(h.count, 3);
  EXPECT_EQ(h.last, "third event");

  dir.write(kUpdateAuditFile, "last line without end");
  EXPECT_EQ(lastUpdateAudit(exe).last, "last line without end");

  // A line too long to read ends the count.
  dir.write(kUpdateAuditFile, "one\ntwo\n" + std::string((1 << 20) + 10, 'x') + "\nfour\n");
  // The third line is 1,048,586 characters, 10 over 1 MiB. Reading stops there, so "four" is never
  // counted and "two" stays the last event.
  h = lastUpdateAudit(exe);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(h.last, "two");
}

TEST(UpdateAuditLog, FileDigest) {
  ScratchDir dir;
  dir.write("f", "abc");
  // This is the published SHA-256 test value for "abc". A file that cannot be read gives the text
  // n/a instead of a digest.
  EXPECT_EQ(fileSHA256(dir.file("f")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fileSHA256(dir.file("missing")), "n/a");
}

TEST(AuditReport, HostFromURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api1.br.example/vla/v3x/ingest", "api1.br.example"},
      {"https://api1.br.example:443/vla/v3x/ingest", "api1.br.example:443"},
      {"http://10.0.0.1:8080/api/metrics", "10.0.0.1:8080"},
      {"api.example", "api.example"},
      {"https://http://x/y", "x"},
  };
  for (auto [url, host] : cases) EXPECT_EQ(hostFromURL(url), host) << url;
}

// Leaves the language, the PostgreSQL user, the key file mode and the version unset. The first
// three therefore show their fallbacks in the English test: English labels, n/a and absent.
AuditReport knownReport() {
  AuditReport r;
  r.now = kInstant;
  r.hostName = "db-1";
  r.serverID = "srvE-0042";
  r.binarySHA256 = std::string(64, 'a');
  r.regionCode = "eu";
  r.regionName = "Europa (EU)";
  r.apiURLs = {"https://api1.eu.example/vla/v3x/ingest", "https://api2.eu.example:443/vla/v3x/ingest"};
  r.panelURL = "https://panel.eu.example";
  r.freq = "03m";
  r.metricsAvailable = 58;
  r.osUser = "root (uid=0)";
  r.history = {"2025-12-06T05:46:40Z event=self-update result=OK", 2};
  return r;
}

TEST(AuditReport, EnglishLayout) {
  TimeZone tz("UTC");
  // The rule character takes several bytes in UTF-8, so a string of 75 of them is built by
  // appending rather than with the fill constructor, which repeats a single char.
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 75; ++i) s += "═";
    return s;
  }();
  // Compares the whole text, so a change to a label, its padding or the section order fails here.
  // The version is spelled out too and has to follow the agent's version.
  EXPECT_EQ(renderAudit(knownReport()),
            "\n" + rule + "\n"
            "  pg_vela — AGENT AUDIT / ATTESTATION\n"
            "  2025-12-06T05:46:40Z\n" + rule + "\n"
            "  Host              : db-1\n"
            "  Server ID         : srvE-0042\n"
            "\n  [ INTEGRITY ]\n"
            "  Version           : 3.16.131\n"
            "  Binary SHA-256    : " + std::string(64, 'a') + "\n"
            "  Signature         : GPG-verified on install (Dudidozizu Release Signing)\n"
            "\n  [ DESTINATION / DATA SOVEREIGNTY ]\n"
            "  Region            : eu (Europa (EU))\n"
            "  Sends data to     : api1.eu.example, api2.eu.example:443\n"
            "  Panel / claim     : https://panel.eu.example\n"
            "  Cross-border      : data does NOT leave region 'eu'\n"
            "\n  [ COLLECTION ]\n"
            "  Data type         : aggregated PostgreSQL metrics (no table rows / PII)\n"
            "  Payload           : aes-256-gcm + zstd (compressed + encrypted)\n"
            "  Frequency         : 03m\n"
            "  Metrics available : 58\n"
            "\n  [ PRIVILEGE ]\n"
            "  PostgreSQL user   : n/a (superuser: n/a)\n"
            "  OS user           : root (uid=0)\n"
            "  Ingestkey         : absent\n"
            "\n  [ HISTORY ]\n"
            "  Update events     : 2 (pg_vela-update.audit)\n"
            "  Last recorded     : 2025-12-06T05:46:40Z event=self-update result=OK\n" +
            rule + "\n\n");
}

TEST(AuditReport, PortugueseLabelsAndValues) {
  AuditReport r = knownReport();
  r.language = "pt-BR";
  // A server ID of blanks only is treated as missing and shown as a dash.
  r.serverID = "  ";
  // The part before the bar is the role, the part after it the superuser flag.
  r.pgUserLine = "vela_monitor|no";
  r.ingestKeyFileMode = "0600";
  // An empty history must give a count of 0 and the "nothing recorded yet" text instead of a blank
  // value.
  r.history = {};
  std::string text = renderAudit(r);
  // Each line is searched for on its own, so this checks wording and values but not their order;
  // the English test covers the layout.
  for (const char* line : {
           "  pg_vela — AUDITORIA / ATESTADO DO AGENTE\n",
           "  Server ID         : -\n",
           "\n  [ INTEGRIDADE ]\n",
           "  Versao            : 3.16.131\n",
           "  Binario SHA-256   : ",
           "  Assinatura        : verificada por GPG na instalacao (Dudidozizu Release Signing)\n",
           "\n  [ DESTINO / SOBERANIA DE DADOS ]\n",
           "  Regiao            : eu (Europa (EU))\n",
           "  Envia dados para  : api1.eu.example, api2.eu.example:443\n",
           "  Painel / claim    : https://panel.eu.example\n",
           "  Fronteira         : dado NAO sai da regiao 'eu'\n",
           "\n  [ COLETA ]\n",
           "  Tipo de dado      : metricas agregadas do PostgreSQL (sem linhas de tabela / PII)\n",
           "  Payload           : aes-256-gcm + zstd (comprimido + criptografado)\n",
           "  Frequencia        : 03m\n",
           "  Metricas disponiveis: 58\n",
           "\n  [ PRIVILEGIO ]\n",
           "  Usuario PostgreSQL: vela_monitor (superusuario: no)\n",
           "  Usuario do SO     : root (uid=0)\n",
           "  Ingestkey         : presente, texto puro em pg_vela.toml (modo 0600)\n",
           "\n  [ HISTORICO ]\n",
           "  Eventos de update : 0 (pg_vela-update.audit)\n",
           "  Ultimo registrado : (nenhum update registrado ainda)\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Role without a flag, and the other English variants.
  r.pgUserLine = "solo";
  // Spanish is in the list because a language without labels of its own falls back to English.
  for (const char* language : {"en-AU", "en-CA", "en", "es"}) {
    r.language = language;
    text = renderAudit(r);
    EXPECT_NE(text.find("  PostgreSQL user   : solo (superuser: n/a)\n"), std::string::npos) << language;
    EXPECT_NE(text.find("  Ingestkey         : present, plain text in pg_vela.toml (mode 0600)\n"),
              std::string::npos);
  }
}

TEST(AuditReport, BinaryReportsOnItsOwnFiles) {
  ScratchDir dir;
  dir.write("pg_vela.toml",
            "hostname          = \"db-1\"\n"
            "server_id_ext     = \"srvA-7\"\n"
            "region            = \"au\"\n"
            "ingestkey_main    = \"k-main-secret-value\"\n"
            "ingestkey_back    = \"k-back-secret-value\"\n");
  ::chmod(dir.file("pg_vela.toml").c_str(), 0640);
  dir.write("pg_vela.id", "server_id_ext = \"srvA-7\"\ncreated_at    = 1\nregion        = \"au\"\n");
  // The blank line between the two events must not raise the count above 2.
  dir.write(kUpdateAuditFile, "2025-01-01T00:00:00Z event=self-update result=OK one\n\n"
                              "2025-02-01T00:00:00Z event=self-update result=FAIL two\n");
  // The frequency comes from the command line; the configuration file written above does not set
  // one.
  testing::BinaryRun run = testing::runAgentIn(dir, {"-audit", "-freq", "15m"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // Read after the run, because runAgentIn is what copies the binary into the directory. The agent
  // must report the digest of that very copy.
  std::string digest = sha256Hex(dir.read("pg_vela"));
  for (const std::string& line : std::vector<std::string>{
           "  Server ID         : srvA-7\n",
           "  Binary SHA-256    : " + digest + "\n",
           std::string("  Region            : au (Australia (AU))\n"),
           std::string("  Frequency         : 15m\n"),
           std::string("  Ingestkey         : present, plain text in pg_vela.toml (mode 0640)\n"),
           std::string("  Update events     : 2 (pg_vela-update.audit)\n"),
           std::string("  Last recorded     : 2025-02-01T00:00:00Z event=self-update result=FAIL two\n"),
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // Both configured keys contain this text, so one search covers the main and the backup key.
  EXPECT_EQ(run.out.find("secret-value"), std::string::npos) << "a key was printed";
  // The test cluster is reached as postgres when the agent runs as root.
  if (::getuid() == 0) {
    EXPECT_NE(run.out.find("  PostgreSQL user   : postgres (superuser: YES)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  OS user           : root (uid=0)\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vela
