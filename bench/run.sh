#!/usr/bin/env bash
# The benchmarks: the log's cost per line, the cost per file of 10,000 small
# files fetched into one directory, then a 1 GiB send and fetch against
# the real peer (Debian's in.rshd and rcp on loopback), each timed against
# Debian's own rcp in the same run, with tarn's peak memory.
#
#   bench/run.sh                  as root, from anywhere in the checkout
#
# Environment:
#   BENCH_ROUNDS=5                timed rounds of each program per direction
#   BENCH_SIZE_MIB=1024           size of the big file
#   BENCH_BUDGET_S=100            seconds one direction may take; fewer rounds
#                                 (at least 3) when the first one shows it is slow
#   BENCH_TIMEOUT_S=120           a run of tarn or rcp that takes longer fails
#   TARN_PEER_ADDR                the peer's loopback address (default: the
#                                 first free one of 127.0.0.240-249)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build
rounds=${BENCH_ROUNDS:-5}
size_mib=${BENCH_SIZE_MIB:-1024}
budget=${BENCH_BUDGET_S:-100}
limit=${BENCH_TIMEOUT_S:-120}
addr=${TARN_PEER_ADDR:-127.0.0.240}
[[ $addr =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "bench: not a loopback address: $addr" >&2; exit 1; }

say() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# --- build -----------------------------------------------------------------
# The tests' configuration may have left the benchmarks out.
if ! grep -q '^TARN_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -DTARN_BENCH=ON >/dev/null || die "cmake could not configure $build"
fi
if ! build_output=$(cmake --build "$build" --target tarn log_bench pump_bench receive_bench -j"$(nproc)" 2>&1); then
  printf '%s\n' "$build_output" >&2
  die "the build failed"
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
if grep -q '^TARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  say "warning: $build is a sanitizer build; its numbers are not tarn's"
fi
say "build: $build (${build_type:-RelWithDebInfo})"

tmp=$(mktemp -d /tmp/tarn-bench.XXXXXX)
peer_started=0
remote_dir=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if ((peer_started)); then
    TARN_PEER_STATE=$tmp/peer "$root/tests/peers/real-peer.sh" stop "$addr" || true
  fi
  if [[ -n $remote_dir ]]; then rm -rf -- "$remote_dir"; fi
  rm -rf -- "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Qt wants a runtime directory of its own; the settings go to a private one.
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

# --- the log ---------------------------------------------------------------
say ""
say "== log lines"
timeout 280 "$build/log_bench"
say ""
say "== per-block calls"
timeout 280 "$build/pump_bench"
say ""
say "== many small files into one directory"
timeout 280 "$build/receive_bench"

# --- the transfers -----------------------------------------------------------
say ""
if [[ $(id -u) -ne 0 ]]; then
  say "== send and fetch: skipped, they need root (port 514, the peer's user)"
  exit 0
fi
TARN_PEER_STATE=$tmp/peer "$root/tests/peers/real-peer.sh" check || exit 1
if [[ ! -x /usr/bin/time ]]; then
  say "installing GNU time (package time)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q time </dev/null >/dev/null ||
    { apt-get update -q </dev/null >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q time </dev/null >/dev/null; }
fi

# 240 is the peer's usual address; another user of it (a developer's peer
# started by hand) makes the run take the next free one up to 249.
if [[ -n ${TARN_PEER_ADDR:-} ]]; then
  candidates=("$addr")
else
  candidates=(127.0.0.{240..249})
fi
peer_env=""
for candidate in "${candidates[@]}"; do
  if peer_env=$(TARN_PEER_STATE=$tmp/peer "$root/tests/peers/real-peer.sh" start "$candidate" 2>"$tmp/peer.err"); then
    addr=$candidate
    peer_started=1
    break
  fi
done
((peer_started)) || { cat "$tmp/peer.err" >&2; die "the real peer did not start on ${candidates[*]}"; }
eval "$peer_env"
say "peer: in.rshd on $addr:514"
remote_dir=$TARN_PEER_HOME/bench-$$
install -d -o "$TARN_PEER_USER" -g "$TARN_PEER_USER" -m 0755 "$remote_dir" "$remote_dir/src"
remote=$TARN_PEER_USER@$TARN_PEER_ADDR

# tarn names itself to the peer with the local user of its settings; Debian's
# rcp sends the real one (root). Both are in the peer's ~/.rhosts.
export XDG_CONFIG_HOME=$tmp/config
mkdir -p "$XDG_CONFIG_HOME/tarn"
printf '[Tarn]\nluser=%s\noptions=4\n' "$TARN_PEER_CLIENT_USER" >"$XDG_CONFIG_HOME/tarn/tarn.ini"

# Names that are already DOS 8.3, so a fetch asks for no local name.
big=$tmp/big.bin
mid=$tmp/mid.bin
say "== making the test files ($size_mib MiB and 64 MiB, random)"
head -c $((size_mib << 20)) /dev/urandom >"$big"
head -c $((64 << 20)) /dev/urandom >"$mid"
install -o "$TARN_PEER_USER" -g "$TARN_PEER_USER" -m 0644 "$big" "$mid" "$remote_dir/src/"
mkdir "$tmp/got"
sync

now() { date +%s.%N; }

# Runs one copy: "$@" is the command. Sets run_s (wall seconds) and run_kib
# (peak RSS). The old copy goes first and the disk is synced, so every run
# starts alike.
run_copy() {
  local dest=$1 size=$2 label=$3
  shift 3
  rm -f -- "$dest"
  sync
  local t0 t1 rc=0
  t0=$(now)
  /usr/bin/time -o "$tmp/rss" -f '%M' timeout "$limit" "$@" >"$tmp/out" 2>&1 </dev/null || rc=$?
  t1=$(now)
  run_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  run_kib=$(tail -n 1 "$tmp/rss" | tr -dc 0-9)
  local got
  got=$(stat -c %s -- "$dest" 2>/dev/null || echo missing)
  if ((rc == 124)); then
    # tarn keeps its window open after a copy with errors; after a clean
    # one it has to end by itself.
    die "$label did not end within ${limit}s (the copy has $got of $size bytes)"
  fi
  ((rc == 0)) || { cat "$tmp/out" >&2; die "$label failed with exit code $rc"; }
  [[ $got == "$size" ]] || die "$label: the copy has $got bytes, not $size"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# One direction: alternating rounds of tarn and rcp, the order swapped every
# round. $1 is the name, $2 the file both must produce, $3 the source file
# (for cmp), then the two commands separated by "--".
bench_direction() {
  local name=$1 dest=$2 source=$3
  shift 3
  local tarn_cmd=() rcp_cmd=()
  while [[ $1 != -- ]]; do tarn_cmd+=("$1"); shift; done
  shift
  rcp_cmd=("$@")
  local size
  size=$(stat -c %s -- "$source")
  local tarn_times=() rcp_times=() ratios=() tarn_peak=0 rcp_peak=0 n=$rounds i
  say ""
  say "== $name: $((size >> 20)) MiB"
  for ((i = 1; i <= n; i++)); do
    local t r order who
    if ((i % 2)); then order="tarn rcp"; else order="rcp tarn"; fi
    local start
    start=$(now)
    for who in $order; do
      if [[ $who == tarn ]]; then
        run_copy "$dest" "$size" "tarn $name" "${tarn_cmd[@]}"
        t=$run_s
        if ((run_kib > tarn_peak)); then tarn_peak=$run_kib; fi
      else
        run_copy "$dest" "$size" "rcp $name" "${rcp_cmd[@]}"
        r=$run_s
        if ((run_kib > rcp_peak)); then rcp_peak=$run_kib; fi
      fi
      if ((i == 1)); then
        cmp -s -- "$source" "$dest" || die "$who $name: the copy differs from the original"
      fi
    done
    tarn_times+=("$t")
    rcp_times+=("$r")
    ratios+=("$(awk -v a="$t" -v b="$r" 'BEGIN { printf "%.3f", a / b }')")
    printf 'round %d: tarn %7.3f s   rcp %7.3f s   tarn/rcp %6.2f\n' "$i" "$t" "$r" "${ratios[-1]}"
    if ((i == 1)); then
      # A slow machine gets fewer rounds, never fewer than 3.
      local per fit
      per=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%d", b - a + 1 }')
      fit=$((budget / per))
      if ((fit < 3)); then fit=3; fi
      if ((fit < n)); then
        n=$fit
        say "(slow machine: $n rounds)"
      fi
    fi
  done
  local tm rm_ rt
  tm=$(printf '%s\n' "${tarn_times[@]}" | median)
  rm_=$(printf '%s\n' "${rcp_times[@]}" | median)
  rt=$(printf '%s\n' "${ratios[@]}" | median | xargs printf '%.2f')
  local mbps_t mbps_r
  mbps_t=$(awk -v s="$size" -v t="$tm" 'BEGIN { printf "%.0f", s / 1048576 / t }')
  mbps_r=$(awk -v s="$size" -v t="$rm_" 'BEGIN { printf "%.0f", s / 1048576 / t }')
  say "median: tarn $tm s ($mbps_t MiB/s)   rcp $rm_ s ($mbps_r MiB/s)"
  say "median ratio tarn/rcp: $rt   (ratio of the medians: $(awk -v a="$tm" -v b="$rm_" 'BEGIN { printf "%.2f", a / b }'))"
  say "peak memory: tarn $(mib "$tarn_peak"), rcp $(mib "$rcp_peak")"
  rm -f -- "$dest"
}

# Peak memory of one tarn run on the 64 MiB file: it must not grow with size.
small_peak() {
  local dest=$1 size
  size=$(stat -c %s -- "$mid")
  shift
  run_copy "$dest" "$size" "tarn (64 MiB)" "$@"
  cmp -s -- "$mid" "$dest" || die "tarn (64 MiB): the copy differs from the original"
  say "peak memory, tarn on 64 MiB: $(mib "$run_kib") ($run_s s)"
  rm -f -- "$dest"
}

bench_direction send "$remote_dir/big.bin" "$big" \
  "$build/tarn" "$big" "$remote:bench-$$" -- rcp "$big" "$remote:bench-$$"
small_peak "$remote_dir/mid.bin" "$build/tarn" "$mid" "$remote:bench-$$"

bench_direction fetch "$tmp/got/big.bin" "$big" \
  "$build/tarn" "$remote:bench-$$/src/big.bin" "$tmp/got" -- rcp "$remote:bench-$$/src/big.bin" "$tmp/got"
small_peak "$tmp/got/mid.bin" "$build/tarn" "$remote:bench-$$/src/mid.bin" "$tmp/got"
