#!/bin/sh
# Takes the scene's screenshots on a private Xvfb display.
# Usage: take-screenshots.sh <screenshot program> <output folder> [WIDTHxHEIGHT] [--part=NAME]
# The display number comes from Xvfb itself (-displayfd), so parallel runs
# never pick the same one.
set -eu

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 <screenshot program> <output folder> [WIDTHxHEIGHT] [--part=NAME]" >&2
  exit 2
fi
program=$1
out=$2
shift 2

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!

tries=0
while [ ! -s "$work/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "take-screenshots: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done

DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb "$program" "$out" "$@"
echo "take-screenshots: pictures in $out"
