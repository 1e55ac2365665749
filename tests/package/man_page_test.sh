#!/usr/bin/env bash
# The manual page renders without a warning from groff or man, and has the
# sections a reader looks for.
#   man_page_test.sh PAGE
set -euo pipefail
page=$1
fail() { printf 'man page: %s\n' "$*" >&2; exit 1; }

# -ww: every warning; -z: format, throw the output away.
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z $warnings ]] || fail "groff warns: $warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null) ||
  fail "man -l failed: $warnings"
[[ -z $warnings ]] || fail "man -l warns: $warnings"

text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l -Tutf8 "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
# What a reader must find: the command line, the codes, the files, the peers.
# The form with every switch of any transport.
for phrase in "tarn [-r] [-p] [-d] source ... target" "[user@]host:path" \
  "tarn [-S rsh|ssh|sftp] [-r] [-p] [-d] [-N] [-q] [-B] source ... target" \
  "cap_net_bind_service=+ep" ".rhosts" "tarn.ini" "XDG_CONFIG_HOME" "rcp(1)" "rsh(1)"; do
  grep -qF -- "$phrase" <<<"$text" || fail "does not mention $phrase"
done
# A line longer than the terminal means text the formatter could not break.
long=$(awk 'length > 80' <<<"$text")
[[ -z $long ]] || fail "lines wider than 80 columns: $long"
echo "man page: renders cleanly"
