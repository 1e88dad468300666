#!/usr/bin/env bash
# The program on a system where the sound server's and the X server's client libraries cannot be
# loaded (both are opened at run time, by the roles that use them): the client still serves, its
# device list says why there is no device, the screenshot worker says why there is no hotkey, and a
# stop ends everything normally. The libraries are hidden in a private mount namespace; where one
# cannot be made (no rights) the test is skipped with status 77.
#   tests/launcher/missing_libraries.sh path/to/Orvalin
set -euo pipefail
exe="$(realpath "${1:?path to Orvalin}")"
unshare -m true 2>/dev/null || { echo "skipped: cannot make a mount namespace here"; exit 77; }

hidden=()
for name in libpulse.so.0 libX11.so.6; do
  path=$(ldconfig -p | awk -v n="$name" '$1 == n && !found { print $NF; found = 1 }')
  [ -n "$path" ] || { echo "skipped: $name is not installed, nothing to hide"; exit 77; }
  hidden+=("$(readlink -f "$path")")
done

scratch="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "missing_libraries: $*" >&2; sed 's/^/  | /' "$scratch/out.txt" >&2; exit 1; }

# The worker's single-instance lock port is one for the whole machine. The worker tests of every
# run take turns through one lock file (tests/support/cross_run_lock.hpp); the program started
# below is given no copy of it (9>&-). A worker of a running Orvalin may still hold the port for a
# while, and this run's worker would then end at once.
exec 9>/tmp/orvalin-worker-port.lock
flock -w 20 9 || echo "missing_libraries: the worker port's lock is still held by another run after 20 s; going on"
# At most 30 s by the clock (a count of tries would stretch with each python3 start on a busy machine).
lock_port=47231
port_deadline=$((SECONDS + 30))
while [ $SECONDS -lt $port_deadline ]; do
  python3 -c 'import socket, sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' $lock_port 2>/dev/null && break
  sleep 0.1
done

mkdir -p "$scratch/bin" && printf '#!/bin/sh\n' > "$scratch/bin/xdg-open" && chmod +x "$scratch/bin/xdg-open"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# An empty file over each library: loading it fails ("file too short") as a missing one would.
env PATH="$scratch/bin:$PATH" HOME="$scratch" TMPDIR="$scratch" XDG_STATE_HOME="$scratch" DISPLAY="${DISPLAY:-:99}" \
    CLIENT_PORT="$port" MO_PORT_SCAN_SPAN=0 MO_BIND_HOST=127.0.0.1 SERVER_WS_URL=ws://127.0.0.1:9/ws/client \
    SERVER_HTTP_BASE=http://127.0.0.1:9 \
  unshare -m bash -c 'exe=$1; shift; for f in "$@"; do mount --bind /dev/null "$f" || exit 3; done; exec "$exe"' \
    sh "$exe" "${hidden[@]}" >"$scratch/out.txt" 2>&1 9>&- &
pid=$!

for _ in $(seq 1 100); do
  curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/health" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before it served"
  sleep 0.1
done
curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/health" || fail "no /health answer"

sources=$(curl -fsS --max-time 10 "http://127.0.0.1:$port/api/audio_sources") || fail "GET /api/audio_sources failed"
python3 - "$sources" <<'PY' || fail "the device list does not say why: $sources"
import json, sys
error = json.loads(sys.argv[1])["devices"]["error"] or ""
sys.exit(0 if "client library is not available" in error and "libpulse" in error else 1)
PY

another_worker=""
for _ in $(seq 1 50); do
  grep -q "the X11 client library is not available" "$scratch/out.txt" && break
  grep -q "已有截圖 worker 在執行" "$scratch/out.txt" && { another_worker=1; break; }
  sleep 0.1
done
if [ -z "$another_worker" ]; then
  grep -q "the X11 client library is not available.*libX11" "$scratch/out.txt" ||
    fail "the worker does not say why it has no hotkey"
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
[ "$(tail -n 1 "$scratch/out.txt")" = "Stopped" ] || fail "\"Stopped\" is not the last line"
if [ -n "$another_worker" ]; then
  echo "skipped in part: a screenshot worker of another run held the lock port, so the worker's reason went unchecked"
  exit 77
fi
echo "missing_libraries: served without libpulse and libX11, said why, stopped"
