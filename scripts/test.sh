#!/usr/bin/env bash
# Installs what is needed, builds, starts the local PostgreSQL 15 cluster and runs every test,
# the PostgreSQL catalogue also against servers of the major versions 13 to 18, and ends with a
# short run of the fuzz targets over their corpora.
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
# The catalogue against a server of every major version from 13 to 18, then every test against
# the local cluster; both run even when the first fails.
versions=0
bash scripts/pg_versions.sh || versions=$?
(cd build && ctest --output-on-failure -j2)
# Every fuzz target once over its committed corpus, the inputs that found faults included.
bash fuzz/run.sh --smoke
exit "$versions"
