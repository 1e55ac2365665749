#!/usr/bin/env bash
# The SFTP rows of the benchmarks: tarn -S sftp against OpenSSH's scp (its
# default SFTP mode), sftp and rsync over ssh, same sshd (tests/peers/
# ssh-peer.sh, on 127.0.0.243), same cipher, alternating rounds, medians and
# the spread (min-max) of each: on loopback a big file each way, a tree of
# 2,000 files of 1 KiB each way, and Browse's listing of a directory of
# 20,000 entries against `sftp -b` with `ls -l`; through bench/delay_relay
# (25 ms each way) a tree of 300 files and a file of 256 MiB each way.
#
#   bench/sftp.sh                 as root, with openssh-server installed
#
# Environment: BENCH_ROUNDS (3), BENCH_SIZE_MIB (1024), BENCH_LONG_MIB (256),
# BENCH_SSH_PORT (2245), BENCH_CIPHER (aes128-gcm@openssh.com), BENCH_ROWS
# (the works to run, by name, e.g. "fetch_big long_fetch"; default all).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
rounds=${BENCH_ROUNDS:-3}
size_mib=${BENCH_SIZE_MIB:-1024}
long_mib=${BENCH_LONG_MIB:-256}
cipher=${BENCH_CIPHER:-aes128-gcm@openssh.com}
addr=127.0.0.243
peer=$root/tests/peers/ssh-peer.sh

die() { printf 'bench sftp: %s\n' "$*" >&2; exit 1; }
"$peer" check sshd || die "no sshd to measure against"
for program in tarn sftp_list_bench delay_relay; do
  [[ -x $build/$program ]] || die "build $program first (make build)"
done
command -v rsync >/dev/null || die "rsync missing (package rsync)"

tmp=$(mktemp -d /tmp/tarn-bench-sftp.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ -n ${home:-} ]] && : >"$home/.ssh/authorized_keys"
  [[ -n ${home:-} ]] && rm -rf "$home/bench-$$"
  rm -rf "$tmp"
}
trap cleanup EXIT

# The test user is shared with the tests: hold its lock while we use it.
exec 9>/tmp/tarn-ssh-peer.lock
flock 9
home=$("$peer" setup | sed -n 's/^home=//p')
mkdir -p "$tmp/home/.ssh" "$tmp/state"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/home/.ssh/id_ed25519"
install -m 0600 -o tarnssh -g tarnssh "$tmp/home/.ssh/id_ed25519.pub" "$home/.ssh/authorized_keys"
port=${BENCH_SSH_PORT:-2245}
relay_port=$((port + 1))
mkfifo "$tmp/sshd.out"
"$peer" serve sshd "$addr" "$port" "$tmp/state" >"$tmp/sshd.out" 2>&1 &
pids+=($!)
exec 8<"$tmp/sshd.out"
while IFS= read -r line <&8; do
  [[ $line == *"Server listening"* ]] && break
done || die "sshd did not start"
cat <&8 >"$tmp/sshd.log" &
"$build/delay_relay" "$addr" "$relay_port" "$addr" "$port" 25 >"$tmp/relay.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$tmp/relay.out" && break; sleep 0.1; done
{ ssh-keyscan -t ed25519 -p "$port" "$addr"; ssh-keyscan -t ed25519 -p "$relay_port" "$addr"; } \
  >"$tmp/home/.ssh/known_hosts" 2>/dev/null
# OpenSSH looks in the login's home, not $HOME: name the files.
for host in peer:$port relay:$relay_port; do
  printf 'Host %s\n  HostName %s\n  Port %s\n  User tarnssh\n  Ciphers %s\n  IdentityFile %s\n  UserKnownHostsFile %s\n' \
    "${host%%:*}" "$addr" "${host##*:}" "$cipher" "$tmp/home/.ssh/id_ed25519" "$tmp/home/.ssh/known_hosts"
done >"$tmp/home/.ssh/config"

remote=$home/bench-$$
install -d -o tarnssh -g tarnssh "$remote" "$remote/in" "$remote/out" "$remote/list"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$tmp/big.bin"
head -c $((long_mib * 1024 * 1024)) /dev/urandom >"$tmp/long.bin"
cp "$tmp/big.bin" "$tmp/long.bin" "$remote/out/"
tree() { mkdir -p "$2"; for i in $(seq -w 1 "$1"); do head -c 1024 /dev/urandom >"$2/f$i.txt"; done; }
tree 2000 "$tmp/tree2000"
tree 300 "$tmp/tree300"
cp -r "$tmp/tree2000" "$tmp/tree300" "$remote/out/"
(cd "$remote/list" && seq -w 1 20000 | xargs touch)
chown -R tarnssh: "$remote"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1 || die "failed: $*"; end=$(date +%s.%N); echo "$end - $start" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }

env_run() { HOME=$tmp/home QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$tmp/config "$@"; }
tarn_run() { env_run "$build/tarn" -S sftp "$@"; }
scp_run() { HOME=$tmp/home scp -q -F "$tmp/home/.ssh/config" "$@"; }
rsync_run() { HOME=$tmp/home rsync -a -e "ssh -F $tmp/home/.ssh/config" "$@"; }
sftp_run() {  # sftp_run HOST COMMAND...: one batch line
  printf '%s\n' "${*:2}" >"$tmp/batch"
  HOME=$tmp/home sftp -q -F "$tmp/home/.ssh/config" -b "$tmp/batch" "$1"
}
list_run() { env_run "$build/sftp_list_bench" peer "$remote/list"; }

# One row: the work for each tool, the order turned every round.
row() {
  local title=$1 work=$2; shift 2
  [[ -z ${BENCH_ROWS:-} || " $BENCH_ROWS " == *" $work "* ]] || return 0
  local tools=("$@") times=()
  declare -A took
  for ((r = 0; r < rounds; r++)); do
    local order=("${tools[@]}")
    if ((r % 2)); then order=($(printf '%s\n' "${tools[@]}" | tac)); fi
    for who in "${order[@]}"; do
      rm -rf "${remote:?}/in"/* "$tmp/back" && mkdir -p "$tmp/back"
      took[$who]+="$($work "$who") "
    done
  done
  local line first=""
  line=$(printf '%-26s' "$title")
  for who in "${tools[@]}"; do
    local m s
    m=$(printf '%s\n' ${took[$who]} | median)
    s=$(printf '%s\n' ${took[$who]} | spread)
    [[ -z $first ]] && first=$m
    line+=$(printf ' %s %.2f (%s)' "$who" "$m" "$s")
    [[ $who != tarn ]] && line+=$(printf ' ratio %.2f' "$(echo "$first / $m" | bc -l)")
  done
  echo "$line"
}

runner() { case $1 in tarn) echo tarn_run ;; scp) echo scp_run ;; rsync) echo rsync_run ;; esac; }
send_big() { case $1 in sftp) seconds sftp_run peer "put $tmp/big.bin $remote/in/" ;; *) seconds "$(runner "$1")" "$tmp/big.bin" "peer:$remote/in/" ;; esac; }
fetch_big() { case $1 in sftp) seconds sftp_run peer "get $remote/out/big.bin $tmp/back/" ;; *) seconds "$(runner "$1")" "peer:$remote/out/big.bin" "$tmp/back/" ;; esac; }
send_tree() { case $1 in rsync) seconds rsync_run "$tmp/tree2000" "peer:$remote/in/" ;; *) seconds "$(runner "$1")" -r "$tmp/tree2000" "peer:$remote/in/" ;; esac; }
fetch_tree() { case $1 in rsync) seconds rsync_run "peer:$remote/out/tree2000" "$tmp/back/" ;; *) seconds "$(runner "$1")" -r "peer:$remote/out/tree2000" "$tmp/back/" ;; esac; }
list() { case $1 in tarn) seconds list_run ;; sftp) seconds sftp_run peer "ls -l $remote/list" ;; esac; }
long_send_tree() { seconds "$(runner "$1")" -r "$tmp/tree300" "relay:$remote/in/"; }
long_fetch_tree() { seconds "$(runner "$1")" -r "relay:$remote/out/tree300" "$tmp/back/"; }
long_send() { seconds "$(runner "$1")" "$tmp/long.bin" "relay:$remote/in/"; }
long_fetch() { seconds "$(runner "$1")" "relay:$remote/out/long.bin" "$tmp/back/"; }

echo "seconds: median (min-max) of $rounds rounds, cipher ${cipher%%@*}; ratio: tarn / that tool"
row "send ${size_mib} MiB" send_big tarn scp sftp
row "fetch ${size_mib} MiB" fetch_big tarn scp sftp
row "send 2000 x 1 KiB" send_tree tarn scp rsync
row "fetch 2000 x 1 KiB" fetch_tree tarn scp rsync
row "list 20000 entries" list tarn sftp
row "50 ms: send 300 x 1 KiB" long_send_tree tarn scp
row "50 ms: fetch 300 x 1 KiB" long_fetch_tree tarn scp
row "50 ms: send ${long_mib} MiB" long_send tarn scp
row "50 ms: fetch ${long_mib} MiB" long_fetch tarn scp
