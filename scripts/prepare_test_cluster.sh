#!/usr/bin/env bash
# Configures the local PostgreSQL 15 test cluster for the PostgreSQL catalogue tests, after
# scripts/start_test_cluster.sh has started it: pg_stat_statements must be preloaded and
# prepared transactions allowed, both of which only take effect after a restart.
# Idempotent: the cluster is restarted only when a running setting differs from the wanted one,
# so a second call leaves a cluster (and the sessions of other tests) alone.
set -euo pipefail

version=15
cluster=main
conf_file=/etc/postgresql/$version/$cluster/conf.d/pg_vela_tests.conf
want_preload=pg_stat_statements
want_prepared=10

show() {
  su - postgres -c "psql -X -t -A -c 'SHOW $1'"
}

cat >"$conf_file.tmp" <<EOF
# Written by scripts/prepare_test_cluster.sh for the pg_vela tests.
shared_preload_libraries = '$want_preload'
max_prepared_transactions = $want_prepared
EOF
if ! cmp -s "$conf_file.tmp" "$conf_file" 2>/dev/null; then
  chown postgres:postgres "$conf_file.tmp"
  mv "$conf_file.tmp" "$conf_file"
else
  rm -f "$conf_file.tmp"
fi

if [ "$(show shared_preload_libraries)" != "$want_preload" ] ||
   [ "$(show max_prepared_transactions)" != "$want_prepared" ]; then
  pg_ctlcluster "$version" "$cluster" restart
  for _ in $(seq 1 30); do
    pg_isready -q -h /var/run/postgresql && break
    sleep 1
  done
fi

if [ "$(show shared_preload_libraries)" != "$want_preload" ] ||
   [ "$(show max_prepared_transactions)" != "$want_prepared" ]; then
  echo "PostgreSQL test cluster did not take the test settings" >&2
  exit 1
fi
