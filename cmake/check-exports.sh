#!/usr/bin/env bash
# Compares the dynamic symbol table of a library with its list of exports.
# usage: check-exports.sh LIBRARY EXPECTED_LIST
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ {print $3}' | sed "s/@.*//" | sort -u)
wanted=$( (grep -v "^#" "$expected" || true) | sed "/^$/d" | sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $lib differ from $expected:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
echo "$lib exports exactly the $(echo -n "$wanted" | grep -c . || true) listed symbols"
