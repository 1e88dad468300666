#!/usr/bin/python3
"""Start-up time of the real program: process start to the first answer on /health.

Starts the program N times on loopback with throw-away home and state folders and a free port,
polls /health every millisecond with a raw HTTP request (no curl process per poll, which would
cost more than the resolution we want), and prints a markdown section. After each start nginx is
timed the same way, once every process of the program's run has ended (the screenshot worker and
anything it started), so that neither start shares the machine with the other's leftovers. Also
notes the resident and proportional memory one and three seconds after the first answer of the
last run (the idle footprint), of the client and of all its processes.

    startup_time.py PATH/TO/Orvalin [runs]
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


RATIO_GOAL = "start-up to the first /health answer ≤ 1.0× nginx's (medians)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    """(listening, answered 200)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return True, s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False, False


def cpu_ms(pid):
    """CPU time used so far by every thread of the process (scheduler statistics, nanoseconds)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return total / 1e6


NGINX_CONF = """
worker_processes 1;
error_log {d}/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fcgi;
  uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  server {{ listen 127.0.0.1:{port}; location = /health {{ return 200 '{{"ok":true}}'; }} }}
}}
"""


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def start_and_time(argv, env, port, on_ready=None):
    """Milliseconds from spawn to the first 200 on /health, or None; on_ready(pid) runs then.

    The process leads a process group of its own; after its stop this waits until every process of
    the group has ended (killing stragglers after 10 s), so the next measurement starts on a machine
    the last one has left.
    """
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    deadline = start + 10
    elapsed = None
    while time.perf_counter() < deadline and p.poll() is None:
        _, ok = health_ok(port)
        if ok:
            elapsed = (time.perf_counter() - start) * 1000
            if on_ready:
                on_ready(p.pid)
            break
        time.sleep(0.001)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    gone_by = time.monotonic() + 10
    while group_alive(p.pid) and time.monotonic() < gone_by:
        time.sleep(0.01)
    if group_alive(p.pid):
        os.killpg(p.pid, signal.SIGKILL)
    return elapsed


def nginx_reference(scratch):
    """Start-up of nginx serving /health, the same way: a native server's start on this machine now."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        return None
    d = os.path.join(scratch, "nginx")
    os.makedirs(d, exist_ok=True)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(d=d, port=port))
    return start_and_time([nginx, "-p", d, "-c", conf, "-e", os.path.join(d, "error.log"), "-g", "daemon off;"],
                          dict(os.environ), port)


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kib(pid):
    """Proportional set size: shared pages (the program file, libraries) divided among their users."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:  # fields after the name: state, ppid, pgrp
            members.append(int(entry))
    return members


def footprint(pid):
    """(client RSS, client PSS, PSS of every process of the run, how many) in KiB."""
    members = group_members(pid)
    psses = [pss_kib(m) for m in members]
    total = sum(v for v in psses if v is not None) if members else None
    return status_kib(pid, "VmRSS"), pss_kib(pid), total, len(members)


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    exe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if not os.access(exe, os.X_OK):
        print(f"### start-up\n\nnot run: {exe} is not an executable\n")
        print("| goal | figure | met? |\n|---|---|---|\n"
              f"| {RATIO_GOAL} | not measured | **NO** |\n| median start-up < 100 ms | not measured | **NO** |")
        return
    scratch = tempfile.mkdtemp(prefix="orvalin-startup-")
    os.makedirs(os.path.join(scratch, "bin"))
    stub = os.path.join(scratch, "bin", "xdg-open")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(stub, 0o755)
    env = dict(os.environ, HOME=scratch, XDG_STATE_HOME=scratch, TMPDIR=scratch, MO_BIND_HOST="127.0.0.1",
               MO_PORT_SCAN_SPAN="0", SERVER_WS_URL="ws://127.0.0.1:9/ws/client",
               SERVER_HTTP_BASE="http://127.0.0.1:9",
               PATH=os.path.join(scratch, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    times, cpu, ref_times, rss, failures = [], [], [], [], 0
    try:
        for i in range(runs):
            port = free_port()
            env["CLIENT_PORT"] = str(port)
            last = i == runs - 1

            def on_ready(pid, last=last):
                used = cpu_ms(pid)
                if used is not None:
                    cpu.append(used)
                if last:  # the idle footprint, once start-up work has settled
                    for wait in (1, 3):
                        time.sleep(1 if wait == 1 else 2)
                        rss.append((wait, footprint(pid)))

            elapsed = start_and_time([exe], env, port, on_ready)
            if elapsed is None:
                failures += 1
            else:
                times.append(elapsed)
            ref = nginx_reference(scratch)
            if ref is not None:
                ref_times.append(ref)
            print(f"startup: run {i + 1}/{runs}: " + (f"{elapsed:.1f} ms" if elapsed else "no answer") +
                  (f", nginx {ref:.1f} ms" if ref else ""), file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("### start-up\n")
    print(f"Method: `bench/report/startup_time.py` starts the release binary {runs} times "
          "(`MO_BIND_HOST=127.0.0.1`, a free `CLIENT_PORT`, throw-away `HOME`/`XDG_STATE_HOME`, answer "
          "server unreachable) and polls `GET /health` over a raw socket every 1 ms; the time runs "
          "from just before the process is spawned to the first 200 answer. The CPU time is what all of "
          "the program's threads had used at that moment (scheduler statistics; the screenshot worker it "
          "starts is a separate process and not counted). After each start, once every process of that run "
          "has ended, nginx serving `/health` from a minimal configuration is started and timed the same way, "
          "as a reference for how fast a native server can start on this machine at this moment. p25 and p75 "
          "give the spread; the machine may be shared.\n")
    if not times:
        print(f"not run: the program never answered /health ({failures} tries)\n")
        print("| goal | figure | met? |\n|---|---|---|\n"
              f"| {RATIO_GOAL} | no answer | **NO** |\n| median start-up < 100 ms | no answer | **NO** |")
        return
    med = statistics.median(times)
    print("| measure | runs | median ms | p25 ms | p75 ms | min ms | max ms |\n|---|---|---|---|---|---|---|")

    def row(name, values):
        lo, hi = quartiles(values)
        print(f"| {name} | {len(values)} | {statistics.median(values):.1f} | {lo:.1f} | {hi:.1f} | "
              f"{min(values):.1f} | {max(values):.1f} |")

    row("Orvalin: spawn → first 200 on /health", times)
    if cpu:
        row("Orvalin: CPU time used by then", cpu)
    ratio = None
    if ref_times:
        rmed = statistics.median(ref_times)
        row("nginx (reference): spawn → first 200", ref_times)
        ratio = med / rmed
        print(f"\nRatio Orvalin / nginx (medians): {ratio:.2f}×.")
    if failures:
        print(f"\n{failures} start(s) gave no answer within 10 s.")
    if rss:
        print("\n| idle footprint | client RSS | client PSS | PSS of all processes of the run |\n|---|---|---|---|")
        for wait, (kib, pss, total, count) in rss:
            mib = lambda v: f"{v / 1024:.1f} MiB" if v is not None else "?"
            print(f"| {wait} s after the first answer | {mib(kib)} | {mib(pss)} | {mib(total)} ({count} processes) |")
    print("\n| goal | figure | met? |\n|---|---|---|")
    if ratio is not None:
        print(f"| {RATIO_GOAL} | {ratio:.2f}× ({med:.1f} ms / "
              f"{rmed:.1f} ms) | {'yes' if ratio <= 1.0 and failures == 0 else '**NO**'} |")
    else:
        print(f"| {RATIO_GOAL} | nginx not available | **NO** |")
    print(f"| median start-up < 100 ms | {med:.1f} ms | {'yes' if med < 100 and failures == 0 else '**NO**'} |")
    for wait, (kib, _, _, _) in rss:
        if kib is not None:
            print(f"| footprint: resident memory idle, {wait} s after the first answer, < 20 MB | "
                  f"{kib / 1024:.1f} MiB | {'yes' if kib / 1024 < 20 else '**NO**'} |")


if __name__ == "__main__":
    main()
