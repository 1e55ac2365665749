#!/usr/bin/env bash
# Installs the Debian packages Tarn needs when they are missing, then
# configures and builds into the given directory (extra words go to cmake).
set -euo pipefail
build_dir=${1:-build}
shift || true

packages=(cmake g++ make pkg-config qt6-base-dev libgl-dev libgtest-dev googletest libcrypt-dev
          netbase fonts-liberation rsh-server rsh-client socat passwd
          dpkg-dev file binutils libcap2-bin util-linux groff-base man-db bsdextrautils
          clang libfuzzer-14-dev lintian devscripts libssh-dev libssl-dev dropbear-bin openssh-client
          openssh-sftp-server xvfb x11-utils)
# OpenSSH's server starts a system sshd on port 22 when installed: only CI
# takes it; elsewhere the sshd tests skip and say so.
if [ "${CI:-}" = "true" ]; then
  packages+=(openssh-server)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

cmake -S . -B "$build_dir" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
