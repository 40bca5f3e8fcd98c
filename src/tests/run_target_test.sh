#!/usr/bin/env bash
# The target scripts/run builds holds the program, the libraries it loads,
# their configuration files and the simulated key with its control tool,
# and no test program: every command ninja would run for it from scratch is
# listed and checked.
set -euo pipefail
build=$1
ninja=$2
commands=$("$ninja" -C "$build" -t commands ky_run)
fail=0
for needed in bin/norvex-kelvane bin/libfidolane.so bin/libfidoprobe.so bin/libpivora.so bin/pivora.cfg \
              bin/simkey bin/simkeyctl; do
  if ! grep -q -- "-o $needed\b\|$needed " <<<"$commands"; then
    echo "ky_run does not build $needed"
    fail=1
  fi
done
# Test programs, test libraries and benchmarks link gtest or live in the
# tests and bench folders of the build.
strays=$(grep -oE -- "-o [^ ]*(tests?/|bench/|gtest|_test\b)[^ ]*" <<<"$commands" | sort -u || true)
if [ -n "$strays" ]; then
  echo "ky_run builds what scripts/run does not need:"
  echo "$strays"
  fail=1
fi
echo "ky_run: $(grep -c . <<<"$commands") commands"
exit $fail
