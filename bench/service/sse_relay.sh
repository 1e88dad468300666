#!/usr/bin/env bash
# The SSE relay latency benchmark as one markdown section:
#
#   bench/service/sse_relay.sh BUILD_DIR [bench_sse_relay options...]
#
# Runs BUILD_DIR/bench/service/bench_sse_relay --markdown (configure with -DORVALIN_BENCH=ON and
# build the target bench_sse_relay). The service's log lines go to stderr.
set -euo pipefail
BUILD=$(realpath "${1:?usage: sse_relay.sh BUILD_DIR}")
shift
BIN="$BUILD/bench/service/bench_sse_relay"
if [ ! -x "$BIN" ]; then
  printf '### Meeting answer relay: added latency per server-sent event\n\n| Result |\n|---|\n'
  printf '| not measured: %s is missing (build bench_sse_relay with -DORVALIN_BENCH=ON) |\n\n' "$BIN"
  printf 'Method: see bench/service/bench_sse_relay.cpp.\n'
  exit 0
fi
exec "$BIN" --markdown "$@"
