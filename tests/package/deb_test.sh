#!/usr/bin/env bash
# The Debian package, built the way `make package` builds it: its control data
# and file list, then a real install into a scratch root (dpkg --root) where
# the installed binary must start offscreen and show its main window, the
# maintainer script must grant the reserved-port capability (a copy as an
# unprivileged user to the real peer shows it works), and a removal must take
# every file away again.
#
#   deb_test.sh BUILD_DIR WINDOW_PROBE
#
# Needs root (dpkg --root, setcap, the real peer); exits 77 (skipped) otherwise.
set -euo pipefail

build=$(cd "$1" && pwd)
probe=$2
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
peer_script=$source_dir/tests/peers/real-peer.sh

skip() { printf 'SKIPPED: %s\n' "$*"; exit 77; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok: %s\n' "$*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root: dpkg --root, setcap and the real peer on port 514"
for tool in cpack dpkg dpkg-deb dpkg-query setcap getcap readelf file setpriv lintian hardening-check; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

tmp=$(mktemp -d /tmp/tarn-deb-test.XXXXXX)
peer_addr=""
peer_dir=""
cleanup() {
  if [[ -n $peer_addr ]]; then TARN_PEER_STATE=$tmp/peer "$peer_script" stop "$peer_addr" || true; fi
  if [[ -n $peer_dir ]]; then rm -rf -- "$peer_dir"; fi
  rm -rf -- "$tmp"
}
trap cleanup EXIT

# --- build ------------------------------------------------------------------
# A Maintainer with an address, as whoever publishes the package gives one.
readonly test_maintainer="Tarn Test <tarn-test@example.invalid>"
package() {
  cpack --config "$build/CPackConfig.cmake" -B "$1" -D "CPACK_DEBIAN_PACKAGE_MAINTAINER=$test_maintainer" \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack could not build the package"; }
}
package "$tmp/out"
debs=("$tmp"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == tarn_0.91-1_$arch.deb ]] || fail "unexpected file name $(basename "$deb")"
ok "built $(basename "$deb")"

# --- control data -------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
for pair in "Package=tarn" "Version=0.91-1" "Architecture=$arch" "Section=net" "Priority=optional"; do
  [[ $(field "${pair%%=*}") == "${pair#*=}" ]] || fail "${pair%%=*} is '$(field "${pair%%=*}")', not '${pair#*=}'"
done
[[ $(field Maintainer) == "$test_maintainer" ]] || fail "the Maintainer is '$(field Maintainer)'"
description=$(field Description)
[[ $(head -1 <<<"$description") == "desktop client for the rcp remote file copy protocol" ]] ||
  fail "the description's summary line is '$(head -1 <<<"$description")'"
[[ $(wc -l <<<"$description") -ge 2 ]] || fail "the description has no body"

# Every library the binary links must come from a package named in Depends.
depends=$(field Depends)
mkdir "$tmp/x"
dpkg-deb -x "$deb" "$tmp/x"
mapfile -t needed < <(readelf -d "$tmp/x/usr/bin/tarn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ ${#needed[@]} -gt 0 ]] || fail "the packaged binary links no shared library?"
owner_of() {
  local path=$1 candidate
  for candidate in "$path" "/usr$path" "${path#/usr}"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
declare -A want=()
for lib in "${needed[@]}"; do
  path=$(ldd "$tmp/x/usr/bin/tarn" | awk -v l="$lib" '$1 == l { print $3 }')
  [[ -n $path ]] || fail "$lib does not resolve on this machine"
  pkg=$(owner_of "$path") || fail "no installed package holds $path ($lib)"
  want[$pkg]=$lib
done
# Depends is "a (>= v), b (>= w), ...": just the names.
depended=" $(sed 's/([^)]*)//g; s/[,|]/ /g; s/  */ /g' <<<"$depends") "
for pkg in "${!want[@]}"; do
  [[ $depended == *" $pkg "* ]] || fail "Depends lacks $pkg (for ${want[$pkg]}): $depends"
done
for pkg in libqt6widgets6 libqt6gui6 libqt6core6 libcrypt1; do
  [[ $depended == *" $pkg "* ]] || fail "Depends lacks $pkg: $depends"
done
ok "Depends covers every linked library: $depends"

# --- files ----------------------------------------------------------------------
expected_files=(
  ./usr/bin/tarn
  ./usr/share/applications/tarn.desktop
  ./usr/share/doc/tarn/README.md
  ./usr/share/doc/tarn/changelog.Debian.gz
  ./usr/share/doc/tarn/copyright
  ./usr/share/icons/hicolor/32x32/apps/tarn.png
  ./usr/share/icons/hicolor/scalable/apps/tarn.svg
  ./usr/share/lintian/overrides/tarn
  ./usr/share/man/man1/tarn.1.gz
)
dpkg-deb -c "$deb" >"$tmp/contents"
files=$(awk '$1 ~ /^-/ { print $6 }' "$tmp/contents" | sort)
[[ $files == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]] ||
  fail "the package holds other files than expected:"$'\n'"$files"
awk '$1 !~ /^[-d]/ { print; bad = 1 } END { exit bad }' "$tmp/contents" ||
  fail "the package holds links or special files"
while read -r mode owner _ _ _ path; do
  [[ $owner == root/root ]] || fail "$path belongs to $owner"
  case $mode in
    d*) want_mode=drwxr-xr-x ;;
    *) if [[ $path == ./usr/bin/* ]]; then want_mode=-rwxr-xr-x; else want_mode=-rw-r--r--; fi ;;
  esac
  [[ $mode == "$want_mode" ]] || fail "$path has mode $mode, not $want_mode"
done <"$tmp/contents"
file -b "$tmp/x/usr/bin/tarn" | grep -q "ELF.*, stripped" || fail "the binary is not a stripped ELF file"
file -b "$tmp/x/usr/share/icons/hicolor/32x32/apps/tarn.png" | grep -q "^PNG image data, 32 x 32" ||
  fail "the raster icon is not a 32 by 32 PNG"
grep -q "<svg" "$tmp/x/usr/share/icons/hicolor/scalable/apps/tarn.svg" || fail "the scalable icon is no SVG"
# gzip -n: no name, no time stamp in the header, so the package is reproducible.
[[ $(od -An -tx1 -j3 -N5 "$tmp/x/usr/share/man/man1/tarn.1.gz" | tr -d ' ') == 0000000000 ]] ||
  fail "the manual page's gzip header carries a name or a time"
gzip -dc "$tmp/x/usr/share/man/man1/tarn.1.gz" | cmp -s - "$source_dir/docs/tarn.1" ||
  fail "the packaged manual page is not docs/tarn.1"
[[ $(od -An -tx1 -j3 -N5 "$tmp/x/usr/share/doc/tarn/changelog.Debian.gz" | tr -d ' ') == 0000000000 ]] ||
  fail "the changelog's gzip header carries a name or a time"
gzip -dc "$tmp/x/usr/share/doc/tarn/changelog.Debian.gz" | head -1 | grep -q "^tarn (0\.91-1) " ||
  fail "the changelog does not begin with this version"
gzip -dc "$tmp/x/usr/share/doc/tarn/changelog.Debian.gz" | grep -qF -- " -- $test_maintainer  " ||
  fail "the changelog's trailer does not name the Maintainer"
grep -qx "License: Expat" "$tmp/x/usr/share/doc/tarn/copyright" && grep -q "^Format: .*copyright-format/1.0/" \
  "$tmp/x/usr/share/doc/tarn/copyright" || fail "the copyright file is not in the machine-readable format"
grep -qx "Exec=tarn" "$tmp/x/usr/share/applications/tarn.desktop" || fail "the .desktop entry does not run tarn"
grep -qx "Icon=tarn" "$tmp/x/usr/share/applications/tarn.desktop" || fail "the .desktop entry names another icon"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
[[ $(stat -c %a "$tmp/control/postinst") == 755 ]] || fail "postinst is not mode 0755"
[[ $(wc -l <"$tmp/control/md5sums") -eq ${#expected_files[@]} ]] || fail "md5sums does not list every file"
ok "the package holds exactly its ${#expected_files[@]} files, root-owned, with the usual modes"

sanitized=""
readelf -d "$tmp/x/usr/bin/tarn" | grep -q 'NEEDED.*libasan' && sanitized=yes

# --- what Debian's tools say ----------------------------------------------------
if [[ -z $sanitized ]]; then
  # Every tag lintian finds, at every level, must be one that an override explains.
  lintian --pedantic --display-info --show-overrides "$deb" >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log" >&2; fail "lintian failed"; }
  tags=$(grep -E '^[EWIPX]: ' "$tmp/lintian.log" || true)
  [[ -z $tags ]] || fail "lintian reports:"$'\n'"$tags"
  [[ $(grep -c '^O: ' "$tmp/lintian.log") -eq 2 ]] || fail "lintian did not use both overrides: $(cat "$tmp/lintian.log")"
  # Debian 12's C start-up files carry no control-flow (CET) note, so no
  # program built on it has one; every other check must pass.
  hardening-check --nocfprotection "$tmp/x/usr/bin/tarn" >"$tmp/hardening.log" ||
    { cat "$tmp/hardening.log" >&2; fail "hardening-check failed"; }
  readelf -S "$tmp/x/usr/bin/tarn" | grep -q '\.comment' && fail "the binary still has a .comment section"
  ok "lintian finds nothing but the overridden tags; hardening-check passes"

  # Reproducible: the same build packaged again, its files touched meanwhile,
  # gives the same bytes (times from the commit, fixed owners and modes).
  find "$build" -maxdepth 1 -name tarn -exec touch {} +
  package "$tmp/again"
  cmp -s "$deb" "$tmp/again/$(basename "$deb")" || fail "a second package of the same build differs"
  ok "a second package of the same build is byte-identical"
fi

# --- install into a scratch root ------------------------------------------------
# The root's package database knows the packages of Depends as this machine
# has them installed, so dpkg checks that their versions satisfy Depends.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
for pkg in $depended; do
  dpkg-query -s "$pkg" >>"$root/var/lib/dpkg/status" 2>/dev/null || continue
  echo >>"$root/var/lib/dpkg/status"
  # Their files are not in this root: empty lists.
  : >"$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$pkg").list"
done
# Maintainer scripts run outside the root with DPKG_ROOT set, as they would
# for a root without a shell of its own.
in_root() { dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }
in_root -i "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "dpkg -i failed"; }
grep -qi "warning\|error" "$tmp/install.log" && { cat "$tmp/install.log" >&2; fail "dpkg -i complained"; }
[[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tarn) == "install ok installed" ]] ||
  fail "tarn is not installed after dpkg -i"
mapfile -t listed < <(dpkg-query --admindir="$root/var/lib/dpkg" -L tarn)
for path in "${expected_files[@]}"; do
  printf '%s\n' "${listed[@]}" | grep -qx "${path#.}" || fail "dpkg -L does not list ${path#.}"
  cmp -s "$tmp/x/$path" "$root/$path" || fail "${path#.} did not land in the root as packaged"
done
for path in "${listed[@]}"; do [[ -e $root$path ]] || fail "$path is listed but not installed"; done
verify=$(in_root --verify tarn 2>&1) || fail "dpkg --verify failed: $verify"
[[ -z $verify ]] || fail "dpkg --verify: $verify"
ok "installed into a scratch root: every file where dpkg -L says"

# The maintainer script granted the capability.
getcap "$root/usr/bin/tarn" | grep -q "cap_net_bind_service=ep" ||
  fail "postinst did not give the binary cap_net_bind_service: $(getcap "$root/usr/bin/tarn")"
ok "postinst gave the binary cap_net_bind_service"

# Without setcap it says what to do and lets the installation go on.
advice=$(env -i PATH=/nonexistent DPKG_ROOT="$root" /bin/sh "$root/var/lib/dpkg/info/tarn.postinst" configure 2>&1) ||
  fail "postinst without setcap failed: $advice"
for phrase in "libcap2-bin" "setcap cap_net_bind_service=+ep /usr/bin/tarn"; do
  grep -qF "$phrase" <<<"$advice" || fail "postinst without setcap does not say what to do: $advice"
done
ok "postinst without setcap says: $(head -1 <<<"$advice")"

# --- the installed binary runs ----------------------------------------------
# The probe, loaded into the program, waits for the main window with start-up
# done and closes it from the title bar; the program then saves its settings.
run=$tmp/run
mkdir -p "$run/config" "$run/runtime"
chmod 0700 "$run/runtime"
probe_env=(QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime")
if [[ -n $sanitized ]]; then
  # The sanitizers' runtime wants to be loaded first; the probe comes before it.
  probe_env+=(ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
status=0
output=$(cd "$run" && env "${probe_env[@]}" LD_PRELOAD="$probe" timeout 60 "$root/usr/bin/tarn" 2>"$tmp/tarn.err") ||
  status=$?
[[ $status -eq 0 ]] || { cat "$tmp/tarn.err" >&2; fail "the installed tarn ended with $status"; }
grep -q '^probe: main window "Tarn" shown, [0-9]*x[0-9]*, icon set$' <<<"$output" ||
  { cat "$tmp/tarn.err" >&2; fail "the main window was not seen: $output"; }
[[ $(stat -c %a "$run/config/tarn/tarn.ini" 2>/dev/null) == 600 ]] ||
  fail "closing the window did not save tarn.ini with mode 0600"
ok "the installed tarn showed its main window offscreen and ended when it was closed (${output#probe: })"

# An unprivileged user copies to the real peer from a reserved port: only the
# capability lets it bind one. It is the peer's own user, whose login name the
# peer trusts: an ordinary user can send no other name, whatever tarn.ini says.
peer_part=""
if [[ -n $sanitized ]]; then
  # The capability makes the program a secure-exec process, whose environment
  # in /proc the sanitizers cannot read as an ordinary user: they would report
  # Qt's and fontconfig's leftovers as leaks. The normal build makes this copy.
  echo "note: sanitizer build, the copy as an ordinary user is left to the normal build"
elif [[ $(cat /proc/sys/net/ipv4/ip_unprivileged_port_start) -lt 1024 ]]; then
  peer_part="ports below 1024 are open to every user here, so a copy shows nothing about the capability"
elif ! why=$("$peer_script" check 2>&1); then
  peer_part="the real peer is unavailable: $why"
else
  # The real peers of the tests share 127.0.0.200-239; take a free one from the top.
  for ((host = 239; host >= 200; host--)); do
    if env_lines=$(TARN_PEER_STATE=$tmp/peer "$peer_script" start "127.0.0.$host" 2>/dev/null); then
      peer_addr=127.0.0.$host
      break
    fi
  done
  [[ -n $peer_addr ]] || fail "the real peer started on no address of 127.0.0.200-239"
  eval "$env_lines"
  peer_dir=$TARN_PEER_HOME/deb-test-$$
  install -d -o "$TARN_PEER_USER" -g "$TARN_PEER_USER" "$peer_dir"
  user_dir=$tmp/user
  mkdir -p "$user_dir/config/tarn" "$user_dir/runtime"
  printf '[Tarn]\nluser=root\noptions=4\n' >"$user_dir/config/tarn/tarn.ini"
  head -c 100000 /dev/urandom >"$user_dir/sent.bin"
  chown -R "$TARN_PEER_USER" "$user_dir"
  chmod 0700 "$user_dir/runtime"
  chmod 0755 "$tmp"
  user_env=(PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$user_dir/config"
    XDG_RUNTIME_DIR="$user_dir/runtime")
  status=0
  (cd "$user_dir" && setpriv --reuid="$TARN_PEER_USER" --regid="$TARN_PEER_USER" --clear-groups --inh-caps=-all \
    env -i "${user_env[@]}" timeout 60 "$root/usr/bin/tarn" sent.bin \
    "$TARN_PEER_USER@$peer_addr:${peer_dir#"$TARN_PEER_HOME"/}") >"$tmp/user.log" 2>&1 || status=$?
  [[ $status -eq 0 ]] || { cat "$tmp/user.log" >&2; fail "the copy as $TARN_PEER_USER ended with $status"; }
  cmp -s "$user_dir/sent.bin" "$peer_dir/sent.bin" || fail "the copy as $TARN_PEER_USER did not arrive intact"
  ok "as $TARN_PEER_USER, the installed tarn sent a file to the real peer on $peer_addr"
fi

# --- removal --------------------------------------------------------------------
in_root -r tarn >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "dpkg -r failed"; }
for path in "${listed[@]}"; do [[ ! -e $root$path ]] || fail "$path is still there after dpkg -r"; done
in_root --purge tarn >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "dpkg --purge failed"; }
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tarn 2>/dev/null || true)
[[ -z $status || $status == "unknown ok not-installed" ]] || fail "after purge tarn is '$status'"
compgen -G "$root/var/lib/dpkg/info/tarn.*" >/dev/null && fail "dpkg still keeps tarn's scripts"
left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
[[ -z $left ]] || fail "left in the root after removal: $left"
ok "removed: nothing of the package is left"

[[ -z $peer_part ]] || skip "everything else passed; not checked: $peer_part"
echo "deb package: all checks passed"
