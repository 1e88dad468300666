#!/usr/bin/python3
"""Half-sent connections against the real program: how the local service holds up when a peer
opens many connections, sends half a request line and then nothing.

Starts the development answer server and Orvalin (open-file limit lowered with `prlimit`, loopback
only, throw-away HOME), opens CONNECTIONS half-sent connections from loopback, then for WINDOW
seconds asks /health from a fresh loopback connection every half second and samples the program's
CPU and log. Prints one Markdown table row per figure, and exits 0 (the figures are the result).

    conn_flood.py --orvalin build/src/launcher/Orvalin --devserver build/tools/devserver/orvalin-devserver \
                  --static static [--connections 1500] [--nofile 1024] [--window 10]
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def health(port, timeout):
    """Seconds until /health answered 200 on a new connection, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b"HTTP/1.1 200"):
                return time.monotonic() - start
    except OSError:
        pass
    return None


def wait_http(port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if health(port, 1.0) is not None:
            return True
        time.sleep(0.1)
    return False


def line_count(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvalin", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--static", required=True)
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--nofile", type=int, default=1024)
    ap.add_argument("--window", type=float, default=10.0)
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < a.connections + 256:
        sys.exit(f"conn_flood: this shell allows only {hard} open files; {a.connections + 256} are needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="orvalin-flood.")
    procs = []
    held = []
    try:
        dirs = {k: os.path.join(work, k) for k in ("home", "tmp", "state", "config", "cache", "app", "bin")}
        for d in dirs.values():
            os.makedirs(d)
        exe = os.path.join(dirs["app"], "Orvalin")
        shutil.copy2(a.orvalin, exe)
        os.symlink(os.path.abspath(a.static), os.path.join(dirs["app"], "static"))
        with open(os.path.join(dirs["bin"], "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(dirs["bin"], "xdg-open"), 0o755)

        dev_port, port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("MO_CLIENT_PORT", "MO_PORT_SCAN_SPAN", "DISPLAY")}
        env.update({
            "PATH": dirs["bin"] + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": dirs["home"], "TMPDIR": dirs["tmp"], "XDG_STATE_HOME": dirs["state"],
            "XDG_CONFIG_HOME": dirs["config"], "XDG_CACHE_HOME": dirs["cache"],
            "CLIENT_PORT": str(port), "MO_BIND_HOST": "127.0.0.1", "ASR_LOCATION": "server",
            "SERVER_WS_URL": f"ws://127.0.0.1:{dev_port}/ws/client",
            "SERVER_HTTP_BASE": f"http://127.0.0.1:{dev_port}",
        })
        dev_log = open(os.path.join(work, "devserver.log"), "w")
        procs.append(subprocess.Popen([a.devserver, "--host", "127.0.0.1", "--port", str(dev_port), "--quiet"],
                                      stdout=dev_log, stderr=subprocess.STDOUT))
        log_path = os.path.join(work, "orvalin.log")
        log = open(log_path, "w")
        orv = subprocess.Popen(["prlimit", f"--nofile={a.nofile}:{a.nofile}", exe], env=env, cwd=dirs["app"],
                               stdout=log, stderr=subprocess.STDOUT)
        procs.append(orv)
        if not wait_http(port, 30):
            sys.exit("conn_flood: Orvalin did not answer /health within 30 s")
        time.sleep(1.0)

        lines_before = line_count(log_path)
        t0 = time.monotonic()
        for _ in range(a.connections):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            held.append(s)
        time.sleep(0.2)
        for s in held:
            try:
                s.send(b"GET / HT")
            except OSError:
                pass
        opened = time.monotonic() - t0

        cpu0, w0 = cpu_seconds(orv.pid), time.monotonic()
        lines0 = line_count(log_path)
        latencies, missed = [], 0
        while time.monotonic() - w0 < a.window:
            t = health(port, 10.0)
            if t is None:
                missed += 1
            else:
                latencies.append(t)
            time.sleep(0.5)
        elapsed = time.monotonic() - w0
        cpu = (cpu_seconds(orv.pid) - cpu0) / elapsed * 100
        lines_per_s = (line_count(log_path) - lines0) / elapsed
        still_open = 0
        for s in held:
            try:
                s.setblocking(False)
                if s.recv(1, socket.MSG_PEEK) == b"":
                    continue
            except BlockingIOError:
                still_open += 1
            except OSError:
                continue
        print(f"| connections opened (half-sent) | {a.connections} in {opened:.2f} s |")
        print(f"| open-file limit of the program | {a.nofile} |")
        if latencies:
            print(f"| /health from loopback during the load | {len(latencies)} answered, {missed} unanswered in 10 s;"
                  f" median {statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms |")
        else:
            print(f"| /health from loopback during the load | 0 answered, {missed} unanswered in 10 s |")
        print(f"| program CPU during the load | {cpu:.1f} % of a core |")
        print(f"| log lines per second during the load | {lines_per_s:.1f} (from {lines_before} lines before) |")
        print(f"| half-sent connections still open after {elapsed:.0f} s | {still_open} |")
    finally:
        for s in held:
            s.close()
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
