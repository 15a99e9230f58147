// The message catalogue: keyed operator messages in Brazilian Portuguese and Australian English.
// Texts may hold printf placeholders that the printing module fills.
#include <map>
#include <string>
#include <string_view>

#include "common/console.h"

namespace vela {

namespace {

// One message in both languages. Entries fill the fields by position, English first, so swapping
// two texts would swap the languages without a compile error. Both pointers must be set, because
// i18n builds a std::string from what its prefix loop finds without a null test. A further
// language needs a field here, a branch in textFor and a code in kLanguages.
struct Texts {
  const char* enAU;
  const char* ptBR;
};

// Built on the first call and constant afterwards, so references into it stay valid. The
// string_view keys point at string literals, which live as long as the program; a key taken from a
// temporary string would dangle. Both texts of an entry must take the same arguments in the same
// order, because the caller is not told which one it got: health_retry takes a string and then
// three integers in either language. Two entries with the same key would leave just one, without
// an error.
const std::map<std::string_view, Texts>& catalogue() {
  // The map sorts by key, so the order of the entries has no effect on a lookup.
  static const std::map<std::string_view, Texts> messages = {
      {"auth_unavailable_title",
       {"❌ AUTH UNAVAILABLE",
        "❌ AUTH INDISPONÍVEL"}},
      {"auth_unavailable_msg",
       {"No API in the region reports auth:ok — auth-render is\nunreachable through the chain (api → VPC → auth-render).",
        "Nenhuma API da região reporta auth:ok — auth-render está\ninacessível pela cadeia (api → VPC → auth-render)."}},
      {"auth_unavailable_action",
       {"Cannot register without a working auth-render.",
        "Não é possível registrar sem um auth-render funcionando."}},
      {"header_product",
       {"PG VELA v%s - PostgreSQL Metrics Collector",
        "PG VELA v%s - Coletor de métricas PostgreSQL"}},
      {"header_copyright",
       {"Copyright (c) 2026 the pg_vela developers. All rights reserved.",
        "Copyright (c) 2026 os desenvolvedores do pg_vela. Todos os direitos reservados."}},
      {"region_chosen",
       {"Region: %s — full instance (api + auth + pg + panel + download)",
        "Região: %s — instância completa (api + auth + pg + painel + download)"}},
      {"reg_mode_new_host",
       {"Mode: New host registration",
        "Modo: Registro de novo host"}},
      {"reg_collecting_host",
       {"Register: Collecting host info %s (%s)...",
        "Registro: Coletando dados do host %s (%s)..."}},
      {"reg_collecting_profile",
       {"Register: Collecting hardware and system profile...",
        "Registro: Coletando perfil de hardware e sistema..."}},
      {"reg_re_register_detected",
       {"Register: Re-registration detected (id=%s)",
        "Registro: Re-registro detectado (id=%s)"}},
      {"reg_post",
       {"Register: POST %s",
        "Registro: POST %s"}},
      {"reg_response_ok",
       {"Register: Response received                    ✅ OK  (%.3fs)",
        "Registro: Resposta recebida                    ✅ OK  (%.3fs)"}},
      {"reg_server_code",
       {"Register: Server: %s | Code: %s",
        "Registro: Servidor: %s | Código: %s"}},
      {"reg_ingestkeys_saved",
       {"Register: Ingestkeys saved to %s",
        "Registro: Ingestkeys salvos em %s"}},
      {"hw_cpu",
       {"Hardware: CPU: %v (%v cores)",
        "Hardware: CPU: %v (%v núcleos)"}},
      {"hw_ram_disk_no_partition",
       {"Hardware: RAM: %v GB | Disk: %v (no mapped partition)",
        "Hardware: RAM: %v GB | Disco: %v (sem partição mapeada)"}},
      {"hw_ram_disk",
       {"Hardware: RAM: %v GB | Disk: %v (%v)",
        "Hardware: RAM: %v GB | Disco: %v (%v)"}},
      {"hw_cloud_with_region",
       {"Hardware: Cloud: %v (%v)",
        "Hardware: Cloud: %v (%v)"}},
      {"hw_cloud",
       {"Hardware: Cloud: %v",
        "Hardware: Cloud: %v"}},
      {"hw_container",
       {"Hardware: Container: %v",
        "Hardware: Container: %v"}},
      {"hw_pg",
       {"Hardware: PostgreSQL: %s",
        "Hardware: PostgreSQL: %s"}},
      {"hw_pg_not_detected",
       {"Hardware: PostgreSQL: not detected (OS only mode)",
        "Hardware: PostgreSQL: não detectado (modo OS apenas)"}},
      {"ingestkey_register_tag",
       {" Ingestkey: %-74s 🔵 REGISTER",
        " Ingestkey: %-74s 🔵 REGISTRAR"}},
      {"ingestkey_reregister_tag",
       {" Ingestkey: %-74s 🔵 RE-REGISTER",
        " Ingestkey: %-74s 🔵 RE-REGISTRAR"}},
      {"health_retry",
       {"Health: %-36s retry %d/%d (waiting %ds...)",
        "Health: %-36s tentativa %d/%d (aguardando %ds...)"}},
      {"health_ok",
       {"Health: %-36s %-36s %s ✅ OK",
        "Health: %-36s %-36s %s ✅ OK"}},
      {"rereg_starting",
       {"[REREG] Starting re-registration...",
        "[REREG] Iniciando re-registro..."}},
      {"rereg_no_id",
       {"[REREG] No .id file found — running as first registration",
        "[REREG] Arquivo .id não encontrado — executando como primeiro registro"}},
      {"rereg_unexpected_prefix",
       {"[REREG] WARNING: server_id '%s' has unexpected prefix",
        "[REREG] ATENÇÃO: server_id '%s' tem prefixo inesperado"}},
      {"rereg_server_id",
       {"[REREG] Server ID : %s",
        "[REREG] Server ID : %s"}},
      {"rereg_region",
       {"[REREG] Region    : %s",
        "[REREG] Região    : %s"}},
      {"rereg_ingestkeys_cleared",
       {"[REREG] Ingestkeys cleared from TOML",
        "[REREG] Ingestkeys limpos do TOML"}},
      {"rereg_no_toml",
       {"[REREG] No TOML found — clean registration",
        "[REREG] TOML não encontrado — registro limpo"}},
      {"rereg_using_region",
       {"[REREG] Using region from .id: %s",
        "[REREG] Usando região do .id: %s"}},
      {"rereg_failed",
       {"[REREG] ❌ Re-registration failed: %v",
        "[REREG] ❌ Re-registro falhou: %v"}},
      {"rereg_complete",
       {"[REREG] ✅ Re-registration complete. Server is now orphan — claim in dashboard.",
        "[REREG] ✅ Re-registro concluído. Servidor agora é órfão — reivindique no painel."}},
      {"upd_new_version",
       {"[AUTO-UPDATE] New version available: %s (current: %s)",
        "[AUTO-UPDATE] Nova versão disponível: %s (atual: %s)"}},
      {"cmd_rotating_back",
       {"[CMD] Rotating to ingestkey_back",
        "[CMD] Rotacionando para ingestkey_back"}},
      {"cmd_rotate_ok",
       {"[CMD] Ingestkey rotated successfully",
        "[CMD] Ingestkey rotacionado com sucesso"}},
      {"cmd_no_back",
       {"[CMD] ERROR: ingestkey_back not available",
        "[CMD] ERRO: ingestkey_back indisponível"}},
      {"cmd_config_reload",
       {"[CMD] Config reload requested (not implemented yet)",
        "[CMD] Recarga de config solicitada (ainda não implementado)"}},
      {"cmd_full_collection",
       {"[CMD] Full collection forced (not implemented yet)",
        "[CMD] Coleta completa forçada (ainda não implementado)"}},
      {"cmd_pgprofile",
       {"[CMD] pg_profile upload requested by central",
        "[CMD] Envio de pg_profile solicitado pela central"}},
      {"cmd_unknown",
       {"[CMD] Unknown command: %s",
        "[CMD] Comando desconhecido: %s"}},
      {"send_header",
       {"Send:",
        "Envio:"}},
      {"send_compress",
       {"📦 Compressing and encrypting",
        "📦 Comprimindo e criptografando"}},
      {"send_final_size",
       {"📉 Final size",
        "📉 Tamanho final"}},
      {"send_savings",
       {"Savings",
        "Economia"}},
      {"send_payload",
       {"🚀 Sending payload",
        "🚀 Enviando payload"}},
      {"send_telemetry",
       {"📡 Telemetry",
        "📡 Telemetria"}},
      {"send_telemetry_value",
       {"Cycle: %dms | Network: %dms | RTT health: %dms | RTT ingest: %.2fs",
        "Ciclo: %dms | Rede: %dms | RTT health: %dms | RTT ingest: %.2fs"}},
      {"suspend_title",
       {"  SERVER SUSPENDED BY CENTRAL",
        "  SERVIDOR SUSPENSO PELA CENTRAL"}},
      {"suspend_msg",
       {"This server has been suspended. Contact your administrator.",
        "Este servidor foi suspenso. Contate seu administrador."}},
  };
  return messages;
}

// The languages the catalogue holds, in the order the fallback rules look at them.
const char* textFor(const Texts& t, std::string_view code) {
  // The comparison is exact and case-sensitive: "pt-br" and "pt" both give null here and depend on
  // the prefix steps of i18n. The pointer returned belongs to a string literal and must not be
  // freed.
  if (code == "en-AU") return t.enAU;
  if (code == "pt-BR") return t.ptBR;
  return nullptr;
}

// The first code that fits wins, so the order decides between variants of one language: an "en-NZ"
// added after "en-AU" would leave "en" and "en-CA" on the Australian text. A code listed here but
// unknown to textFor would hand i18n a null pointer.
constexpr std::string_view kLanguages[] = {"en-AU", "pt-BR"};

}  // namespace

// Goes from the closest match to the loosest: exact code, bare prefix, first listed variant of
// that prefix, then English. "pt-PT" misses as a whole, is cut to "pt" and ends at "pt-BR";
// "fr-FR" finds no "fr-" variant and gets the en-AU text. The result is a copy the caller may
// keep, with its placeholders still unfilled.
std::string i18n(std::string_view key, std::string_view language) {
  auto it = catalogue().find(key);
  if (it == catalogue().end()) return std::string(key);
  const Texts& texts = it->second;
  if (const char* t = textFor(texts, language)) return t;

  // The prefix of "pt-BR" is "pt"; a code without a dash after its first character is its own
  // prefix.
  size_t dash = language.find('-');
  // A dash at position 0 does not count, as it would leave an empty prefix. "-BR" therefore stays
  // whole, matches no variant and ends in English.
  bool hasDash = dash != std::string_view::npos && dash > 0;
  std::string_view prefix = hasDash ? language.substr(0, dash) : language;
  // Without a dash the prefix is the whole code, which the exact lookup has already tried.
  if (hasDash) {
    if (const char* t = textFor(texts, prefix)) return t;
  }
  for (auto code : kLanguages) {
    // The dash must follow the prefix directly, so "pt" matches "pt-BR" but "p" does not. The size
    // test comes first because it keeps the index code[prefix.size()] inside the text. An empty
    // language passes the prefix comparison and then fails on the dash.
    if (code.size() > prefix.size() && code.substr(0, prefix.size()) == prefix &&
        code[prefix.size()] == '-') {
      return textFor(texts, code);
    }
  }
  if (const char* t = textFor(texts, "en")) return t;
  // textFor has no branch for plain "en", so the English fallback comes from this loop, which
  // stops at "en-AU".
  for (auto code : kLanguages) {
    if (code.size() > 2 && code.substr(0, 3) == "en-") return textFor(texts, code);
  }
  return std::string(key);
}

}  // namespace vela
