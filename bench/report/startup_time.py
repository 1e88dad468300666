#!/usr/bin/python3
"""Start-up time of the real program: process start to the first answer on /health.

Starts the program N times on loopback with throw-away home and state folders and a free port,
polls /health every millisecond with a raw HTTP request (no curl process per poll, which would
cost more than the resolution we want), and prints a markdown section. Also notes the resident
memory one and three seconds after the first answer of the last run (the idle footprint).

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    exe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if not os.access(exe, os.X_OK):
        print(f"### start-up\n\nnot run: {exe} is not an executable\n")
        print("| goal | figure | met? |\n|---|---|---|\n| median start-up < 100 ms | not measured | **NO** |")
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
    times, rss, failures = [], [], 0
    try:
        for i in range(runs):
            port = free_port()
            env["CLIENT_PORT"] = str(port)
            start = time.perf_counter()
            p = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = start + 10
            ok = False
            while time.perf_counter() < deadline and p.poll() is None:
                if health_ok(port):
                    ok = True
                    break
                time.sleep(0.001)
            if ok:
                times.append((time.perf_counter() - start) * 1000)
                if i == runs - 1:
                    for wait in (1, 3):
                        time.sleep(wait - (0 if wait == 1 else 1))
                        rss.append((wait, rss_kib(p.pid)))
            else:
                failures += 1
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            print(f"startup: run {i + 1}/{runs}: " + (f"{times[-1]:.1f} ms" if ok else "no answer"),
                  file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("### start-up\n")
    print(f"Method: `bench/report/startup_time.py` starts the release binary {runs} times "
          "(`MO_BIND_HOST=127.0.0.1`, a free `CLIENT_PORT`, throw-away `HOME`/`XDG_STATE_HOME`, answer "
          "server unreachable) and polls `GET /health` over a raw socket every 1 ms; the time runs "
          "from just before the process is spawned to the first 200 answer.\n")
    if not times:
        print(f"not run: the program never answered /health ({failures} tries)\n")
        print("| goal | figure | met? |\n|---|---|---|\n| median < 100 ms | no answer | **NO** |")
        return
    med = statistics.median(times)
    print("| runs | median ms | min ms | max ms | failed runs |\n|---|---|---|---|---|")
    print(f"| {len(times)} | {med:.1f} | {min(times):.1f} | {max(times):.1f} | {failures} |\n")
    print("| goal | figure | met? |\n|---|---|---|")
    print(f"| median start-up < 100 ms | {med:.1f} ms | {'yes' if med < 100 and failures == 0 else '**NO**'} |")
    for wait, kib in rss:
        if kib is not None:
            print(f"| (cross-check) resident memory {wait} s after the first answer, idle, < 20 MB | "
                  f"{kib / 1024:.1f} MiB | {'yes' if kib / 1024 < 20 else '**NO**'} |")


if __name__ == "__main__":
    main()
