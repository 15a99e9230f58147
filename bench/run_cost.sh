#!/usr/bin/env bash
# Usage: bash bench/run_cost.sh [band] [extra flags...]
# Builds the agent if needed and reports the cost of one local run of the band (default 03m).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/pg_vela ] || { cmake -S . -B build -G Ninja >/dev/null && ninja -C build pg_vela; }
exec python3 bench/run_cost.py build/pg_vela "$@"
