#!/usr/bin/env bash
# The ssh peers of the tests and benchmarks: dropbear (package dropbear-bin)
# or OpenSSH's sshd (package openssh-server, installed only under CI), each
# in the foreground on a loopback address and port of its own, with host
# keys and a config in a directory of its own (or on ::1, for IPv6); sshd
# also lets the user tarnsftp in for SFTP alone, chrooted to its home; with
# TARN_PEER_NO_SFTP=1 dropbear finds no sftp-server. The remote command is
# OpenSSH's scp (package openssh-client). Needs root for the test user.
#
#   ssh-peer.sh check KIND          say what is missing (exit 1 if anything)
#   ssh-peer.sh setup               create the test user (no password login)
#   ssh-peer.sh password WORD       let the test user log in with WORD
#   ssh-peer.sh nopassword          and no more
#   ssh-peer.sh serve KIND ADDR PORT DIR   become the server (foreground)
#   ssh-peer.sh serve-pair DIR ADDR PORT INNER_ADDR INNER_PORT
#       two sshd: the inner one in a network namespace of its own (util-linux's
#       unshare, iproute2's ip), on INNER_ADDR:INNER_PORT there, which nothing
#       outside reaches; the outer one on ADDR:PORT, each connection handed by
#       socat to an sshd -i that runs in the inner one's namespace (nsenter),
#       so only its forwarding (or a command run there) reaches the inner one
#
# The test user's ~/.ssh/authorized_keys is the caller's to write; callers
# hold /tmp/tarn-ssh-peer.lock (flock) while they use the user.
set -euo pipefail

readonly PEER_USER=tarnssh
# An account that sshd lets use SFTP only, inside its home as the root.
readonly SFTP_USER=tarnsftp
readonly SSHD=/usr/sbin/sshd
# shellcheck source=tests/peers/programs.sh
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/programs.sh"

die() { echo "ssh-peer: $*" >&2; exit 1; }

check() {
  missing=()
  [[ $(id -u) -eq 0 ]] || missing+=("root (a test user of its own)")
  case $1 in
    dropbear)
      need dropbear dropbear-bin
      need dropbearkey dropbear-bin
      # dropbear's own path for the sftp subsystem (Browse lists over it).
      need /usr/lib/sftp-server openssh-sftp-server
      # Hiding it again, for the tests of a host without it.
      need unshare util-linux
      need mount mount
      ;;
    sshd)
      need "$SSHD" openssh-server
      need /usr/lib/openssh/sftp-server openssh-sftp-server
      ;;
    pair)
      need "$SSHD" openssh-server
      need /usr/lib/openssh/sftp-server openssh-sftp-server
      need unshare util-linux
      need nsenter util-linux
      need ip iproute2
      ;;
    *) die "unknown kind: $1" ;;
  esac
  # The remote command, and what the tests run beside the server.
  need /usr/bin/scp openssh-client
  need ssh-keygen openssh-client
  need ssh-keyscan openssh-client
  need ssh-agent openssh-client
  need ssh-add openssh-client
  need useradd passwd
  need usermod passwd
  need chpasswd passwd
  # ssh-forward.sh hands a channel to the scripted peer.
  need socat socat
  report "ssh peer"
}

setup() {
  if ! getent passwd "$PEER_USER" >/dev/null; then
    useradd --create-home --shell /bin/sh --user-group --comment "Tarn ssh test peer" "$PEER_USER"
  fi
  # Not locked ("!" refuses even key logins), but no password either.
  usermod -p '*' "$PEER_USER"
  local home
  home=$(getent passwd "$PEER_USER" | cut -d: -f6)
  install -d -m 0700 -o "$PEER_USER" -g "$PEER_USER" "$home/.ssh"
  if ! getent passwd "$SFTP_USER" >/dev/null; then
    useradd --create-home --shell /usr/sbin/nologin --user-group --comment "Tarn sftp-only test peer" "$SFTP_USER"
  fi
  usermod -p '*' "$SFTP_USER"
  local root
  root=$(getent passwd "$SFTP_USER" | cut -d: -f6)
  # ChrootDirectory wants root's own directory, writable by nobody else.
  chown root:root "$root"
  chmod 0755 "$root"
  install -d -m 0700 -o "$SFTP_USER" -g "$SFTP_USER" "$root/.ssh"
  install -d -m 0755 -o "$SFTP_USER" -g "$SFTP_USER" "$root/files"
  echo "home=$home"
}

# A host key and a config in DIR; the first line given, then ours.
sshd_config() {
  local dir=$1 first=$2
  mkdir -p "$dir"
  [[ -f $dir/ssh_host_ed25519_key ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_ed25519_key"
  mkdir -p /run/sshd
  cat >"$dir/sshd_config" <<CONFIG
$first
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/pid
AuthorizedKeysFile .ssh/authorized_keys
StrictModes no
UsePAM yes
KbdInteractiveAuthentication yes
PasswordAuthentication yes
PermitRootLogin no
AllowUsers $PEER_USER $SFTP_USER
Subsystem sftp /usr/lib/openssh/sftp-server
Match User $SFTP_USER
  ForceCommand internal-sftp
  ChrootDirectory %h
CONFIG
}

is_loopback() { [[ $1 =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; }

serve_pair() {
  local dir=$1 addr=$2 port=$3 inner_addr=$4 inner_port=$5
  is_loopback "$addr" && is_loopback "$inner_addr" || die "not loopback addresses: $addr $inner_addr"
  sshd_config "$dir/inner" "ListenAddress $inner_addr:$inner_port"
  sshd_config "$dir/outer" "# one connection each, on standard input"
  local inner bridge
  unshare --net /bin/sh -c "ip link set lo up && exec $SSHD -D -e -f $dir/inner/sshd_config" &
  inner=$!
  trap 'kill -TERM $inner ${bridge:-} 2>/dev/null; wait' EXIT
  trap 'exit 0' TERM INT
  echo "inner namespace /proc/$inner/ns/net"
  socat "TCP-LISTEN:$port,bind=$addr,reuseaddr,fork" \
    "EXEC:nsenter --net=/proc/$inner/ns/net $SSHD -i -e -f $dir/outer/sshd_config" &
  bridge=$!
  wait
}

serve() {
  local kind=$1 addr=$2 port=$3 dir=$4
  [[ $addr =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ || $addr == ::1 ]] || die "not a loopback address: $addr"
  local listen=$addr:$port
  [[ $addr == ::1 ]] && listen="[::1]:$port"
  mkdir -p "$dir"
  case $kind in
    dropbear)
      [[ -f $dir/dropbear_host_key ]] || dropbearkey -t ed25519 -f "$dir/dropbear_host_key" >/dev/null 2>&1
      local server=(dropbear -F -E -m -p "$listen" -r "$dir/dropbear_host_key" -P "$dir/pid")
      if [[ ${TARN_PEER_NO_SFTP:-} == 1 ]]; then
        # As on a small router without sftp-server: in a mount namespace of
        # its own, the directory of dropbear's built-in path is empty.
        command -v unshare >/dev/null || die "unshare missing (package util-linux)"
        exec unshare --mount --propagation private /bin/sh -c \
          'mount -t tmpfs -o ro,size=4k none /usr/lib/openssh && exec "$@"' sh "${server[@]}"
      fi
      exec "${server[@]}"
      ;;
    sshd)
      sshd_config "$dir" "ListenAddress $listen"
      exec "$SSHD" -D -e -f "$dir/sshd_config"
      ;;
    *) die "unknown kind: $kind" ;;
  esac
}

case ${1:-} in
  check) check "${2:?kind}" ;;
  setup) setup ;;
  password) echo "$PEER_USER:${2:?word}" | chpasswd ;;
  nopassword) usermod -p '*' "$PEER_USER" ;;
  serve) serve "${2:?kind}" "${3:?address}" "${4:?port}" "${5:?directory}" ;;
  serve-pair) serve_pair "${2:?directory}" "${3:?address}" "${4:?port}" "${5:?inner address}" "${6:?inner port}" ;;
  *) die "usage: ssh-peer.sh check|setup|password|nopassword|serve|serve-pair ..." ;;
esac
