#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", directory build-fuzz) and runs them.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   fuzz each target for SECONDS (default 600), one after
#                                       another, on a copy of its committed corpus
#   fuzz/run.sh --smoke [TARGET...]     run each target once over its committed corpus only
#
# Without TARGET every target runs. Fuzzing keeps its grown corpora, logs and crashing inputs
# under $VELA_FUZZ_FINDINGS (default /tmp/pg_vela-fuzz), outside the repository; a crashing
# input belongs in tests/fixtures/fuzz/<target>/ once the fault is fixed. The exit status is
# non-zero when any target crashed or failed one of its checks.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_schedule fuzz_settings fuzz_flags fuzz_os_cpu fuzz_os_memory fuzz_os_disk
             fuzz_os_network fuzz_os_processes fuzz_os_system fuzz_pg_lines fuzz_patroni
             fuzz_service_payload)
corpora=tests/fixtures/fuzz
findings=${VELA_FUZZ_FINDINGS:-/tmp/pg_vela-fuzz}

smoke=0
seconds=600
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -d "$corpora/$t" ] || { echo "fuzz/run.sh: unknown target $t" >&2; exit 2; }
done

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f build-fuzz/build.ninja ]; then
  cmake --preset fuzz "${launcher[@]}" >/dev/null
fi
# Quiet when it builds; a failed build shows why.
if ! build_log=$(ninja -C build-fuzz -j2 "${targets[@]}" 2>&1); then
  echo "$build_log" >&2
  echo "fuzz/run.sh: the fuzz targets did not build" >&2
  exit 1
fi

# Leaks are reported as crashes too; a parser that allocates per input must give it back.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

status=0
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/$t
  if [ "$smoke" -eq 1 ]; then
    mkdir -p "$findings/smoke"
    log=$findings/smoke/$t.log
    if ! "$bin" -runs=0 -artifact_prefix="$findings/smoke/$t-" "$corpora/$t" >"$log" 2>&1; then
      echo "FAIL $t (smoke, log $log)"
      grep -E -A1 'fuzz check failed|runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer' \
        "$log" | head -n 6
      status=1
    else
      echo "ok   $t (smoke, $(find "$corpora/$t" -type f | wc -l) inputs)"
    fi
    continue
  fi
  work=$findings/$t
  mkdir -p "$work/corpus" "$work/crashes"
  cp -n "$corpora/$t"/* "$work/corpus/" 2>/dev/null || true
  log=$work/fuzz-$(date +%Y%m%d-%H%M%S).log
  start=$(date +%s)
  rc=0
  dict=()
  case $t in fuzz_os_*) dict=(-dict=fuzz/os.dict) ;; esac
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$work/crashes/" "$work/corpus" >"$log" 2>&1 || rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1 || echo "?")
  echo "$t: ${seconds}s asked, $(( $(date +%s) - start ))s ran, $execs execs, exit $rc, log $log"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|fuzz check failed|runtime error|Test unit written' "$log" | head -n 5
    status=1
  fi
done
exit "$status"
