#!/usr/bin/env bash
# Installs what is needed, builds, starts the local PostgreSQL 15 cluster and runs every test.
# Idempotent: run it as often as you like.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
bash scripts/start_test_cluster.sh
if [ -f scripts/prepare_test_cluster.sh ]; then
  bash scripts/prepare_test_cluster.sh
fi
cd build && ctest --output-on-failure -j2
