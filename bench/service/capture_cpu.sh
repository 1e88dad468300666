#!/usr/bin/env bash
# Cost of audio capture for the whole Orvalin process, in meeting mode and in server mode.
#
#   bench/service/capture_cpu.sh BUILD_DIR SECONDS
#
# Runs BUILD_DIR/src/launcher/Orvalin twice (ASR_LOCATION=meeting, then server) against
# BUILD_DIR/tools/devserver/orvalin-devserver, capturing from the monitor of a null sink "vsink"
# on a PulseAudio server of its own while espeak-ng speech and pink noise play into the sink.
# After a warm-up, CPU (user+sys from /proc/PID/stat) is read over SECONDS of audio; resident
# memory (VmRSS, VmHWM) at the end. With SECONDS >= 125 the meeting buffer (120 s) is full by
# then. Prints one markdown section on stdout; progress goes to stderr.
set -euo pipefail

BUILD=$(realpath "${1:?usage: capture_cpu.sh BUILD_DIR SECONDS}")
WINDOW=${2:-60}
WARMUP=5
HERE=$(dirname "$(realpath "$0")")
# shellcheck source=bench/service/common.sh
. "$HERE/common.sh"

TITLE="### Audio capture cost of the Orvalin process"
skip() {
  printf '%s\n\n| Result |\n|---|\n| not measured: %s |\n\nMethod: see bench/service/capture_cpu.sh.\n' "$TITLE" "$1"
  exit 0
}

for f in src/launcher/Orvalin tools/devserver/orvalin-devserver; do
  [ -x "$BUILD/$f" ] || skip "$BUILD/$f is missing (build Orvalin and orvalin-devserver)"
done
for tool in espeak-ng paplay pactl curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

bench_init capture
bench_start_pulse || skip "no PulseAudio server could be started"
bench_start_talker || skip "espeak-ng could not speak"
bench_start_devserver "$BUILD" || skip "the development answer server did not start"
TICKS=$(getconf CLK_TCK)
LOAD_BEFORE=$(bench_load)

buffer_seconds() {
  curl -fs --max-time 2 "http://127.0.0.1:$ORV_PORT/api/meeting_buffer" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' 2>/dev/null || echo 0
}

pcm_frames() {
  curl -fs --max-time 5 "http://127.0.0.1:$DEV_PORT/dev/received" |
    /usr/bin/python3 -c 'import json,sys; print(sum(1 for m in json.load(sys.stdin)["messages"] if m["binary"] and m["size"] == 320))' \
      2>/dev/null || echo 0
}

ROWS=()
measure() {  # measure MODE
  local mode=$1
  bench_start_orvalin "$BUILD" "orvalin-$mode" ASR_LOCATION="$mode" RECOGNITION_MODE=flux \
    SERVER_WS_URL="ws://127.0.0.1:$DEV_PORT/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:$DEV_PORT" ||
    skip "Orvalin did not start in $mode mode"
  # Capture under way: the buffer grows (meeting) or PCM reaches the answer server (server).
  local ok=0
  for _ in $(seq 1 150); do
    if [ "$mode" = meeting ]; then
      awk -v s="$(buffer_seconds)" 'BEGIN { exit !(s > 0) }' && ok=1
    else
      [ "$(pcm_frames)" -gt 0 ] && ok=1
    fi
    [ $ok = 1 ] && break
    sleep 0.2
  done
  [ $ok = 1 ] || skip "no audio was captured in $mode mode (see the service log)"
  echo "capture_cpu: $mode mode capturing; warm-up ${WARMUP}s, window ${WINDOW}s" >&2
  sleep "$WARMUP"
  local t0 c0 t1 c1 buf0 buf1 tr=0 tc=0
  if [ "$mode" = server ]; then
    curl -fs -o /dev/null -X POST "http://127.0.0.1:$DEV_PORT/dev/reset"
    tr=$(date +%s.%N)
  fi
  buf0=$(buffer_seconds)
  t0=$(date +%s.%N)
  c0=$(bench_cpu_ticks "$ORV_PID")
  sleep "$WINDOW"
  c1=$(bench_cpu_ticks "$ORV_PID")
  t1=$(date +%s.%N)
  buf1=$(buffer_seconds)
  local rss hwm anon pss frames=""
  rss=$(bench_mem_mb "$ORV_PID" VmRSS)
  pss=$(bench_rollup_mb "$ORV_PID" Pss)
  anon=$(bench_mem_mb "$ORV_PID" RssAnon)
  hwm=$(bench_mem_mb "$ORV_PID" VmHWM)
  if [ "$mode" = server ]; then
    frames=$(pcm_frames)
    tc=$(date +%s.%N)
  fi
  bench_stop "$ORV_PID"
  ROWS+=("$(awk -v mode="$mode" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$TICKS" \
    -v rss="$rss" -v pss="$pss" -v hwm="$hwm" -v anon="$anon" -v b0="$buf0" -v b1="$buf1" -v frames="$frames" -v tr="$tr" -v tc="$tc" 'BEGIN {
      wall = t1 - t0; cpu = (c1 - c0) / hz; pct = 100 * cpu / wall
      if (mode == "meeting") {
        audio = sprintf("buffer %.1f → %.1f s", b0, b1)
        full = (b1 >= 119.9) ? sprintf("%s MB (buffer full)", rss) : "– (needs SECONDS ≥ 125)"
      } else {
        audio = sprintf("%d frames to the server, %.0f/s", frames, frames / (tc - tr))
        full = "–"
      }
      printf "| %s | %.1f | %.2f | %.2f %% | %s | %s | %s | %s | %s | %s | %s |", mode, wall, cpu, pct, rss, pss, anon, hwm, full, audio,
        (pct < 1 && rss < 25) ? "met" : "missed"
    }')")
}

# Idle: the program up with no sound server to capture from, after the same warm-up; linked to the
# development answer server on loopback like the other rows (never to the built-in default server).
# Read twice: 3 s after the start (what start-up left behind) and after the warm-up.
idle_row() {
  local started
  started=$(date +%s.%N)
  bench_start_orvalin "$BUILD" orvalin-idle ASR_LOCATION=meeting RECOGNITION_MODE=flux \
    SERVER_WS_URL="ws://127.0.0.1:$DEV_PORT/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:$DEV_PORT" \
    PULSE_SERVER="unix:$BENCH_WORK/no-server" || { echo "| idle | not measured: Orvalin did not start |"; return; }
  sleep "$(awk -v s="$started" -v now="$(date +%s.%N)" 'BEGIN { w = s + 3 - now; print (w > 0) ? w : 0 }')"
  local rss3 pss3 anon3 rss pss anon
  rss3=$(bench_mem_mb "$ORV_PID" VmRSS)
  pss3=$(bench_rollup_mb "$ORV_PID" Pss)
  anon3=$(bench_mem_mb "$ORV_PID" RssAnon)
  sleep $((WARMUP + 5 - 3))
  rss=$(bench_mem_mb "$ORV_PID" VmRSS)
  pss=$(bench_rollup_mb "$ORV_PID" Pss)
  anon=$(bench_mem_mb "$ORV_PID" RssAnon)
  bench_stop "$ORV_PID"
  awk -v rss="$rss3" -v pss="$pss3" -v anon="$anon3" 'BEGIN {
    printf "| idle (no sound server), 3 s after start | VmRSS %s MiB, Pss %s MiB, RssAnon %s MiB | %s |\n", rss, pss, anon, (rss < 15) ? "met" : "missed" }'
  awk -v rss="$rss" -v pss="$pss" -v anon="$anon" -v at=$((WARMUP + 5)) 'BEGIN {
    printf "| idle (no sound server), %d s after start | VmRSS %s MiB, Pss %s MiB, RssAnon %s MiB | %s |", at, rss, pss, anon, (rss < 15) ? "met" : "missed" }'
}

measure meeting
measure server
IDLE=$(idle_row)

# The floor on this machine: PulseAudio's own recorder taking the same monitor in 10 ms fragments
# and throwing the audio away.
floor_row() {  # floor_row LABEL COMMAND...
  local label=$1
  shift
  "$@" >/dev/null 2>&1 &
  local pid=$! t0 c0 c1
  BENCH_PIDS+=($pid)
  sleep 2
  c0=$(bench_cpu_ticks "$pid")
  t0=$(date +%s.%N)
  sleep 20
  c1=$(bench_cpu_ticks "$pid")
  local t1
  t1=$(date +%s.%N)
  bench_stop "$pid"
  awk -v l="$label" -v c="$((c1 - c0))" -v hz="$TICKS" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "| %s | %.2f %% |\n", l, 100 * c / hz / (t1 - t0) }'
}
FLOOR=$(
  floor_row "parec, 10 ms fragments (\`parec --latency-msec=10\`), audio discarded" \
    env HOME="$BENCH_WORK/home" parec --latency-msec=10 --format=float32le --channels=2 -d vsink.monitor
)

cat <<EOF
$TITLE

| Mode | Audio window (s) | CPU user+sys (s) | CPU, % of one core | VmRSS at end (MB) | Pss (MB) | of it RssAnon (MB) | VmHWM (MB) | RSS with 120 s buffer | Audio check | Target < 1 %, < 25 MB |
|---|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${ROWS[@]}")

| Idle | Memory | Target VmRSS < 15 MiB |
|---|---|---|
$IDLE

| Reference on this machine, same sound server | CPU, % of one core |
|---|---|
$FLOOR

Method: the real Orvalin program (MO_BIND_HOST=127.0.0.1, own HOME/XDG/TMPDIR) captured the monitor of
a null sink on a private PulseAudio server while espeak-ng speech and pink noise played into the sink;
after ${WARMUP} s of warm-up, user+sys CPU ticks of the process (/proc/PID/stat, children excluded) were
read over ${WINDOW} s of wall-clock audio; memory from /proc/PID/status at the end of the window (RssAnon:
the process's own heap and stacks; the rest of VmRSS is mapped program and library pages) and Pss from
/proc/PID/smaps_rollup (shared library pages divided among the processes that map them). Idle: the
program started with no sound server reachable, read 3 s after it was started and again after the
same warm-up (MiB: 1024 × 1024 bytes). Server
mode streamed to orvalin-devserver on loopback (≈100 frames/s expected). Load average before:
${LOAD_BEFORE}, after: $(bench_load) on $(nproc) cores shared with other work.
EOF
