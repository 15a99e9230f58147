// Group "Security": roles, superuser sessions and the security-related settings.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

constexpr Statement kStatements[] = {
    {"collectLogErrors", firstLine("0"),
     R"(SELECT count(*)
FROM pg_stat_database
WHERE datname = current_database()
AND xact_rollback > 0)"},
    {"collectPrivilegedUserActivity", allLines,
     R"(SELECT count(DISTINCT pid) || '_superuser_sessions|' ||
count(DISTINCT usename) || '_superusers_active|' ||
string_agg(DISTINCT usename, ',')
FROM pg_stat_activity
WHERE usesysid IN (
SELECT oid FROM pg_roles WHERE rolsuper = true
))"},
    // Only the reserved prefix "pg_" marks a system role; in LIKE the "_" would match any
    // character and hide every role whose name starts with "pg".
    {"collectRolePermissions", allLines,
     R"(SELECT rolname || '|' ||
rolsuper || '|' ||
rolcreaterole || '|' ||
rolcreatedb || '|' ||
rolcanlogin || '|' ||
rolreplication || '|' ||
rolbypassrls
FROM pg_roles
WHERE NOT starts_with(rolname, 'pg_')
ORDER BY rolname)"},
    // PostgreSQL 18 made log_connections a list of what to log: empty when nothing is logged,
    // "all" for everything; they read "off" and "on" as on earlier servers.
    {"collectSecurityAudit", allLines,
     R"(SELECT 'password_encryption=' || current_setting('password_encryption') || '|' ||
'ssl=' || current_setting('ssl') || '|' ||
'log_connections=' || CASE current_setting('log_connections')
WHEN '' THEN 'off' WHEN 'all' THEN 'on'
ELSE current_setting('log_connections') END || '|' ||
'log_disconnections=' || current_setting('log_disconnections'))"},
    {"collectSSLConnections", allLines,
     R"(SELECT ssl,
count(*) as connections,
round(100.0 * count(*) / sum(count(*)) over(), 2) || '%' as percentage
FROM pg_stat_ssl s
JOIN pg_stat_activity a ON s.pid = a.pid
GROUP BY ssl
ORDER BY ssl DESC)"},
    {"collectFailedLogins", fixedAnswer("0"), ""},
    {"collectInvalidLoginAttempts", fixedAnswer("0_failed_attempts"), ""},
};

}  // namespace

std::span<const Statement> securityStatements() { return kStatements; }

}  // namespace vela::pg
