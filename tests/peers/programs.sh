# shellcheck shell=bash
# The programs a test peer needs, each with the Debian package that has it;
# sourced by the peer scripts. A peer checks them all before it starts and
# names every package missing, so a test fails at once, never by a timeout.
#
# need PROGRAM PACKAGE   PROGRAM is a path, or a name looked up in PATH;
#                        with TARN_PEER_TOOLS set, only that directory is
#                        looked in (the test of this check points it at an
#                        empty one)
# report WHAT            prints what is missing, false if anything is

missing=()

need() {
  local program=$1 package=$2
  if [[ -n ${TARN_PEER_TOOLS:-} ]]; then
    [[ -x $TARN_PEER_TOOLS/${program##*/} ]] && return 0
  elif [[ $program == /* ]]; then
    [[ -x $program ]] && return 0
  else
    command -v "$program" >/dev/null && return 0
  fi
  missing+=("$program (package $package)")
}

report() {
  ((${#missing[@]})) || return 0
  printf '%s unavailable, missing: %s\n' "$1" "${missing[*]}" >&2
  local packages
  packages=$(printf '%s\n' "${missing[@]}" | sed -n 's/.*(package \(.*\))$/\1/p' | sort -u | tr '\n' ' ')
  [[ -z $packages ]] || printf '  (apt-get install %s)\n' "${packages% }" >&2
  return 1
}
