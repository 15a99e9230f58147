#!/usr/bin/env bash
# Starts the local PostgreSQL 15 cluster the tests run against.
set -euo pipefail
if ! pg_lsclusters -h 2>/dev/null | grep -q '^15 *main'; then
  pg_createcluster 15 main >/dev/null
fi
pg_ctlcluster 15 main start 2>/dev/null || true
for _ in $(seq 1 30); do
  pg_isready -q -h /var/run/postgresql && exit 0
  sleep 1
done
echo "PostgreSQL 15 did not become ready" >&2
exit 1
