#!/usr/bin/env bash
# The benchmarks: the log's cost per line, the per-block calls and the cost
# per file of 10,000 small files fetched into one directory, then the
# transfers against the real peer (Debian's in.rshd and rcp on loopback), each
# timed against Debian's own rcp in the same run, alternating, with tarn's peak
# memory: a 1 GiB file each way, a plain TCP copy of the same file as the limit
# of this machine, a tree of 300 files of 1 KiB each way (-r), and a tree of
# 100 directories of 100 files each way. A summary table ends the run.
#
#   bench/run.sh                  as root, from anywhere in the checkout
#
# Environment:
#   BENCH_ROUNDS=5                timed rounds of each program per work
#   BENCH_SIZE_MIB=1024           size of the big file
#   BENCH_BUDGET_S=100            seconds one work may take; fewer rounds
#                                 (at least 3) when the first one shows it is slow
#   BENCH_TIMEOUT_S=120           a run of tarn or rcp on the big file that
#                                 takes longer fails
#   BENCH_TREE_TIMEOUT_S=1200     the same for a tree
#   BENCH_BIG_TREE_RCP_ROUNDS=1   rounds of Debian's rcp on the 10,000-file
#                                 trees (about 45 ms a file: minutes a round);
#                                 0 leaves rcp out there
#   BENCH_WORKS="transfers source paced ssh"  which works run against the peer:
#                                 transfers: the big file, the trees (and
#                                 the TCP copy); source: 10,000 files of
#                                 1 KiB from a fast scripted source, the
#                                 warnings remote, the big fetch against
#                                 the ideal reader (bench/fetch_reader);
#                                 paced: one file from a steady slow
#                                 source (1 KiB every 80 us), the processor
#                                 share of tarn and of Debian's rcp;
#                                 ssh: tarn -S ssh against scp -O (bench/ssh.sh)
#   BENCH_PACED_MIB=64            size of the paced source's file
#   BENCH_WARNINGS=1000000        warnings the warnings remote sends
#   BENCH_WARNING_ROUNDS=3        rounds of tarn and rcp against it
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
tree_limit=${BENCH_TREE_TIMEOUT_S:-1200}
big_tree_rcp_rounds=${BENCH_BIG_TREE_RCP_ROUNDS:-1}
works=${BENCH_WORKS:-transfers source paced ssh}
warning_count=${BENCH_WARNINGS:-1000000}
warning_rounds=${BENCH_WARNING_ROUNDS:-3}
addr=${TARN_PEER_ADDR:-127.0.0.240}
[[ $addr =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "bench: not a loopback address: $addr" >&2; exit 1; }

say() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# --- build -----------------------------------------------------------------
# The tests' configuration may have left the benchmarks out.
if ! grep -q '^TARN_BENCH:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -DTARN_BENCH=ON >/dev/null || die "cmake could not configure $build"
fi
if ! build_output=$(cmake --build "$build" --target tarn log_bench pump_bench receive_bench rcp_source fetch_reader -j"$(nproc)" 2>&1); then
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
tcp_listener=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if ((peer_started)); then
    TARN_PEER_STATE=$tmp/peer "$root/tests/peers/real-peer.sh" stop "$addr" || true
  fi
  if [[ -n $tcp_listener ]]; then kill "$tcp_listener" 2>/dev/null || true; fi
  if [[ -n ${source_pid:-} ]]; then kill "$source_pid" 2>/dev/null || true; fi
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
# Every run starts from these settings: a run writes its own back as it
# closes (a stopped one too), which would carry one work's remote into the next.
export XDG_CONFIG_HOME=$tmp/config
mkdir -p "$XDG_CONFIG_HOME/tarn"
fresh_settings() { printf '[Tarn]\nluser=%s\noptions=4\n' "$TARN_PEER_CLIENT_USER" >"$XDG_CONFIG_HOME/tarn/tarn.ini"; }
fresh_settings

# Names that are already DOS 8.3, so a fetch asks for no local name.
big=$tmp/big.bin
mid=$tmp/mid.bin
small_tree=$tmp/small
big_tree=$tmp/many
say "== making the test data ($size_mib MiB and 64 MiB, 300 files of 1 KiB, 100 x 100 files of 1 KiB; random)"
head -c $((size_mib << 20)) /dev/urandom >"$big"
head -c $((64 << 20)) /dev/urandom >"$mid"
# split names its pieces f000.dat, f001.dat ...: one call per directory.
mkdir "$small_tree" "$big_tree"
head -c $((300 << 10)) /dev/urandom | split -b 1024 -a 3 -d --additional-suffix=.dat - "$small_tree/f"
for ((d = 0; d < 100; d++)); do
  dir=$(printf '%s/d%03d' "$big_tree" "$d")
  mkdir "$dir"
  head -c $((100 << 10)) /dev/urandom | split -b 1024 -a 3 -d --additional-suffix=.dat - "$dir/f"
done
install -o "$TARN_PEER_USER" -g "$TARN_PEER_USER" -m 0644 "$big" "$mid" "$remote_dir/src/"
cp -r "$small_tree" "$big_tree" "$remote_dir/src/"
chown -R "$TARN_PEER_USER:$TARN_PEER_USER" "$remote_dir/src"
mkdir "$tmp/got"
sync

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else if (a / b < 0.1) printf "%.3f", a / b; else printf "%.2f", a / b }'; }
# Half the range of a series as a share of its median, e.g. "4%".
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; if (m > 0) printf "+-%.0f%%", (v[NR] - v[1]) / 2 / m * 100 }'; }

# The files of a tree with their sizes, for comparing a copy with its original.
listing() { (cd "$1" && find . -type f -printf '%P %s\n' | sort); }

# Checks that dest is a whole copy of source (a file or a tree); cmp and diff
# only on request (the first round), the sizes always.
check_copy() {
  local label=$1 source=$2 dest=$3 full=$4
  if [[ -f $source ]]; then
    local size got
    size=$(stat -c %s -- "$source")
    got=$(stat -c %s -- "$dest" 2>/dev/null || echo missing)
    [[ $got == "$size" ]] || die "$label: the copy has $got bytes, not $size"
    if ((full)); then cmp -s -- "$source" "$dest" || die "$label: the copy differs from the original"; fi
  else
    [[ $(listing "$source") == "$(listing "$dest" 2>/dev/null)" ]] ||
      die "$label: the copy has other files or sizes than the original"
    if ((full)); then diff -r -q -- "$source" "$dest" >/dev/null || die "$label: the copy differs from the original"; fi
  fi
}

# Runs one copy: "$@" is the command. Sets run_s (wall seconds) and run_kib
# (peak RSS). The old copy goes first and the disk is synced, so every run
# starts alike.
run_copy() {
  local label=$1 source=$2 dest=$3 timeout_s=$4 full=$5
  shift 5
  rm -rf -- "$dest"
  sync
  fresh_settings
  local t0 t1 rc=0
  t0=$(now)
  /usr/bin/time -o "$tmp/rss" -f '%M' timeout "$timeout_s" "$@" >"$tmp/out" 2>&1 </dev/null || rc=$?
  t1=$(now)
  run_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  run_kib=$(tail -n 1 "$tmp/rss" | tr -dc 0-9)
  if ((rc == 124)); then
    # tarn keeps its window open after a copy with errors; after a clean
    # one it has to end by itself.
    cat "$tmp/out" >&2
    die "$label did not end within ${timeout_s}s"
  fi
  ((rc == 0)) || { cat "$tmp/out" >&2; die "$label failed with exit code $rc"; }
  check_copy "$label" "$source" "$dest" "$full"
}

# The summary: one row per work, filled by bench_work.
summary=()
declare -A tarn_median

# One work: alternating rounds of tarn and rcp, the order swapped every round.
# $1 the name, $2 the original (file or tree), $3 what both must produce, $4
# the timeout of one run, $5 the rounds of rcp (-1: as many as tarn's), then
# the two commands separated by "--". Set for one call: other_name (what the
# second command is, "rcp"), summary_name (the array that gets the row,
# "summary") and run_timer (a function that sets run_s after each run, in
# place of the wall time).
bench_work() {
  local name=$1 source=$2 dest=$3 timeout_s=$4 rcp_rounds=$5
  shift 5
  local tarn_cmd=() rcp_cmd=()
  while [[ $1 != -- ]]; do tarn_cmd+=("$1"); shift; done
  shift
  rcp_cmd=("$@")
  local tarn_times=() rcp_times=() ratios=() tarn_peak=0 rcp_peak=0 n=$rounds i
  local other=${other_name:-rcp}
  local -n rows=${summary_name:-summary}
  say ""
  say "== $name"
  for ((i = 1; i <= n; i++)); do
    local t="" r="" order who start
    if ((i % 2)); then order="tarn rcp"; else order="rcp tarn"; fi
    start=$(now)
    for who in $order; do
      if [[ $who == tarn ]]; then
        run_copy "tarn $name" "$source" "$dest" "$timeout_s" $((i == 1)) "${tarn_cmd[@]}"
        if [[ -n ${run_timer:-} ]]; then "$run_timer"; fi
        t=$run_s
        tarn_times+=("$t")
        if ((run_kib > tarn_peak)); then tarn_peak=$run_kib; fi
      elif ((rcp_rounds < 0 || i <= rcp_rounds)); then
        run_copy "$other $name" "$source" "$dest" "$timeout_s" $((i == 1)) "${rcp_cmd[@]}"
        if [[ -n ${run_timer:-} ]]; then "$run_timer"; fi
        r=$run_s
        rcp_times+=("$r")
        if ((run_kib > rcp_peak)); then rcp_peak=$run_kib; fi
      fi
    done
    if [[ -n $r ]]; then
      ratios+=("$(ratio "$t" "$r")")
      printf 'round %d: tarn %8.3f s   %s %8.3f s   tarn/%s %6.2f\n' "$i" "$t" "$other" "$r" "$other" "${ratios[-1]}"
    else
      printf 'round %d: tarn %8.3f s\n' "$i" "$t"
    fi
    if ((i == 1)); then
      # A slow machine gets fewer rounds, never fewer than 3. A single rcp
      # round on request does not count against tarn's.
      local per fit
      if ((rcp_rounds < 0)); then
        per=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%d", b - a + 1 }')
      else
        per=$(awk -v a="$t" 'BEGIN { printf "%d", a + 1 }')
      fi
      fit=$((budget / per))
      if ((fit < 3)); then fit=3; fi
      if ((fit < n)); then
        n=$fit
        say "(slow: $n rounds)"
      fi
    fi
  done
  local tm rm_="" rt="-" line
  tm=$(printf '%s\n' "${tarn_times[@]}" | median)
  tarn_median[$name]=$tm
  line="median: tarn $tm s (spread $(spread "${tarn_times[@]}"))"
  if ((${#rcp_times[@]})); then
    rm_=$(printf '%s\n' "${rcp_times[@]}" | median)
    line+="   $other $rm_ s (spread $(spread "${rcp_times[@]}"))"
    # Paired rounds give the median of the ratios; a single rcp round the
    # ratio of tarn's median to it.
    if ((${#ratios[@]} >= 3)); then
      rt=$(ratio "$(printf '%s\n' "${ratios[@]}" | median)" 1)
    else
      rt=$(ratio "$tm" "$rm_")
    fi
  fi
  say "$line"
  if [[ -n $rm_ ]]; then say "ratio tarn/$other: $rt   (ratio of the medians: $(ratio "$tm" "$rm_"))"; fi
  say "peak memory: tarn $(mib "$tarn_peak")$( ((rcp_peak)) && echo ", $other $(mib "$rcp_peak")")"
  rows+=("$name|$tm|${rm_:--}|$rt|$(mib "$tarn_peak")|$other|$( ((rcp_peak)) && mib "$rcp_peak" || echo -)")
  rm -rf -- "$dest"
}

# Peak memory of one tarn run on the 64 MiB file: it must not grow with size.
small_peak() {
  local dest=$1
  shift
  run_copy "tarn (64 MiB)" "$mid" "$dest" "$limit" 1 "$@"
  say "peak memory, tarn on 64 MiB: $(mib "$run_kib") ($run_s s)"
  rm -f -- "$dest"
}

# The plain TCP copy of the big file: no protocol, large buffers, the same
# disks; the limit of this machine for one connection.
tcp_port=5140
tcp_copy() {
  local dest=$tmp/got/tcp.bin t0 t1 i
  rm -f -- "$dest"
  sync
  # socat -d -d logs "listening on" once it accepts connections.
  socat -d -d -u -b 131072 "TCP-LISTEN:$tcp_port,bind=$addr,reuseaddr" "OPEN:$dest,creat,trunc" \
    2>"$tmp/tcp.log" &
  tcp_listener=$!
  for ((i = 0; i < 200; i++)); do
    grep -q 'listening on' "$tmp/tcp.log" && break
    sleep 0.01
  done
  t0=$(now)
  timeout "$limit" socat -u -b 131072 "OPEN:$big" "TCP:$addr:$tcp_port" || die "the plain TCP copy failed"
  wait "$tcp_listener" || die "the plain TCP copy's listener failed"
  tcp_listener=""
  t1=$(now)
  run_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  check_copy "plain TCP copy" "$big" "$dest" 0
  rm -f -- "$dest"
}

bench_tcp() {
  local times=() i
  say ""
  say "== plain TCP copy of the big file (socat, 128 KiB buffers)"
  for ((i = 1; i <= rounds; i++)); do
    tcp_copy
    times+=("$run_s")
    printf 'round %d: %8.3f s\n' "$i" "$run_s"
  done
  tcp_median=$(printf '%s\n' "${times[@]}" | median)
  say "median: $tcp_median s (spread $(spread "${times[@]}"))"
}

src=$remote:bench-$$/src
dst=$remote:bench-$$
size_name="$size_mib MiB"
((size_mib == 1024)) && size_name="1 GiB"

wants() { [[ " $works " == *" $1 "* ]]; }

if wants transfers; then
  bench_tcp
  bench_work "send $size_name" "$big" "$remote_dir/big.bin" "$limit" -1 \
    "$build/tarn" "$big" "$dst" -- rcp "$big" "$dst"
  small_peak "$remote_dir/mid.bin" "$build/tarn" "$mid" "$dst"
  bench_work "fetch $size_name" "$big" "$tmp/got/big.bin" "$limit" -1 \
    "$build/tarn" "$src/big.bin" "$tmp/got" -- rcp "$src/big.bin" "$tmp/got"
  small_peak "$tmp/got/mid.bin" "$build/tarn" "$src/mid.bin" "$tmp/got"

  bench_work "send 300 files of 1 KiB (-r)" "$small_tree" "$remote_dir/small" "$tree_limit" -1 \
    "$build/tarn" -r "$small_tree" "$dst" -- rcp -r "$small_tree" "$dst"
  bench_work "fetch 300 files of 1 KiB (-r)" "$small_tree" "$tmp/got/small" "$tree_limit" -1 \
    "$build/tarn" -r "$src/small" "$tmp/got" -- rcp -r "$src/small" "$tmp/got"
  bench_work "send 100 x 100 files (-r)" "$big_tree" "$remote_dir/many" "$tree_limit" "$big_tree_rcp_rounds" \
    "$build/tarn" -r "$big_tree" "$dst" -- rcp -r "$big_tree" "$dst"
  bench_work "fetch 100 x 100 files (-r)" "$big_tree" "$tmp/got/many" "$tree_limit" "$big_tree_rcp_rounds" \
    "$build/tarn" -r "$src/many" "$tmp/got" -- rcp -r "$src/many" "$tmp/got"
fi

# --- per file, the log, the reader's limit --------------------------------
# The scripted source (bench/rcp_source) plays a remote rcp -f as fast as the
# client lets it, on a loopback address of its own; its time for a run is
# from the handshake to the client's last answer, so start-up is not in it.
extra_rows=()
source_addr=""
source_pid=""
source_out=$tmp/source.out
start_source() {  # what to play, its argument
  local candidate i
  for candidate in 127.0.0.{241..249}; do
    [[ $candidate == "$addr" ]] && continue
    : >"$source_out"
    ROUNDS=100000 "$build/rcp_source" "$candidate" "$@" >"$source_out" 2>"$tmp/source.err" &
    source_pid=$!
    for ((i = 0; i < 500; i++)); do
      [[ -s $source_out ]] && break
      kill -0 "$source_pid" 2>/dev/null || break
      sleep 0.01
    done
    if grep -q listening "$source_out"; then
      source_addr=$candidate
      return 0
    fi
    wait "$source_pid" 2>/dev/null || true
  done
  cat "$tmp/source.err" >&2
  die "the scripted source did not start on 127.0.0.241-249"
}
stop_source() {
  if [[ -n $source_pid ]]; then kill "$source_pid" 2>/dev/null || true; wait "$source_pid" 2>/dev/null || true; fi
  source_pid=""
}
# run_timer for the source's works: its newest line is the run's time.
source_lines_seen=1
source_time() {
  local i line
  for ((i = 0; i < 500; i++)); do
    (($(wc -l <"$source_out") > source_lines_seen)) && break
    sleep 0.01
  done
  source_lines_seen=$((source_lines_seen + 1))
  line=$(sed -n "${source_lines_seen}p" "$source_out")
  [[ $line =~ ^[0-9.]+$ ]] || die "the scripted source saw no whole run (${line:-nothing})"
  run_s=$line
}
# A fetch into a directory that must exist: made by the command itself.
into_dir() { mkdir -p "$1" && shift && exec "$@"; }
export -f into_dir

# One client (tarn or rcp) against the warnings: tarn keeps its window open
# after a copy with errors, so it is stopped (by its pid) once the source has
# had its last answer; its peak memory is read before that.
warning_run() {
  local who=$1 t0 t1 pid
  shift
  rm -rf -- "$tmp/got/w"
  mkdir -p "$tmp/got/w"
  fresh_settings
  t0=$(now)
  if [[ $who == tarn ]]; then
    "$@" >"$tmp/out" 2>&1 </dev/null &
    pid=$!
    source_time
    run_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    /usr/bin/time -o "$tmp/rss" -f '%M' timeout "$tree_limit" "$@" >/dev/null 2>&1 </dev/null || true
    source_time
    run_kib=$(tail -n 1 "$tmp/rss" | tr -dc 0-9)
  fi
  t1=$(now)
  wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

bench_warnings() {
  local count=$1 i who tt=() rt=() tpeak=0 rpeak=0 twall=() order
  say ""
  say "== a remote that sends $count warnings of 2 bytes (scripted source), then one file"
  start_source warnings "$count"
  source_lines_seen=1
  for ((i = 1; i <= warning_rounds; i++)); do
    if ((i % 2)); then order="tarn rcp"; else order="rcp tarn"; fi
    local t="" r=""
    for who in $order; do
      if [[ $who == tarn ]]; then
        warning_run tarn "$build/tarn" "$source_addr:last.dat" "$tmp/got/w"
        t=$run_s; tt+=("$t"); twall+=("$wall_s")
        ((run_kib > tpeak)) && tpeak=$run_kib
      else
        warning_run rcp rcp "$source_addr:last.dat" "$tmp/got/w"
        r=$run_s; rt+=("$r")
        ((run_kib > rpeak)) && rpeak=$run_kib
      fi
    done
    printf 'round %d: tarn %8.3f s   rcp %8.3f s   tarn/rcp %6.2f   (tarn %s peak)\n' "$i" "$t" "$r" "$(ratio "$t" "$r")" "$(mib "$tpeak")"
  done
  stop_source
  local tm rm_
  tm=$(printf '%s\n' "${tt[@]}" | median)
  rm_=$(printf '%s\n' "${rt[@]}" | median)
  say "median: tarn $tm s (spread $(spread "${tt[@]}"); with start-up $(printf '%s\n' "${twall[@]}" | median) s)   rcp $rm_ s (spread $(spread "${rt[@]}"))"
  say "peak memory: tarn $(mib "$tpeak"), rcp $(mib "$rpeak")"
  extra_rows+=("$count warnings (scripted source)|$tm|$rm_|$(ratio "$tm" "$rm_")|$(mib "$tpeak")|rcp|$(mib "$rpeak")")
}

# A steady slow source: one file sent 1 KiB every 80 us (12.8 MB/s). Both
# clients wait for each piece; what counts is the processor time each spends
# on the copy (user and system) against its wall time, from GNU time.
share_rows=()
paced_run() {  # dest, command...
  local dest=$1
  shift
  rm -f -- "$dest"
  fresh_settings
  /usr/bin/time -o "$tmp/cpu" -f '%U %S %e' timeout "$limit" "$@" >/dev/null 2>&1 </dev/null ||
    die "the paced copy failed: $*"
  source_time
  [[ $(stat -c %s "$dest") == "$paced_bytes" ]] || die "the paced copy is not whole: $dest"
  run_share=$(tail -n 1 "$tmp/cpu" | awk '{ if ($3 > 0) printf "%.4f", ($1 + $2) / $3; else print 0 }')
}

bench_paced() {
  local i who ts=() rs=() rts=() order t r
  say ""
  say "== a steady slow source: $((paced_bytes >> 20)) MiB, 1 KiB every 80 us (scripted source)"
  start_source paced "$paced_bytes"
  source_lines_seen=1
  mkdir -p "$tmp/got/paced"
  for ((i = 1; i <= rounds; i++)); do
    if ((i % 2)); then order="tarn rcp"; else order="rcp tarn"; fi
    for who in $order; do
      if [[ $who == tarn ]]; then
        paced_run "$tmp/got/paced/paced.dat" "$build/tarn" "$source_addr:paced.dat" "$tmp/got/paced"
        t=$run_share; ts+=("$t")
      else
        paced_run "$tmp/got/paced/paced.dat" rcp "$source_addr:paced.dat" "$tmp/got/paced"
        r=$run_share; rs+=("$r")
      fi
    done
    rts+=("$(ratio "$t" "$r")")
    printf 'round %d: processor share tarn %5.1f%%   rcp %5.1f%%   tarn/rcp %6.2f\n' "$i" \
      "$(awk -v v="$t" 'BEGIN { print v * 100 }')" "$(awk -v v="$r" 'BEGIN { print v * 100 }')" "$(ratio "$t" "$r")"
  done
  stop_source
  local tm rm_ rtm
  tm=$(printf '%s\n' "${ts[@]}" | median)
  rm_=$(printf '%s\n' "${rs[@]}" | median)
  rtm=$(printf '%s\n' "${rts[@]}" | median)
  say "median share: tarn $tm (spread $(spread "${ts[@]}"))   rcp $rm_ (spread $(spread "${rs[@]}"))   tarn/rcp $rtm (rounds $(printf '%s\n' "${rts[@]}" | sort -g | head -n 1) to $(printf '%s\n' "${rts[@]}" | sort -g | tail -n 1))"
  share_rows+=("steady slow source, 1 KiB every 80 us|$tm|$rm_|$rtm")
}

if wants paced; then
  paced_bytes=${BENCH_PACED_MIB:-64}
  paced_bytes=$((paced_bytes << 20))
  bench_paced
fi

if wants source; then
  flat=$tmp/flat
  mkdir "$flat"
  head -c $((10000 << 10)) /dev/urandom | split -b 1024 -a 4 -d --additional-suffix=.dat - "$flat/f"
  start_source files "$flat"
  source_lines_seen=1
  summary_name=extra_rows other_name=rcp run_timer=source_time \
    bench_work "receive 10,000 files of 1 KiB (scripted source)" "$flat" "$tmp/got/flat" "$tree_limit" -1 \
    bash -c 'into_dir "$@"' - "$tmp/got/flat" "$build/tarn" "$source_addr:*" "$tmp/got/flat" -- \
    bash -c 'into_dir "$@"' - "$tmp/got/flat" rcp "$source_addr:*" "$tmp/got/flat"
  stop_source
  bench_warnings "$warning_count"
  summary_name=extra_rows other_name=reader \
    bench_work "fetch $size_name (ideal reader)" "$big" "$tmp/got/big.bin" "$limit" -1 \
    "$build/tarn" "$src/big.bin" "$tmp/got" -- \
    "$build/fetch_reader" "$addr" root "$TARN_PEER_USER" "bench-$$/src/big.bin" "$tmp/got/big.bin"
fi

# --- the summary -------------------------------------------------------------
say ""
say "== summary: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(uname -r)"
if wants transfers; then
  say "plain TCP copy of the big file: $tcp_median s"
  say ""
  say "| work | tarn | Debian rcp | tarn/rcp | tarn/TCP copy | tarn's peak memory |"
  say "|---|---|---|---|---|---|"
  say "| plain TCP copy of $size_name | $tcp_median s | - | - | 1.00 | - |"
  for row in "${summary[@]}"; do
    IFS='|' read -r name tm rm_ rt peak _ _ <<<"$row"
    vs_tcp="-"
    [[ $name == *" $size_name" ]] && vs_tcp=$(ratio "$tm" "$tcp_median")
    [[ $rm_ == - ]] || rm_="$rm_ s"
    say "| $name | $tm s | $rm_ | $rt | $vs_tcp | $peak |"
  done
  # Time proportional to the file count: the cost per file of the 10,000 files
  # against that of the 300.
  for dir in send fetch; do
    small_ms=$(awk -v t="${tarn_median["$dir 300 files of 1 KiB (-r)"]}" 'BEGIN { printf "%.2f", t * 1000 / 300 }')
    many_ms=$(awk -v t="${tarn_median["$dir 100 x 100 files (-r)"]}" 'BEGIN { printf "%.2f", t * 1000 / 10000 }')
    say "tarn $dir: $small_ms ms a file for 300 files, $many_ms ms a file for 10,000"
  done
fi
if ((${#extra_rows[@]})); then
  say ""
  say "| work | tarn | against | its time | tarn/it | tarn's peak memory | its peak memory |"
  say "|---|---|---|---|---|---|---|"
  for row in "${extra_rows[@]}"; do
    IFS='|' read -r name tm rm_ rt peak who other_peak <<<"$row"
    [[ $who == rcp ]] && who="Debian rcp"
    say "| $name | $tm s | $who | $rm_ s | $rt | $peak | $other_peak |"
  done
  for row in "${extra_rows[@]}"; do
    IFS='|' read -r name tm rm_ rt peak who _ <<<"$row"
    if [[ $name == receive* ]]; then
      say "$(awk -v t="$tm" -v r="$rm_" 'BEGIN { printf "per file: tarn %.3f ms, Debian rcp %.3f ms", t * 1000 / 10000, r * 1000 / 10000 }')"
    fi
  done
fi

if ((${#share_rows[@]})); then
  say ""
  say "| work | tarn's processor share | Debian rcp's | tarn/rcp (median of rounds) |"
  say "|---|---|---|---|"
  for row in "${share_rows[@]}"; do
    IFS='|' read -r name tm rm_ rt <<<"$row"
    say "| $name | $(awk -v v="$tm" 'BEGIN { printf "%.1f%%", v * 100 }') | $(awk -v v="$rm_" 'BEGIN { printf "%.1f%%", v * 100 }') | $rt |"
  done
fi

# The ssh rows: tarn -S ssh against OpenSSH's scp -O on a test sshd.
if ! wants ssh; then
  :
elif "$root/tests/peers/ssh-peer.sh" check sshd 2>/dev/null; then
  say ""
  "$root/bench/ssh.sh"
else
  say ""
  say "ssh rows: skipped (no sshd: openssh-server is installed only under CI)"
fi
