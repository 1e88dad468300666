#!/usr/bin/env bash
# Measures the time from starting Orvalin to its first answer on /health (median of N runs).
#   tests/launcher/startup_time.sh path/to/Orvalin [runs]
set -euo pipefail
exe="${1:?path to Orvalin}"
runs="${2:-7}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch" HOME="$scratch" XDG_STATE_HOME="$scratch" MO_BIND_HOST=127.0.0.1
export SERVER_WS_URL="ws://127.0.0.1:9/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:9"
mkdir -p "$scratch/bin" && printf '#!/bin/sh\n' > "$scratch/bin/xdg-open" && chmod +x "$scratch/bin/xdg-open"
export PATH="$scratch/bin:$PATH"
times=()
for i in $(seq 1 "$runs"); do
  port=$((20000 + RANDOM % 10000))
  start=$(date +%s%N)
  CLIENT_PORT=$port "$exe" >/dev/null 2>&1 &
  pid=$!
  until curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; do sleep 0.005; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "runs (ms): ${times[*]}"
echo "median start-up to first /health answer: ${sorted[$(( ${#sorted[@]} / 2 ))]} ms"
