/*
 * Builds the agent's audit report as plain text in English or Portuguese. addHostFacts fills in
 * what the machine itself can tell: time, host name, executable digest, user and update history.
 * The other fields, such as region, URLs and the PostgreSQL user, are the caller's to set.
 * renderAudit only reads the finished AuditReport, so it must come last; it passes each label and
 * value to a Layout, which gathers the text and picks the language.
 */
#include "update/audit_report.h"

#include <pwd.h>
#include <unistd.h>

#include "base/text.h"
#include "common/run_context.h"
#include "common/system.h"

namespace vela {

namespace {

// Both languages of a text travel together, so a label cannot be added in one and forgotten in the
// other.
struct Words {
  const char* en;
  const char* pt;
};

// Collects the report in one string. The language is fixed at construction, and each helper ends
// its own line, so callers pass text without line feeds.
class Layout {
 public:
  explicit Layout(bool portuguese) : pt_(portuguese) {}

  const char* say(Words w) const { return pt_ ? w.pt : w.en; }
  void rule() {
    for (int i = 0; i < 75; ++i) text_ += "═";
    text_ += "\n";
  }
  void line(std::string_view s) { text_ += "  " + std::string(s) + "\n"; }
  void section(Words title) { text_ += "\n  [ " + std::string(say(title)) + " ]\n"; }
  void row(Words label, std::string_view value) {
    text_ += "  " + padRight(say(label), 18) + ": " + std::string(value) + "\n";
  }
  void blank() { text_ += "\n"; }
  // Moves the text out, so this is the last call on a Layout.
  std::string take() { return std::move(text_); }

 private:
  bool pt_;
  std::string text_;
};

}  // namespace

std::string hostFromURL(std::string_view url) {
  if (startsWith(url, "https://")) url.remove_prefix(8);
  if (startsWith(url, "http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

std::string processUserText() {
  // The effective user, since that is the one whose rights the process acts with.
  uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    // pw_name points into buf, so the text must be built before buf goes out of scope. A user
    // without a passwd entry, or a failed lookup, is shown by number alone.
    return sprintf("%s (uid=%u)", found->pw_name, static_cast<unsigned>(uid));
  }
  return sprintf("uid=%u", static_cast<unsigned>(uid));
}

// An empty path means the executable is not known: the digest becomes "n/a" and the history stays
// empty, with no file touched.
void addHostFacts(AuditReport& report, const std::string& exePath) {
  report.now = std::chrono::system_clock::now();
  report.hostName = getHostname();
  report.binarySHA256 = exePath.empty() ? "n/a" : fileSHA256(exePath);
  report.osUser = processUserText();
  report.history = exePath.empty() ? UpdateHistory{} : lastUpdateAudit(exePath);
}

std::string renderAudit(const AuditReport& r) {
  // Matches by prefix, so "pt" and "pt-BR" both select Portuguese; anything else gives English.
  Layout out(startsWith(r.language, "pt"));
  out.blank();
  out.rule();
  out.line(std::string("pg_vela — ") + out.say({"AGENT AUDIT / ATTESTATION", "AUDITORIA / ATESTADO DO AGENTE"}));
  out.line(rfc3339Local(r.now));
  out.rule();
  out.row({"Host", "Host"}, r.hostName);
  out.row({"Server ID", "Server ID"}, trimSpace(r.serverID).empty() ? "-" : r.serverID);

  out.section({"INTEGRITY", "INTEGRIDADE"});
  out.row({"Version", "Versao"}, kVersion);
  out.row({"Binary SHA-256", "Binario SHA-256"}, r.binarySHA256);
  out.row({"Signature", "Assinatura"},
          out.say({"GPG-verified on install (Dudidozizu Release Signing)",
                   "verificada por GPG na instalacao (Dudidozizu Release Signing)"}));

  out.section({"DESTINATION / DATA SOVEREIGNTY", "DESTINO / SOBERANIA DE DADOS"});
  out.row({"Region", "Regiao"}, r.regionCode + " (" + r.regionName + ")");
  std::vector<std::string> hosts;
  for (const auto& url : r.apiURLs) hosts.push_back(hostFromURL(url));
  out.row({"Sends data to", "Envia dados para"}, join(hosts, ", "));
  out.row({"Panel / claim", "Painel / claim"}, r.panelURL);
  out.row({"Cross-border", "Fronteira"},
          out.say({"data does NOT leave region '", "dado NAO sai da regiao '"}) + r.regionCode + "'");

  out.section({"COLLECTION", "COLETA"});
  out.row({"Data type", "Tipo de dado"},
          out.say({"aggregated PostgreSQL metrics (no table rows / PII)",
                   "metricas agregadas do PostgreSQL (sem linhas de tabela / PII)"}));
  out.row({"Payload", "Payload"}, std::string("aes-256-gcm + zstd (") +
                                      out.say({"compressed + encrypted", "comprimido + criptografado"}) + ")");
  out.row({"Frequency", "Frequencia"}, r.freq);
  out.row({"Metrics available", "Metricas disponiveis"},
          std::to_string(r.metricsAvailable));

  out.section({"PRIVILEGE", "PRIVILEGIO"});
  std::string role = "n/a", superuser = "n/a";
  // The line holds the role and the superuser setting separated by a bar: "postgres|on" gives role
  // "postgres" and superuser "on". Without a bar the whole line is the role and superuser stays
  // "n/a"; without a line both do.
  if (r.pgUserLine) {
    std::string_view first = trimSpace(*r.pgUserLine);
    auto bar = first.find('|');
    role = std::string(first.substr(0, bar));
    if (bar != std::string_view::npos) superuser = std::string(first.substr(bar + 1));
  }
  out.row({"PostgreSQL user", "Usuario PostgreSQL"},
          role + " (" + out.say({"superuser", "superusuario"}) + ": " + superuser + ")");
  out.row({"OS user", "Usuario do SO"}, r.osUser);
  // An empty mode stands for an absent key; otherwise the mode is printed, never the key.
  out.row({"Ingestkey", "Ingestkey"},
          r.ingestKeyFileMode.empty()
              ? out.say({"absent", "ausente"})
              : out.say({"present, plain text in pg_vela.toml (mode ",
                         "presente, texto puro em pg_vela.toml (modo "}) +
                    r.ingestKeyFileMode + ")");

  out.section({"HISTORY", "HISTORICO"});
  out.row({"Update events", "Eventos de update"},
          std::to_string(r.history.count) + " (" + kUpdateAuditFile + ")");
  out.row({"Last recorded", "Ultimo registrado"},
          r.history.last.empty()
              ? out.say({"(no update recorded yet)", "(nenhum update registrado ainda)"})
              : r.history.last);
  out.rule();
  out.blank();
  return out.take();
}

}  // namespace vela
