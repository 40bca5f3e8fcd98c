#!/usr/bin/env bash
# run-fuzzer.sh seeds <harness> <seed dir> <work dir>
#   runs the harness once over every seed.
# run-fuzzer.sh run|keep <harness> <seed dir> <work dir> <seconds> [libFuzzer options...]
#   fuzzes from the seeds for that long. New inputs go to <work dir>/corpus (the
#   committed seeds are never written); "run" starts from an empty one, "keep"
#   goes on from the last. A crash leaves its input in <work dir>/.
set -euo pipefail
mode=$1 harness=$2 seeds=$3 work=$4
shift 4
case "$mode" in
  seeds)
    shopt -s nullglob
    files=("$seeds"/*)
    if [ ${#files[@]} -eq 0 ]; then
      echo "no seeds in $seeds" >&2
      exit 1
    fi
    exec "$harness" "${files[@]}"
    ;;
  run|keep)
    seconds=$1
    shift
    [ "$mode" = run ] && rm -rf "$work"
    mkdir -p "$work/corpus"
    exec "$harness" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
    ;;
  *)
    echo "usage: $0 seeds|run|keep <harness> <seed dir> <work dir> [seconds] [options]" >&2
    exit 2
    ;;
esac
