#!/usr/bin/env bash
# Installs what is needed, builds, and runs one local collection of band 03m from the build
# tree (the payload is printed, nothing is sent). Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build pg_vela
exec ./build/pg_vela -local-only -freq 03m
