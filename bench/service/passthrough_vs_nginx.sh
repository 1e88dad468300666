#!/usr/bin/env bash
# Orvalin's /api pass-through against nginx proxy_pass, side by side in one run.
#
#   bench/service/passthrough_vs_nginx.sh BUILD_DIR
#
# One upstream on loopback (an nginx server block answering every /api/ request with a fixed JSON
# body, in a process of its own) serves both: an nginx reverse proxy (proxy_pass, keep-alive
# upstream, one worker like Orvalin's one event loop) and BUILD_DIR/src/launcher/Orvalin with
# SERVER_HTTP_BASE pointed at it. wrk sends the same mix (passthrough_mix.lua: GET with a query,
# POST with a small JSON body) with the same threads and connections to both, in alternating
# rounds, at each connection count of WRK_CONNECTIONS (default "16 64"). Prints one markdown
# section on stdout; with PLOT_DATA=FILE also the latency percentiles per proxy and connection
# count for gnuplot. Beside each row: the proxy's CPU time per request (user + system, all its
# processes), which a loaded machine disturbs less than the rates. BEFORE_BUILD=DIR adds a second
# Orvalin from another build folder to the same rounds (a before/after comparison in one run).
# With 4 or more usable cores (and PIN unset or "auto"), the proxies share the idlest core (they
# take turns), the upstream has the next and wrk the one after; the layout is printed. PIN=off
# leaves placement to the scheduler.
# Tunables: WRK_THREADS, WRK_CONNECTIONS, WRK_SECONDS, ROUNDS, BEFORE_BUILD, PIN.
set -euo pipefail

BUILD=$(realpath "${1:?usage: passthrough_vs_nginx.sh BUILD_DIR}")
THREADS=${WRK_THREADS:-1}
CONNECTION_COUNTS=${WRK_CONNECTIONS:-16 64}
DURATION=${WRK_SECONDS:-10}
ROUNDS=${ROUNDS:-3}
HERE=$(dirname "$(realpath "$0")")
# shellcheck source=bench/service/common.sh
. "$HERE/common.sh"

TITLE="### /api pass-through: Orvalin against nginx proxy_pass"
skip() {
  printf '%s\n\n| Result |\n|---|\n| not measured: %s |\n\nMethod: see bench/service/passthrough_vs_nginx.sh.\n' "$TITLE" "$1"
  exit 0
}
for f in src/launcher/Orvalin tools/devserver/orvalin-devserver; do
  [ -x "$BUILD/$f" ] || skip "$BUILD/$f is missing (build Orvalin and orvalin-devserver)"
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || skip "nginx is not installed"
command -v wrk >/dev/null || skip "wrk is not installed"
command -v curl >/dev/null || skip "curl is not installed"

bench_init passthrough

# An nginx of our own: prefix, pid, temp folders and error log in the work folder, no access log,
# in the foreground (so it is our child), workers as the current user.
start_nginx() {  # start_nginx NAME SERVER_BLOCK...
  local name=$1 prefix="$BENCH_WORK/nginx-$1"
  shift
  mkdir -p "$prefix/logs" "$prefix/tmp"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$prefix/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  $*
}
EOF
  "$NGINX" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" >"$prefix/logs/stdout" 2>&1 &
  BENCH_PIDS+=($!)
}

UP_PORT=$(bench_free_port)
start_nginx upstream "server { listen 127.0.0.1:$UP_PORT; location /api/ { default_type application/json;
  return 200 '{\"ok\": true, \"items\": [{\"id\": 1, \"title\": \"first\"}, {\"id\": 2, \"title\": \"second\"}]}'; } }"
bench_wait_http "http://127.0.0.1:$UP_PORT/api/ping" 10 || skip "the upstream nginx did not start"

NGINX_PORT=$(bench_free_port)
start_nginx proxy "upstream answer { server 127.0.0.1:$UP_PORT; keepalive 32; keepalive_requests 1000000; }
  server { listen 127.0.0.1:$NGINX_PORT; location /api/ { proxy_pass http://answer; proxy_http_version 1.1;
  proxy_set_header Connection \"\"; } }"
bench_wait_http "http://127.0.0.1:$NGINX_PORT/api/ping" 10 || skip "the nginx proxy did not start"

# Orvalin's answer-server link goes to the development server; the pass-through to the upstream.
# No audio device (an unreachable PulseAudio), so capture costs nothing here.
bench_start_devserver "$BUILD" || skip "the development answer server did not start"
bench_start_orvalin "$BUILD" orvalin PULSE_SERVER=unix:/nonexistent/native \
  SERVER_WS_URL="ws://127.0.0.1:$DEV_PORT/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:$UP_PORT" ||
  skip "Orvalin did not start"
curl -fs -o /dev/null "http://127.0.0.1:$ORV_PORT/api/ping" || skip "Orvalin's pass-through does not reach the upstream"
AFTER_PID=$ORV_PID AFTER_PORT=$ORV_PORT
BEFORE=${BEFORE_BUILD:+$(realpath "$BEFORE_BUILD")}
if [ -n "$BEFORE" ]; then
  [ -x "$BEFORE/src/launcher/Orvalin" ] || skip "$BEFORE/src/launcher/Orvalin is missing"
  # Folders of its own: a second instance with the same ones would take the first one's place.
  mkdir -p "$BENCH_WORK/before/home" "$BENCH_WORK/before/state" "$BENCH_WORK/before/config" "$BENCH_WORK/before/tmp"
  bench_start_orvalin "$BEFORE" orvalin-before PULSE_SERVER=unix:/nonexistent/native HOME="$BENCH_WORK/before/home" \
    XDG_STATE_HOME="$BENCH_WORK/before/state" XDG_CONFIG_HOME="$BENCH_WORK/before/config" TMPDIR="$BENCH_WORK/before/tmp" \
    SERVER_WS_URL="ws://127.0.0.1:$DEV_PORT/ws/client" SERVER_HTTP_BASE="http://127.0.0.1:$UP_PORT" ||
    skip "the Orvalin of $BEFORE did not start"
  BEFORE_PID=$ORV_PID BEFORE_PORT=$ORV_PORT
  curl -fs -o /dev/null "http://127.0.0.1:$AFTER_PORT/api/ping" || skip "the first Orvalin stopped when the second started"
fi
NGINX_PID=${BENCH_PIDS[1]}  # the proxy's master; its worker is its child

# The idlest usable cores, most idle first, from /proc/stat over half a second.
idlest_cpus() {
  /usr/bin/python3 - <<'PY'
import os, time
def sample():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            v = list(map(int, f[1:]))
            out[int(f[0][3:])] = (v[3] + v[4], sum(v))
    return out
a = sample(); time.sleep(0.5); b = sample()
usable = os.sched_getaffinity(0)
idle = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in usable}
print(" ".join(str(c) for c in sorted(idle, key=idle.get, reverse=True)))
PY
}
pin() {  # pin CPU PID: every thread of the process and of its children
  local p
  for p in "$2" $(pgrep -P "$2" || true); do taskset -a -p -c "$1" "$p" >/dev/null 2>&1 || true; done
}
LAYOUT="not pinned"
WRK_PIN=()
if [ "${PIN:-auto}" != off ] && [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
  read -r CPU_PROXY CPU_UP CPU_LOAD _ < <(idlest_cpus)
  pin "$CPU_PROXY" "$NGINX_PID"
  pin "$CPU_PROXY" "$AFTER_PID"
  [ -z "$BEFORE" ] || pin "$CPU_PROXY" "$BEFORE_PID"
  pin "$CPU_UP" "${BENCH_PIDS[0]}"
  WRK_PIN=(taskset -c "$CPU_LOAD")
  LAYOUT="proxies on cpu $CPU_PROXY (in turn), upstream on cpu $CPU_UP, wrk on cpu $CPU_LOAD"
fi
echo "passthrough_vs_nginx: $LAYOUT" >&2

run_wrk() {  # run_wrk PORT SECONDS CONNECTIONS -> the RESULT line
  "${WRK_PIN[@]}" wrk -t"$THREADS" -c"$3" -d"${2}s" --timeout 5s -s "$HERE/passthrough_mix.lua" \
    "http://127.0.0.1:$1" 2>&1 | grep '^RESULT' ||
    echo "RESULT rps=0 p50_us=0 p75_us=0 p90_us=0 p99_us=0 p999_us=0 requests=0 errors=-1 non2xx=0"
}

cpu_of() {  # cpu_of PID -> clock ticks of the process and its children
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do t=$((t + $(bench_cpu_ticks "$p" 2>/dev/null || echo 0))); done
  echo "$t"
}
run_round() {  # run_round WHO PORT PID CONNECTIONS -> one results line
  local t0 t1 line
  t0=$(cpu_of "$3")
  line=$(run_wrk "$2" "$DURATION" "$4")
  t1=$(cpu_of "$3")
  echo "$1 $4 $line cpu_ticks=$((t1 - t0)) hz=$(getconf CLK_TCK)"
}

LOAD_BEFORE=$(bench_load)
RESULTS="$BENCH_WORK/results"
: >"$RESULTS"
for c in $CONNECTION_COUNTS; do
  run_wrk "$NGINX_PORT" 2 "$c" >/dev/null
  run_wrk "$AFTER_PORT" 2 "$c" >/dev/null
  [ -z "$BEFORE" ] || run_wrk "$BEFORE_PORT" 2 "$c" >/dev/null
  for r in $(seq 1 "$ROUNDS"); do
    echo "passthrough_vs_nginx: $c connections, round $r of $ROUNDS" >&2
    run_round nginx "$NGINX_PORT" "$NGINX_PID" "$c" >>"$RESULTS"
    run_round orvalin "$AFTER_PORT" "$AFTER_PID" "$c" >>"$RESULTS"
    [ -z "$BEFORE" ] || run_round before "$BEFORE_PORT" "$BEFORE_PID" "$c" >>"$RESULTS"
  done
done

/usr/bin/python3 - "$RESULTS" "$TITLE" "$THREADS" "$CONNECTION_COUNTS" "$DURATION" "$ROUNDS" "$LOAD_BEFORE" "$(bench_load)" "$(nproc)" "${PLOT_DATA:-}" "$LAYOUT" <<'EOF'
import re, statistics, sys
path, title, threads, conns, secs, rounds, load0, load1, cores, plot_data, layout = sys.argv[1:]
runs = {}
for line in open(path):
    who, c, rest = line.split(" ", 2)
    runs.setdefault(int(c), {"nginx": [], "orvalin": [], "before": []})[who].append(
        {k: float(v) for k, v in re.findall(r"(\w+)=(-?[\d.]+)", rest)})
print(title)
print()
print("| connections | Proxy | req/s, median (each round) | p50 ms | p90 ms | p99 ms | p99.9 ms | errors / non-2xx | CPU µs / request |")
print("|---|---|---|---|---|---|---|---|---|")
goals = []
plot = []
for c in sorted(runs):
    by = runs[c]
    def med(who, key):
        return statistics.median(r[key] for r in by[who])
    def cpu_us(who):
        return statistics.median(r["cpu_ticks"] * 1e6 / r["hz"] / r["requests"] for r in by[who] if r["requests"])
    rows = [("nginx", "nginx 1.22 proxy_pass"), ("orvalin", "Orvalin /api pass-through")]
    if by["before"]:
        rows.append(("before", "Orvalin, build before"))
    for who, label in rows:
        per = ", ".join(f"{r['rps']:.0f}" for r in by[who])
        errs = int(sum(r["errors"] for r in by[who]))
        non2xx = int(sum(r["non2xx"] for r in by[who]))
        print(f"| {c} | {label} | {med(who, 'rps'):.0f} ({per}) | {med(who, 'p50_us') / 1000:.2f} | "
              f"{med(who, 'p90_us') / 1000:.2f} | {med(who, 'p99_us') / 1000:.2f} | {med(who, 'p999_us') / 1000:.2f} | "
              f"{errs} / {non2xx} | {cpu_us(who):.1f} |")
        plot.append(f"{c} {who} " + " ".join(f"{med(who, k) / 1000:.4f}" for k in ("p50_us", "p75_us", "p90_us", "p99_us", "p999_us")))
    ratio = med("orvalin", "rps") / med("nginx", "rps") if med("nginx", "rps") else float("nan")
    d50 = (med("orvalin", "p50_us") - med("nginx", "p50_us")) / 1000
    d99 = (med("orvalin", "p99_us") - med("nginx", "p99_us")) / 1000
    goal = "met" if ratio >= 1.0 and d99 <= 0 else "missed"
    # Spread: each round's ratio (rounds alternate, so round k of one faces round k of the other).
    per_round = ", ".join(f"{o['rps'] / n['rps']:.2f}" for n, o in zip(by["nginx"], by["orvalin"]) if n["rps"])
    print(f"| {c} | **Orvalin / nginx** | **{ratio:.2f}×** (rounds: {per_round}) | {d50:+.2f} | | {d99:+.2f} | | "
          f"goal ≥ 1.00× and p99 not higher: {goal} |")
    if by["before"]:
        gain = med("orvalin", "rps") / med("before", "rps") if med("before", "rps") else float("nan")
        print(f"| {c} | **this build / before** | **{gain:.2f}×** | "
              f"{(med('orvalin', 'p50_us') - med('before', 'p50_us')) / 1000:+.2f} | | "
              f"{(med('orvalin', 'p99_us') - med('before', 'p99_us')) / 1000:+.2f} | | | "
              f"{cpu_us('orvalin'):.1f} against {cpu_us('before'):.1f} |")
    goals.append((c, ratio, d99, goal))
if plot_data:
    with open(plot_data, "w") as f:
        f.write("# connections proxy p50 p75 p90 p99 p99.9 (ms)\n" + "\n".join(plot) + "\n")
print()
print("| goal | figure | met? |")
print("|---|---|---|")
for c, ratio, d99, goal in goals:
    print(f"| pass-through at {c} connections: req/s ≥ 1.0× nginx and p99 ≤ nginx's | {ratio:.2f}×, p99 {d99:+.2f} ms | "
          f"{'yes' if goal == 'met' else '**NO**'} |")
print()
print(f"Method: wrk -t{threads} -c{{{conns.replace(' ', ', ')}}}, {rounds} alternating rounds of {secs} s per proxy after a 2 s warm-up, "
      "request mix of passthrough_mix.lua (GET /api/bench/items?page=…&q=a%20b, POST /api/bench/notes with a "
      "71-byte JSON body, in turn); both proxies forward to the same upstream (an nginx process answering a "
      "fixed 87-byte JSON) on loopback; nginx with one worker, keep-alive to the upstream (keepalive 32), no "
      "access log; Orvalin the real program bound to 127.0.0.1. Medians over the rounds; the added latency is "
      f"Orvalin's minus nginx's. Layout: {layout}. Load average before: {load0}, after: {load1} on {cores} cores shared with other work.")
EOF
