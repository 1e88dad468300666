#!/usr/bin/env bash
# The SSE relay latency benchmark as one markdown section:
#
#   bench/service/sse_relay.sh BUILD_DIR [bench_sse_relay options...]
#
# Runs BUILD_DIR/bench/service/bench_sse_relay --markdown (configure with -DORVALIN_BENCH=ON and
# build the target bench_sse_relay) RUNS times (default 3): the first run's table is shown, and a
# goal table gives every run's added p99 for the first and the later events, since the goal is a
# tail that holds run after run. The service's log lines go to stderr.
set -euo pipefail
BUILD=$(realpath "${1:?usage: sse_relay.sh BUILD_DIR}")
shift
RUNS=${RUNS:-3}
BIN="$BUILD/bench/service/bench_sse_relay"
if [ ! -x "$BIN" ]; then
  printf '### Meeting answer relay: added latency per server-sent event\n\n| Result |\n|---|\n'
  printf '| not measured: %s is missing (build bench_sse_relay with -DORVALIN_BENCH=ON) |\n\n' "$BIN"
  printf 'Method: see bench/service/bench_sse_relay.cpp.\n'
  exit 0
fi
WORK=$(mktemp -d /tmp/orvalin-sse-relay.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
for r in $(seq 1 "$RUNS"); do
  echo "sse_relay: run $r of $RUNS" >&2
  "$BIN" --markdown "$@" >"$WORK/run$r.md"
done
# The first run's section without its own verdict row (the goal table below judges all runs).
grep -v '^| \*\*Goal' "$WORK/run1.md"
/usr/bin/python3 - "$WORK" "$RUNS" <<'PY'
import re, sys
work, runs = sys.argv[1], int(sys.argv[2])
figures = []
for r in range(1, runs + 1):
    m = re.search(r"first ([+-][\d.]+), later ([+-][\d.]+)", open(f"{work}/run{r}.md").read())
    figures.append((float(m.group(1)), float(m.group(2))) if m else None)
measured = [f for f in figures if f]
print()
print("| goal | figure | met? |")
print("|---|---|---|")
for i, what in ((0, "first event"), (1, "later events")):
    per = ", ".join(f"{f[i]:+.3f}" if f else "no result" for f in figures)
    ok = len(measured) == runs and all(f[i] < 1.0 for f in measured)
    spread = f"; spread {max(f[i] for f in measured) - min(f[i] for f in measured):.3f} ms" if measured else ""
    print(f"| meeting answer relay: added p99 < 1 ms for the {what}, in each of {runs} runs | {per} ms{spread} | "
          f"{'yes' if ok else '**NO**'} |")
PY
