# Shared pieces of the service benchmarks (sourced, not run). Each benchmark runs the real
# programs with a throw-away HOME, XDG folders and TMPDIR (the launcher keeps its pid file in
# TMPDIR; a shared one would let it end someone else's running copy), binds loopback only, and
# ends exactly the processes it started. BENCH_KEEP=1 keeps the work folder (logs) for a look.

BENCH_PIDS=()
BENCH_WORK=""

bench_init() {  # bench_init NAME
  BENCH_WORK=$(mktemp -d "/tmp/orvalin-bench-$1.XXXXXX")
  mkdir -p "$BENCH_WORK/home" "$BENCH_WORK/state" "$BENCH_WORK/config" "$BENCH_WORK/tmp" "$BENCH_WORK/run"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "logs kept in $BENCH_WORK" >&2
  elif [ -n "$BENCH_WORK" ]; then
    rm -rf "$BENCH_WORK"
  fi
}

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until URL answers 200 (curl), up to $2 seconds.
bench_wait_http() {
  local url=$1 limit=${2:-20} i
  for i in $(seq 1 $((limit * 10))); do
    curl -fs -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  return 1
}

# Starts the development answer server on a free loopback port; sets DEV_PORT.
bench_start_devserver() {  # bench_start_devserver BUILD_DIR [extra flags...]
  local build=$1
  shift
  local log="$BENCH_WORK/devserver.log"
  "$build/tools/devserver/orvalin-devserver" --host 127.0.0.1 --port 0 --quiet "$@" >"$log" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 1 100); do
    DEV_PORT=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [ -n "$DEV_PORT" ] && return 0
    sleep 0.1
  done
  echo "devserver did not start: $(cat "$log")" >&2
  return 1
}

# A PulseAudio server of our own with the null sink "vsink" (its monitor is then the default
# source, the microphone the program records from the server). Exports PULSE_SERVER.
bench_start_pulse() {
  local dir="$BENCH_WORK/pulse"
  mkdir -p "$dir"
  command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; return 1; }
  HOME="$BENCH_WORK/home" PULSE_RUNTIME_PATH="$dir" PULSE_SERVER= \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    --load="module-null-sink sink_name=vsink" --load=module-native-protocol-unix >"$dir/daemon.log" 2>&1 &
  BENCH_PIDS+=($!)
  export PULSE_SERVER="unix:$dir/native"
  for _ in $(seq 1 100); do
    [ -S "$dir/native" ] && HOME="$BENCH_WORK/home" pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "pulseaudio did not answer: $(tail -n 5 "$dir/daemon.log")" >&2
  return 1
}

# Plays spoken questions and pink noise into vsink, in turn, until ended.
bench_start_talker() {
  local speech="$BENCH_WORK/speech.wav" noise="$BENCH_WORK/noise.wav"
  espeak-ng -w "$speech" "Tell me about a project you are proud of, and what you would do differently next time." || return 1
  if command -v sox >/dev/null; then
    sox -n -r 16000 -c 1 -b 16 "$noise" synth 3 pinknoise vol 0.05 || cp "$speech" "$noise"
  else
    cp "$speech" "$noise"
  fi
  (
    while :; do
      HOME="$BENCH_WORK/home" paplay -d vsink "$speech" || sleep 1
      HOME="$BENCH_WORK/home" paplay -d vsink "$noise" || sleep 1
    done
  ) >/dev/null 2>&1 &
  BENCH_PIDS+=($!)
}

# Starts Orvalin with the isolated folders, loopback binding and a free port; sets ORV_PID and
# ORV_PORT. Further settings come as NAME=VALUE arguments.
bench_start_orvalin() {  # bench_start_orvalin BUILD_DIR LOGNAME [NAME=VALUE...]
  local build=$1 name=$2
  shift 2
  ORV_PORT=$(bench_free_port)
  (
    cd "$BENCH_WORK/run" || exit 1
    exec env -u DISPLAY -u WAYLAND_DISPLAY \
      HOME="$BENCH_WORK/home" XDG_STATE_HOME="$BENCH_WORK/state" XDG_CONFIG_HOME="$BENCH_WORK/config" \
      TMPDIR="$BENCH_WORK/tmp" TEMP= TMP= MO_BIND_HOST=127.0.0.1 CLIENT_PORT="$ORV_PORT" MO_PORT_SCAN_SPAN=0 \
      MO_NO_TRAY=1 MO_NO_MENUBAR=1 "$@" "$build/src/launcher/Orvalin"
  ) >"$BENCH_WORK/$name.out" 2>"$BENCH_WORK/$name.err" &
  ORV_PID=$!
  BENCH_PIDS+=($ORV_PID)
  if ! bench_wait_http "http://127.0.0.1:$ORV_PORT/health" 30; then
    echo "Orvalin did not answer /health: $(tail -n 5 "$BENCH_WORK/$name.err")" >&2
    return 1
  fi
}

# Ends one process we started and waits for it.
bench_stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# user+sys clock ticks of a process so far.
bench_cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# A /proc/PID/status field in MB (VmRSS, VmHWM).
bench_mem_mb() {
  awk -v f="$2:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# A /proc/PID/smaps_rollup field in MB (Pss: resident pages, each shared page divided among the
# processes that map it).
bench_rollup_mb() {
  awk -v f="$2:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/smaps_rollup"
}

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
