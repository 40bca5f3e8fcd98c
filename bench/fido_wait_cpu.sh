#!/bin/sh
# CPU that fidolane uses while the key waits five seconds for a touch: a
# private simkey daemon and a reset on its FIDO interface, measured by
# /usr/bin/time twice: once touched at once (the cost of loading, listing and
# connecting) and once touched after five seconds. The difference is the
# wait's cost; the goal is under 2% of one core.
#   bench/fido_wait_cpu.sh [build-folder]
set -eu
BUILD=${1:-build}
BIN=$BUILD/bin
PROBE=$BIN/fido_wait_probe
[ -x "$PROBE" ] || { echo "build fido_wait_probe first (cmake --build $BUILD --target fido_wait_probe)"; exit 2; }
DIR=$(mktemp -d /tmp/fido-wait-XXXXXX)
"$BIN/simkey" --hid-socket "$DIR/hid.sock" --control "$DIR/control.sock" >/dev/null &
SIMKEY=$!
trap 'kill $SIMKEY 2>/dev/null; wait $SIMKEY 2>/dev/null; rm -rf "$DIR"' EXIT
export KY_SIMKEY_SOCKET=$DIR/hid.sock SIMKEY_CONTROL=$DIR/control.sock
for _ in $(seq 50); do "$BIN/simkeyctl" ping >/dev/null 2>&1 && break; sleep 0.1; done

cpu() { awk '{ printf "%.3f", $1 + $2 }' "$1"; }

"$BIN/simkeyctl" autotouch on >/dev/null
/usr/bin/time -f "%U %S" -o "$DIR/base" "$PROBE" >/dev/null
"$BIN/simkeyctl" autotouch off >/dev/null
"$BIN/simkeyctl" power-cycle >/dev/null  # a reset is allowed only soon after power-up
( sleep 5; "$BIN/simkeyctl" touch >/dev/null ) &
TOUCH=$!
/usr/bin/time -f "%U %S %e" -o "$DIR/wait" "$PROBE" >/dev/null
wait $TOUCH

BASE=$(cpu "$DIR/base")
WAIT=$(cpu "$DIR/wait")
ELAPSED=$(awk '{ print $3 }' "$DIR/wait")
echo "without waiting: ${BASE} s CPU; with the key waiting: ${WAIT} s CPU over ${ELAPSED} s"
awk -v b="$BASE" -v w="$WAIT" 'BEGIN { d = w - b; if (d < 0) d = 0; printf "fidolane while the key waits: %.2f%% of one core (goal: under 2%%)\n", 100 * d / 5 }'
# scripts/bench's row: the wait's share of a core, the run touched at once as its baseline.
awk -v b="$BASE" -v w="$WAIT" 'BEGIN { d = w - b; if (d < 0) d = 0; printf "TABLE | fidolane while the key waits 5 s for a touch, %% of one core | %.2f | - | - | under 2%%; no peer: the wait over the same run touched at once (%s s CPU) |\n", 100 * d / 5, b }' | sed 's/ |$//'
