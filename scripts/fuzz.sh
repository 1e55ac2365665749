#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer and both
# sanitizers into build-fuzz, runs every target (or the ones named) for the
# given seconds side by side, starting from the seed corpus of the tree, and
# prints the executions and findings of each. Exit 1 when anything was found.
#   scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
scripts/setup.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON -DTARN_TESTS=OFF \
  -DTARN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# The window layer and Qt keep what they allocate until exit: leaks are
# looked for only in the targets without them.
leaky="receive reply send command_line"
work=$PWD/build-fuzz/runs
pids=()
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  leaks=1
  case " $leaky " in *" $t "*) leaks=0 ;; esac
  # The first corpus directory takes what the run finds new; the seeds stay as they are.
  ( exec env ASAN_OPTIONS=detect_leaks=$leaks QT_QPA_PLATFORM=offscreen \
      "$PWD/build-fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
      -rss_limit_mb=4096 -detect_leaks=$leaks -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" "$dir/corpus" "$PWD/tests/fuzz/corpus/$t" ) >"$dir/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do wait "${pids[$i]}" || true; done

printf '%-14s %14s %9s\n' target executions findings
for t in "${targets[@]}"; do
  dir=$work/$t
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  found=$(find "$dir/findings" -type f | wc -l)
  printf '%-14s %14s %9s\n' "$t" "${runs:-?}" "$found"
  if [ "$found" -ne 0 ] || [ -z "$runs" ]; then
    status=1
    grep -a -m3 -E 'invariant broken|ERROR:|not checked yet' "$dir/log" | cut -c1-300 || true
    echo "  (log: $dir/log, inputs: $dir/findings)"
  fi
  grep -a -h 'not checked yet' "$dir/log" | sort -u | sed 's/^/  /' || true
done
exit $status
