#!/usr/bin/env bash
# The ssh rows of the benchmarks: tarn -S ssh against OpenSSH's scp -O, same
# sshd (tests/peers/ssh-peer.sh, on 127.0.0.243), same cipher, alternating
# rounds, medians: a big file each way and a tree of 300 files of 1 KiB each
# way, the order swapped every round. Prints tarn's time, scp's and the ratio
# tarn/scp (target: at most 1.0).
#
#   bench/ssh.sh                  as root, with openssh-server installed
#
# Environment: BENCH_ROUNDS (5), BENCH_SIZE_MIB (1024), BENCH_SSH_PORT (2243), BENCH_CIPHERS
# ("aes128-gcm@openssh.com chacha20-poly1305@openssh.com").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
rounds=${BENCH_ROUNDS:-5}
size_mib=${BENCH_SIZE_MIB:-1024}
ciphers=${BENCH_CIPHERS:-"aes128-gcm@openssh.com chacha20-poly1305@openssh.com"}
addr=127.0.0.243
peer=$root/tests/peers/ssh-peer.sh

die() { printf 'bench ssh: %s\n' "$*" >&2; exit 1; }
"$peer" check sshd || die "no sshd to measure against"
[[ -x $build/tarn ]] || die "build tarn first (make build)"

tmp=$(mktemp -d /tmp/tarn-bench-ssh.XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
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
port=${BENCH_SSH_PORT:-2243}
mkfifo "$tmp/sshd.out"
"$peer" serve sshd "$addr" "$port" "$tmp/state" >"$tmp/sshd.out" 2>&1 &
server_pid=$!
# sshd says when it listens; the rest of what it says is kept for a failure.
exec 8<"$tmp/sshd.out"
while IFS= read -r line <&8; do
  [[ $line == *"Server listening"* ]] && break
done || die "sshd did not start"
cat <&8 >"$tmp/sshd.log" &
ssh-keyscan -t ed25519 -p "$port" "$addr" >"$tmp/home/.ssh/known_hosts" 2>/dev/null
remote=$home/bench-$$
install -d -o tarnssh -g tarnssh "$remote" "$remote/in" "$remote/out"

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$tmp/big.bin"
cp "$tmp/big.bin" "$remote/out/big.bin" && chown tarnssh: "$remote/out/big.bin"
mkdir -p "$tmp/tree"
for i in $(seq -w 1 300); do head -c 1024 /dev/urandom >"$tmp/tree/f$i.txt"; done
cp -r "$tmp/tree" "$remote/out/tree" && chown -R tarnssh: "$remote/out/tree"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1 || die "failed: $*"; end=$(date +%s.%N); echo "$end - $start" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tarn_run() { HOME=$tmp/home QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$tmp/config "$build/tarn" -S ssh "$@"; }
scp_run() { HOME=$tmp/home scp -O -q -F "$tmp/home/.ssh/config" "$@"; }

printf '%-34s %10s %10s %8s\n' "work (cipher)" "tarn s" "scp -O s" "ratio"
for cipher in $ciphers; do
  # OpenSSH looks in the login's home, not $HOME: name the files.
  printf 'Host peer\n  HostName %s\n  Port %s\n  User tarnssh\n  Ciphers %s\n  IdentityFile %s\n  UserKnownHostsFile %s\n' \
    "$addr" "$port" "$cipher" "$tmp/home/.ssh/id_ed25519" "$tmp/home/.ssh/known_hosts" >"$tmp/home/.ssh/config"
  for work in "send big" "fetch big" "send tree" "fetch tree"; do
    tarn_times=() scp_times=()
    for ((r = 0; r < rounds; r++)); do
      # The order swaps every round: whoever writes first may meet memory
      # the machine has not handed out yet, and pays for it.
      if ((r % 2)); then order="scp tarn"; else order="tarn scp"; fi
      for who in $order; do
        rm -rf "$remote/in"/* "$tmp/back" && mkdir -p "$tmp/back"
        if [[ $who == tarn ]]; then run=tarn_run; else run=scp_run; fi
        case $work in
          "send big") took=$(seconds $run "$tmp/big.bin" "peer:$remote/in") ;;
          "fetch big") took=$(seconds $run "peer:$remote/out/big.bin" "$tmp/back") ;;
          "send tree") took=$(seconds $run -r "$tmp/tree" "peer:$remote/in") ;;
          "fetch tree") took=$(seconds $run -r "peer:$remote/out/tree" "$tmp/back") ;;
        esac
        if [[ $who == tarn ]]; then tarn_times+=("$took"); else scp_times+=("$took"); fi
      done
    done
    t=$(printf '%s\n' "${tarn_times[@]}" | median)
    s=$(printf '%s\n' "${scp_times[@]}" | median)
    printf '%-34s %10.3f %10.3f %8.2f\n' "$work (${cipher%%@*})" "$t" "$s" "$(echo "$t / $s" | bc -l)"
  done
done
