#!/bin/sh
# A forced command of the ssh peer's authorized_keys: hands the channel to
# the scripted peer at $1 (port 514), so a script sees the exact bytes the
# client sends over ssh. The script first gets the remote command line as
# the client asked for it, with a NUL after it.
{ printf '%s\0' "$SSH_ORIGINAL_COMMAND"; exec cat; } | exec socat - "TCP:$1:514"
