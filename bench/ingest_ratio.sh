#!/usr/bin/env bash
# The service's ingest rate as a share of what PostgreSQL itself takes here: rounds of the COPY
# ceiling (vela_copy_ceiling) and the service under load (vela_ingest_load, 32 senders, payloads
# of 131 lines), one right after the other. The machine's speed drifts from minute to minute, so
# only a ceiling and a service run of the same round are compared.
#
#   bash bench/ingest_ratio.sh [ROUNDS] [PAYLOADS_PER_SENDER]   (defaults: 4 rounds, 160 payloads)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-4}
payloads=${2:-160}
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ && "$payloads" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash bench/ingest_ratio.sh [ROUNDS] [PAYLOADS_PER_SENDER] (counts of at least 1)" >&2
  exit 2
fi
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vela_ingest_load vela_copy_ceiling pg_vela_central >/dev/null
bash scripts/start_test_cluster.sh

# The figure before " payloads/s" in a tool's summary line.
rate_of() { sed -nE 's/.* ([0-9.]+) payloads\/s.*/\1/p' | tail -1; }
# "<who> N us, PostgreSQL N us" of a tool's CPU line.
cpu_of() { sed -nE 's/^cpu per payload: (.* us, PostgreSQL [0-9]+ us).*/\1/p'; }

ratios=()
for round in $(seq 1 "$rounds"); do
  ceiling_out=$(build/bench/vela_copy_ceiling --senders 32 --payloads "$payloads" --lines 131 2>&1)
  service_out=$(build/bench/vela_ingest_load --senders 32 --payloads "$payloads" --lines 131 2>&1)
  ceiling=$(rate_of <<<"$ceiling_out")
  service=$(rate_of <<<"$service_out")
  if [[ -z "$ceiling" || -z "$service" ]]; then
    echo "round $round: a run gave no rate (ceiling '$ceiling', service '$service')" >&2
    exit 1
  fi
  ratio=$(awk -v s="$service" -v c="$ceiling" 'BEGIN { printf "%.2f", s / c }')
  ratios+=("$ratio")
  printf 'round %d: ceiling %s payloads/s, service %s payloads/s, ratio %s\n' "$round" "$ceiling" "$service" "$ratio"
  printf '  cpu per payload, ceiling run: %s; service run: %s\n' "$(cpu_of <<<"$ceiling_out")" "$(cpu_of <<<"$service_out")"
done
printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ v[NR] = $1; sum += $1 } END { printf "ratio over %d rounds: %.2f to %.2f, mean %.2f\n", NR, v[1], v[NR], sum / NR }'
