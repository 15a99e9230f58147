#!/usr/bin/env bash
# The whole online cycle on this one machine: installs what is needed, builds the agent with its
# regional endpoints, panel and CA bundle on loopback (its own build directory and build
# settings) together with the reference central service, starts the local PostgreSQL cluster and
# the service, then runs the agent for band 03m: it enrolls (first run only), delivers its
# payload and prints the summary. Finally it shows a few of the metric rows the service stored.
#
# Idempotent: the test CA, the service's database and the agent's files are kept between runs,
# so a second run reuses the enrollment. The service is stopped when the script ends.
#
#   bash scripts/run_local.sh               the online cycle against the local service
#   bash scripts/run_local.sh --local-only  one local-only collection (hosts without the service)
#   bash scripts/run_local.sh --serve       the online cycle, then the service keeps running (for
#                                           the web panel) until Ctrl-C
#   bash scripts/run_local.sh --cost        the online cycle, then bench/online_cost.py: what
#                                           sending costs the agent, measured on loopback
#
# VELA_LOCAL_PORT (default 18643) is the port of the service's three HTTPS listeners
# (127.0.0.2, 127.0.0.3, 127.0.0.4).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

if [ "${1:-}" = "--local-only" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build pg_vela
  exec ./build/pg_vela -local-only -freq 03m
fi

port=${VELA_LOCAL_PORT:-18643}
build=$PWD/build-online
state=$build/central  # test CA, server certificate, database password, service log
agent=$build/agent    # the agent's own directory: executable, settings and identity files
role=vela_local
mkdir -p "$state" "$agent"

# Build settings of this machine's region: every region points at the local service.
api="https://127.0.0.2:$port/vla/v3x/ingest;https://127.0.0.3:$port/vla/v3x/ingest;https://127.0.0.4:$port/vla/v3x/ingest"
settings=()
for code in BR AU CA EU; do
  settings+=("-DPG_VELA_${code}_API_URLS=$api"
             "-DPG_VELA_${code}_PANEL_URL=https://127.0.0.2:$port"
             "-DPG_VELA_${code}_ADMIN_URL=https://127.0.0.2:$port"
             "-DPG_VELA_${code}_DOWNLOAD_URL=https://127.0.0.2:$port/pg_vela/latest")
done
# No cloud metadata service on loopback: nothing listens there, so the probes end at once.
settings+=("-DPG_VELA_CA_BUNDLE=$state/ca.pem"
           "-DPG_VELA_METADATA_ADDR=127.0.0.10:$port"
           "-DPG_VELA_GCP_METADATA_HOST=127.0.0.11:$port")
bench=OFF
[ "${1:-}" = "--cost" ] && bench=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPG_VELA_TESTS=OFF \
  -DPG_VELA_BENCH=$bench "${settings[@]}" >/dev/null
ninja -C "$build" pg_vela pg_vela_central

bash scripts/start_test_cluster.sh

# The test CA and the server certificate for the loopback addresses, made once.
if [ ! -f "$state/ca.pem" ] || [ ! -f "$state/server.pem" ]; then
  (
    cd "$state"
    umask 077
    printf '%s\n' "subjectAltName=IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,DNS:localhost" \
      "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" >server.ext
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.pem -days 3650 -subj '/CN=pg_vela local CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -out server.csr -subj '/CN=127.0.0.2' 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 3650 -extfile server.ext 2>/dev/null
    chmod 644 ca.pem server.pem
    rm -f server.csr
  )
fi

# The service's login role, with a password of its own kept beside the CA; the service creates
# its database on first connect and keeps it, and with it the enrollment, for the next run.
if [ ! -s "$state/db.password" ]; then
  (umask 077 && openssl rand -hex 24 >"$state/db.password")
fi
password=$(cat "$state/db.password")
if [ "$(su - postgres -c "psql -X -t -A -c \"SELECT 1 FROM pg_roles WHERE rolname = '$role'\"")" != 1 ]; then
  su - postgres -c "psql -X -q -c \"CREATE ROLE $role LOGIN CREATEDB\"" >/dev/null
fi
su - postgres -c "psql -X -q -v ON_ERROR_STOP=1" >/dev/null <<SQL
ALTER ROLE $role PASSWORD '$password';
SQL

(umask 077 && openssl rand -hex 24 >"$state/admin.token")
rm -f "$state/ready.json"
PGPASSWORD=$password "$build/service/pg_vela_central" \
  --https "127.0.0.2:$port" --https "127.0.0.3:$port" --https "127.0.0.4:$port" \
  --cert "$state/server.pem" --key "$state/server.key" \
  --db "host=127.0.0.1 port=5432 dbname=$role user=$role" --region br \
  --panel-url "https://127.0.0.2:$port" --admin 127.0.0.1:0 \
  --admin-token-file "$state/admin.token" --ready-file "$state/ready.json" \
  --operator-token-file "$state/operator.token" \
  --threads 4 --db-connections 2 >"$state/service.log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  [ -f "$state/ready.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "pg_vela_central did not start:" >&2
    cat "$state/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$state/ready.json" ]; then
  echo "pg_vela_central did not become ready" >&2
  exit 1
fi

# The agent lives in a directory of its own, where it keeps its settings and identity files.
install -m 0755 "$build/pg_vela" "$agent/pg_vela"
status=0
env -u LOCAL_ONLY -u SEND_TO_API "$agent/pg_vela" -region br -freq 03m </dev/null || status=$?

server_id=$(sed -n 's/^server_id_ext *= *"\([^"]*\)".*/\1/p' "$agent/pg_vela.id" 2>/dev/null || true)
echo
echo "Stored by the central service for ${server_id:-this host} (latest 10 metric rows):"
PGPASSWORD=$password psql -X -h 127.0.0.1 -U "$role" -d "$role" -P pager=off -c \
  "SELECT at, metric, array_to_string(fields, '|') AS fields FROM metric_lines
    WHERE server_id = '${server_id//\'/}' ORDER BY at DESC, line_no LIMIT 10"
if [ "$status" -eq 0 ] && [ "${1:-}" = "--cost" ]; then
  echo
  ninja -C "$build" vela_handshake >/dev/null
  python3 bench/online_cost.py "$build/pg_vela" "$agent" 9 "$state/ca.pem"
fi
echo
if [ "${1:-}" = "--serve" ]; then
  echo "The web panel: https://127.0.0.2:$port/vla/server/${server_id:-} (test CA $state/ca.pem,"
  echo "operator token in $state/operator.token). The service runs until Ctrl-C."
  wait "$service_pid" || true
else
  echo "The service stops with this script; bash scripts/run_local.sh --serve keeps it running"
  echo "for the web panel at the dashboard address above."
fi
exit "$status"
