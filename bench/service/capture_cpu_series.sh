#!/usr/bin/env bash
# Capture CPU over time: Orvalin in meeting mode capturing speech and noise from a PulseAudio null
# sink of its own, its CPU (user+sys clock ticks from /proc/PID/stat) and resident memory sampled
# once a second. Writes the series (seconds, CPU % of one core, resident MB) to DATA_FILE for the
# plot and prints one markdown section with its summary.
#
#   bench/service/capture_cpu_series.sh BUILD_DIR SECONDS DATA_FILE
set -euo pipefail

BUILD=$(realpath "${1:?usage: capture_cpu_series.sh BUILD_DIR SECONDS DATA_FILE}")
SECONDS_WANTED=${2:?usage: capture_cpu_series.sh BUILD_DIR SECONDS DATA_FILE}
DATA=${3:?usage: capture_cpu_series.sh BUILD_DIR SECONDS DATA_FILE}
[[ "$SECONDS_WANTED" =~ ^[0-9]+$ ]] && [ "$SECONDS_WANTED" -ge 5 ] && [ "$SECONDS_WANTED" -le 3600 ] ||
  { echo "SECONDS must be a whole number from 5 to 3600" >&2; exit 2; }
HERE=$(dirname "$(realpath "$0")")
# shellcheck source=bench/service/common.sh
. "$HERE/common.sh"

TITLE="### capture CPU over time (meeting mode)"
skip() {
  printf '%s\n\nnot measured: %s\n' "$TITLE" "$1"
  : >"$DATA"
  exit 0
}
[ -x "$BUILD/src/launcher/Orvalin" ] || skip "$BUILD/src/launcher/Orvalin is missing"
[ -x "$BUILD/tools/devserver/orvalin-devserver" ] || skip "$BUILD/tools/devserver/orvalin-devserver is missing"
for tool in espeak-ng paplay pactl curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

bench_init capture-series
bench_start_pulse || skip "no PulseAudio server could be started"
bench_start_talker || skip "espeak-ng could not speak"
bench_start_devserver "$BUILD" || skip "the development answer server did not start"
bench_start_orvalin "$BUILD" orvalin-meeting ASR_LOCATION=meeting RECOGNITION_MODE=flux \
  SERVER_WS_URL="ws://127.0.0.1:$DEV_PORT/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:$DEV_PORT" ||
  skip "Orvalin did not start in meeting mode"

TICKS=$(getconf CLK_TCK)
LOAD_BEFORE=$(bench_load)
: >"$DATA"
t_start=$(date +%s.%N)
prev_t=$t_start
prev_c=$(bench_cpu_ticks "$ORV_PID")
for i in $(seq 1 "$SECONDS_WANTED"); do
  sleep 1
  kill -0 "$ORV_PID" 2>/dev/null || skip "Orvalin ended after $i s (see its log)"
  t=$(date +%s.%N)
  c=$(bench_cpu_ticks "$ORV_PID")
  rss=$(bench_mem_mb "$ORV_PID" VmRSS)
  awk -v t0="$t_start" -v t="$t" -v pt="$prev_t" -v c="$c" -v pc="$prev_c" -v hz="$TICKS" -v rss="$rss" \
    'BEGIN { printf "%.1f %.2f %s\n", t - t0, 100 * (c - pc) / hz / (t - pt), rss }' >>"$DATA"
  prev_t=$t
  prev_c=$c
done
bench_stop "$ORV_PID"

/usr/bin/python3 - "$DATA" "$TITLE" "$SECONDS_WANTED" "$TICKS" "$LOAD_BEFORE" "$(bench_load)" <<'PY'
import statistics, sys
data, title, secs, hz, load0, load1 = sys.argv[1:]
rows = [tuple(float(x) for x in line.split()) for line in open(data) if line.strip()]
cpu = [r[1] for r in rows]
print(title)
print()
print("| samples | CPU % of one core: mean | median | highest second | resident MB, highest |")
print("|---|---|---|---|---|")
print(f"| {len(rows)} | {statistics.mean(cpu):.2f} | {statistics.median(cpu):.2f} | {max(cpu):.2f} | "
      f"{max(r[2] for r in rows):.1f} |")
print()
print(f"Method: `bench/service/capture_cpu_series.sh`: the release binary in meeting mode capturing from a "
      f"PulseAudio null sink of its own (espeak-ng speech and pink noise in turn), user+sys CPU ticks of the "
      f"process read every second for {secs} s (clock tick 1/{hz} s, so one second reads in steps of "
      f"{100 / int(hz):.0f} %), resident memory alongside; the plot shows the series. Load average before: "
      f"{load0}, after: {load1}.")
PY
