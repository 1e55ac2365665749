#!/usr/bin/env bash
# The real peer: Debian's in.rshd and rcp behind a socat listener on port 514
# of a loopback address, for the tests (tests/peers/real_peer.cpp) and the
# benchmarks. Needs root and the packages rsh-server, rsh-client and socat.
# No inetd, xinetd or systemd unit is involved: socat is the only listener.
#
#   real-peer.sh check            say what is missing (exit 1 if anything)
#   real-peer.sh setup            create the user and its ~/.rhosts
#   real-peer.sh start [ADDR]     setup, listen in the background, print env
#   real-peer.sh stop [ADDR]      stop the listener that start left
#   real-peer.sh env [ADDR]       shell assignments describing the peer
#   real-peer.sh serve ADDR       setup, then become the listener (foreground)
#   real-peer.sh rshd             what socat runs for each connection
#   real-peer.sh rshd-hosts-file  the same with host names from /etc/hosts alone
#
# ADDR defaults to $TARN_PEER_ADDR or 127.0.0.240. The loopback range is
# shared out: scripted peers 127.0.0.10-199, real peers of the tests
# 127.0.0.200-239, this default 240, and 250-254 stay closed for tests that
# need an address where nothing listens. ADDR ::1 listens on the one IPv6
# loopback address (tests that use it hold the ctest lock "network").
# start/stop keep a pid file and a log in $TARN_PEER_STATE (default
# /tmp/tarn-real-peer).
#
# By hand, as root:
#   eval "$(tests/peers/real-peer.sh start)"
#   rcp /etc/hostname "$TARN_PEER_USER@$TARN_PEER_ADDR:"
#   rcp -r somedir "$TARN_PEER_USER@$TARN_PEER_ADDR:dir"
#   rcp -p somefile "$TARN_PEER_USER@$TARN_PEER_ADDR:copy"
#   rcp "$TARN_PEER_USER@$TARN_PEER_ADDR:copy" /tmp/x
#   tests/peers/real-peer.sh stop
# The bare handshake "\0local\0tarnpeer\0rcp -t DIR\0" (no second channel)
# from a reserved port is answered \0 by in.rshd, then \0 by rcp -t; the
# smoke test in tests/net/peers_smoke_test.cpp sends exactly that.
set -euo pipefail

readonly PEER_USER=tarnpeer
readonly PEER_HOME=/home/$PEER_USER
# Local user names the tests and benchmarks send; Debian's rcp run as root
# sends "root". Anyone but root sends their login name: the package test
# copies as the peer's own user, and so does a copy that names no remote
# user. Nobody else is trusted.
readonly CLIENT_USERS=(local root "$PEER_USER")
# The kernel gives a connection to any 127/8 address the source 127.0.0.1,
# which in.rshd names "localhost"; a connection to ::1 comes from ::1, which
# it names by its address when /etc/hosts has no name for it.
readonly CLIENT_HOSTS=(localhost 127.0.0.1 ::1)
readonly RSHD=/usr/sbin/in.rshd
readonly STATE=${TARN_PEER_STATE:-/tmp/tarn-real-peer}
readonly LOCK=/tmp/tarn-real-peer.lock
readonly NSSWITCH_HOSTS_FILE=$STATE/nsswitch-hosts-file.conf
self=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=tests/peers/programs.sh
source "${self%/*}/programs.sh"

die() { echo "real-peer: $*" >&2; exit 1; }

address() {
  local addr=${1:-${TARN_PEER_ADDR:-127.0.0.240}}
  [[ $addr =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ || $addr == ::1 ]] || die "not a loopback address: $addr"
  echo "$addr"
}

# socat's listening address for ADDR; running() finds the listener by it.
listen_spec() {
  if [[ $1 == *:* ]]; then
    echo "TCP6-LISTEN:514,bind=[$1],ipv6only=1"
  else
    echo "TCP-LISTEN:514,bind=$1"
  fi
}

check() {
  missing=()
  [[ $(id -u) -eq 0 ]] || missing+=("root (port 514, a user of its own)")
  need "$RSHD" rsh-server
  # in.rshd runs "rcp -t" through the user's shell with PATH=/usr/bin:/bin.
  need /usr/bin/rcp rsh-client
  need socat socat
  need useradd passwd
  need flock util-linux
  need unshare util-linux
  need mount mount
  # socat splits its EXEC command at blanks.
  [[ $self != *[[:space:],:\!\"\']* ]] || missing+=("a checkout path without blanks, commas or colons ($self)")
  report "real peer"
}

setup() {
  check
  exec 9>"$LOCK"
  flock 9
  if ! getent passwd "$PEER_USER" >/dev/null; then
    useradd --create-home --home-dir "$PEER_HOME" --shell /bin/sh --user-group \
      --comment "Tarn test peer" "$PEER_USER"
  fi
  local home
  home=$(getent passwd "$PEER_USER" | cut -d: -f6)
  [[ $home == "$PEER_HOME" ]] || die "$PEER_USER exists with home $home, not $PEER_HOME"
  install -d -o "$PEER_USER" -g "$PEER_USER" -m 0755 "$PEER_HOME"
  # pam_rhosts takes the file only if the user owns it and nobody else may
  # write it. Written whole and renamed, so a concurrent start never reads
  # half of it.
  local tmp
  tmp=$(mktemp "$PEER_HOME/.rhosts.XXXXXX")
  local host user
  for host in "${CLIENT_HOSTS[@]}"; do
    for user in "${CLIENT_USERS[@]}"; do echo "$host $user"; done
  done >"$tmp"
  chown "$PEER_USER:$PEER_USER" "$tmp"
  chmod 0600 "$tmp"
  mv -f "$tmp" "$PEER_HOME/.rhosts"
  mkdir -p "$STATE"
  tmp=$(mktemp "$STATE/nsswitch.XXXXXX")
  sed 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$NSSWITCH_HOSTS_FILE"
  exec 9>&-
}

# Foreground: this process becomes the listener, so whoever started it owns
# its pid. socat -d -d prints "listening on" once it accepts connections.
serve() {
  local addr
  addr=$(address "${1:-}")
  setup
  local run=rshd
  [[ $addr == *:* ]] && run=rshd-hosts-file
  exec socat -d -d \
    "$(listen_spec "$addr"),reuseaddr,fork,backlog=32" \
    "EXEC:/bin/bash $self $run,nofork"
}

# With nofork socat hands the accepted socket over as 0 and 1; in.rshd also
# writes its diagnostics to 2, which belongs on the connection too.
rshd() {
  exec "$RSHD" 2>&0
}

# in.rshd names its client with getnameinfo. /etc/hosts often has no name for
# ::1, and then it asks DNS, which a network namespace cannot reach: it gives
# up ("getnameinfo: Temporary failure in name resolution"). With host names
# from /etc/hosts alone, in a mount namespace of its own, it names ::1 by the
# file or by its address, wherever the tests run.
rshd_hosts_file() {
  exec unshare --mount --propagation private bash -c \
    'mount --bind "$1" /etc/nsswitch.conf && exec "$2" 2>&0' rshd "$NSSWITCH_HOSTS_FILE" "$RSHD"
}

pidfile() { echo "$STATE/$1.pid"; }

running() {
  local pid=$1 addr=$2
  [[ -r /proc/$pid/cmdline ]] || return 1
  [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]] || return 1
  local cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  [[ $cmdline == *socat*"$(listen_spec "$addr"),"* ]]
}

start() {
  local addr
  addr=$(address "${1:-}")
  mkdir -p "$STATE"
  local pf log
  pf=$(pidfile "$addr")
  log="$STATE/$addr.log"
  if [[ -f $pf ]] && running "$(cat "$pf")" "$addr"; then
    die "already running on $addr (pid $(cat "$pf"))"
  fi
  setsid bash "$self" serve "$addr" >"$log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pf"
  # socat has no readiness signal of its own beyond its log line.
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q 'listening on' "$log" && { env_lines "$addr"; echo "TARN_PEER_PID=$pid"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  running "$pid" "$addr" && kill "$pid"
  rm -f "$pf"
  die "the listener on $addr did not start"
}

stop() {
  local addr
  addr=$(address "${1:-}")
  local pf
  pf=$(pidfile "$addr")
  [[ -f $pf ]] || die "no pid file for $addr"
  local pid
  pid=$(cat "$pf")
  # Only the socat this script started, never a pid reused by someone else.
  if running "$pid" "$addr"; then
    kill "$pid"
    local i
    for ((i = 0; i < 100; i++)); do
      running "$pid" "$addr" || break
      sleep 0.05
    done
  fi
  rm -f "$pf"
}

env_lines() {
  local addr
  addr=$(address "${1:-}")
  echo "TARN_PEER_ADDR=$addr"
  echo "TARN_PEER_USER=$PEER_USER"
  echo "TARN_PEER_CLIENT_USER=${CLIENT_USERS[0]}"
  echo "TARN_PEER_HOME=$PEER_HOME"
}

case ${1:-} in
  check) check ;;
  setup) setup ;;
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  env) env_lines "${2:-}" ;;
  serve) serve "${2:-}" ;;
  rshd) rshd ;;
  rshd-hosts-file) rshd_hosts_file ;;
  *) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$self" >&2; exit 2 ;;
esac
