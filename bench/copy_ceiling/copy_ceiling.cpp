// The ceiling of ingest on this PostgreSQL primary: the rows the service writes for the payloads
// of vela_ingest_load (a payload row, its nonce and its metric lines), written by two clients
// straight into the same tables with COPY, in transactions of --batch payloads. The service's
// lines per second against this figure is how much of the primary ingest gets. Prints the rate
// and each payload's CPU time (the clients, PostgreSQL, the machine).
//
// The schema is made by the service's own storage (PgStore) in a scratch database, so the tables,
// partitions and indexes are the service's.
//
//   vela_copy_ceiling [--senders N] [--payloads N] [--lines N] [--batch N] [--clients N]
//   (defaults: 32 senders, 40 payloads each, 131 lines, 16 payloads a transaction, 2 clients)
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench/cpu_cost.h"
#include "service/core/credentials.h"
#include "service/storage/pg_store.h"

namespace {

void superuserSQL(const std::string& sql) {
  FILE* p = ::popen("su - postgres -c 'psql -X -q -v ON_ERROR_STOP=1 -d postgres' >/dev/null", "w");
  if (p == nullptr) throw std::runtime_error("cannot run psql");
  std::fwrite(sql.data(), 1, sql.size(), p);
  if (::pclose(p) != 0) throw std::runtime_error("psql failed");
}

void run(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  if (!ok) throw std::runtime_error(sql + ": " + PQerrorMessage(conn));
}

void copy(PGconn* conn, const std::string& command, const std::string& data) {
  PGresult* r = PQexec(conn, command.c_str());
  if (PQresultStatus(r) != PGRES_COPY_IN) throw std::runtime_error(command + ": " + PQerrorMessage(conn));
  PQclear(r);
  if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1) {
    throw std::runtime_error("copy: " + std::string(PQerrorMessage(conn)));
  }
  r = PQgetResult(conn);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  if (!ok) throw std::runtime_error("copy: " + std::string(PQerrorMessage(conn)));
}

}  // namespace

int main(int argc, char** argv) {
  int senders = 32, perSender = 40, lines = 131, batch = 16, clients = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--senders") == 0) senders = v;
    if (std::strcmp(argv[i], "--payloads") == 0) perSender = v;
    if (std::strcmp(argv[i], "--lines") == 0) lines = v;
    if (std::strcmp(argv[i], "--batch") == 0) batch = v;
    if (std::strcmp(argv[i], "--clients") == 0) clients = v;
  }
  const std::string name = "vela_copy_ceiling_" + std::to_string(::getpid());
  std::random_device rd;
  const std::string password = std::to_string(rd()) + std::to_string(rd());
  superuserSQL("DROP DATABASE IF EXISTS " + name + " WITH (FORCE);\nDROP ROLE IF EXISTS " + name + ";\nCREATE ROLE " +
               name + " LOGIN CREATEDB PASSWORD '" + password + "';\n");
  const std::string conninfo =
      "host=127.0.0.1 port=5432 dbname=" + name + " user=" + name + " password=" + password;
  int status = 0;
  try {
    {
      auto store = vela::central::PgStore::open(conninfo, 1);
      if (!store) throw std::runtime_error(store.error().message());
    }
    // The lines of vela_ingest_load's payload, as the service stores them.
    std::vector<std::pair<std::string, std::string>> lineRows;  // metric, fields array literal
    char line[256];
    for (int i = 0; i < lines; ++i) {
      std::snprintf(line, sizeof line, "METRIC_%03d|db_%d|%d|%d.%03d|active|postgres|0.%03d", i % 131, i % 7, i * 37,
                    i, i % 1000, i % 1000);
      auto parts = vela::split(line, '|');
      std::vector<std::optional<std::string>> fields(parts.begin() + 1, parts.end());
      lineRows.emplace_back(parts[0], vela::central::textArrayLiteral(fields));
    }
    const int total = senders * perSender;
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    // Closed after the last CPU sample, so that no backend's time is lost with its exit.
    std::vector<PGconn*> conns(clients, nullptr);
    const vela::bench::CpuSample before = vela::bench::sampleCpu(::getpid());
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        try {
          PGconn* conn = conns[c] = PQconnectdb(conninfo.c_str());
          if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
          for (int first = c * batch; first < total; first += clients * batch) {
            std::string payloads, nonces, metricLines;
            for (int k = first; k < std::min(total, first + batch); ++k) {
              const std::string server = "srvBload" + std::to_string(k % senders);
              const std::string ack = vela::central::newAckId();
              const std::string nonce = vela::central::newAckId();
              payloads += server + "\tnow\t" + ack +
                          "\t03m\tAALL150525101500316131abcdef123456SN\tpgv_load\tdb1\t10.0.0.1\t2000\t9000\t"
                          "AALL150525101500316131abcdef123456SN\tF03M150525101500316131abcdef123456SN|131\t" +
                          std::to_string(lines + 2) + "\t{1.5,2.5}\t" + nonce + "\t\\N\tnow\n";
              nonces += server + "\t" + nonce + "\t" + ack + "\tnow\n";
              for (int l = 0; l < lines; ++l) {
                metricLines += server + "\tnow\t" + ack + "\t" + std::to_string(l + 2) + "\t" + lineRows[l].first + "\t";
                vela::central::copyText(metricLines, lineRows[l].second);
                metricLines += "\t0\t\\N\n";
              }
            }
            run(conn, "BEGIN");
            copy(conn, "COPY payload_nonces (server_id, nonce, ack_id, received_at) FROM STDIN", nonces);
            copy(conn,
                 "COPY payloads (server_id, at, ack_id, band, collector_id, request_id, host_name, local_ip, "
                 "sealed_size, original_size, header, footer, line_count, figures, nonce, collected_at, received_at) "
                 "FROM STDIN",
                 payloads);
            copy(conn, "COPY metric_lines (server_id, at, ack_id, line_no, metric, fields, output_no, duration) FROM STDIN",
                 metricLines);
            run(conn, "COMMIT");
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "vela_copy_ceiling: %s\n", e.what());
          failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const vela::bench::CpuSample used = vela::bench::sampleCpu(::getpid()) - before;
    for (PGconn* conn : conns) PQfinish(conn);
    if (failed) throw std::runtime_error("a client failed");
    std::printf("%d clients, %d payloads of %d lines in transactions of %d: %.2f s, %.0f payloads/s, %.0f lines/s\n",
                clients, total, lines, batch, seconds, total / seconds, static_cast<double>(total) * lines / seconds);
    vela::bench::printCpuPerPayload("clients", used, total);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vela_copy_ceiling: %s\n", e.what());
    status = 1;
  }
  superuserSQL("DROP DATABASE IF EXISTS " + name + " WITH (FORCE);\nDROP ROLE IF EXISTS " + name + ";\n");
  return status;
}
