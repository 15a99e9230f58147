#!/usr/bin/env bash
# Ingest load on the reference central service: many concurrent senders post sealed payloads
# over HTTPS on loopback; storage in the local PostgreSQL 15 cluster is on. Prints payloads per
# second and latency percentiles. Arguments go to vela_ingest_load (--senders, --payloads, --lines,
# --rate for an offered load, --expired-lines to drop a filled day meanwhile).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vela_ingest_load pg_vela_central >/dev/null
bash scripts/start_test_cluster.sh
exec build/bench/vela_ingest_load "$@"
