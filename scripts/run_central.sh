#!/usr/bin/env bash
# Starts the reference central service (pg_vela_central) in the foreground on loopback, with
# storage in the local PostgreSQL 15 cluster. Builds it, makes a test CA and a server
# certificate for 127.0.0.1-127.0.0.5 in build/loopback when missing (the CA the loopback build of
# the agent trusts), and a PostgreSQL role vela_central that may create the service's
# database. The web panel's operator token is in build/loopback/operator.token once the service
# has started on a new database. Arguments are added to the service's command line. Ctrl-C stops
# it.
#
#   bash scripts/run_central.sh [--release-dir DIR] [--http 127.0.0.2:8080] ...
#
# Environment: PORT (default: the build's VELA_LOOPBACK_PORT, else 18443), ADDRESSES (default
# "127.0.0.2 127.0.0.3 127.0.0.4"), REGION (default br).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build pg_vela_central >/dev/null
bash scripts/start_test_cluster.sh

port=${PORT:-$(sed -n 's/^VELA_LOOPBACK_PORT:STRING=//p' build/CMakeCache.txt)}
port=${port:-18443}
dir=build/loopback
mkdir -p "$dir"
if [ ! -f "$dir/ca.pem" ] || [ ! -f "$dir/server.pem" ] || [ ! -f "$dir/server.key" ]; then
  (
    cd "$dir" && umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.pem -days 3650 -subj '/CN=pg_vela loopback test CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -out server.csr -subj '/CN=127.0.0.2'
    printf '%s\n' \
      'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,DNS:localhost' \
      'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature' 'extendedKeyUsage=serverAuth' \
      >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 3650 -extfile server.ext
    chmod 644 ca.pem server.pem
    rm -f server.csr
  ) >/dev/null 2>&1
fi

# The service logs in over TCP as the role vela_central (names beginning with pg_ are reserved
# for the server's own roles), whose password lives only in a
# pgpass file beside the certificates (mode 0600); the role may create the service's database.
pgpass=$PWD/$dir/central.pgpass
if [ ! -s "$pgpass" ]; then
  password=$(openssl rand -hex 24)
  su - postgres -c "psql -X -q -v ON_ERROR_STOP=1" <<SQL >/dev/null
DO \$\$BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vela_central') THEN
    CREATE ROLE vela_central LOGIN CREATEDB;
  END IF;
END\$\$;
ALTER ROLE vela_central PASSWORD '$password';
SQL
  (umask 077 && echo "127.0.0.1:5432:*:vela_central:$password" >"$pgpass")
fi
export PGPASSFILE=$pgpass

# The web panel's operator token is written here at the service's first start on its database.
args=(--cert "$dir/server.pem" --key "$dir/server.key" --region "${REGION:-br}"
      --operator-token-file "$dir/operator.token"
      --db "host=127.0.0.1 port=5432 user=vela_central dbname=pg_vela_central")
for a in ${ADDRESSES:-127.0.0.2 127.0.0.3 127.0.0.4}; do args+=(--https "$a:$port"); done
exec build/service/pg_vela_central "${args[@]}" "$@"
