#!/usr/bin/env python3
"""Runs the Windows program under Wine against the development answer server, on loopback only.

  wine_run.py program  --exe STAGE/Orvalin.exe --devserver PATH
  wine_run.py installer --setup Orvalin-Setup-X.exe --devserver PATH
  wine_run.py tray     --exe STAGE/Orvalin.exe --devserver PATH
  wine_run.py capture  --exe STAGE/Orvalin.exe --devserver PATH [--loopback]

`program`: the client answers /health and /, serves the pages, fans events out on /ws/mobile,
relays /api/asr_text to the answer server and the answer back to the page; its worker child holds
the single-instance lock (a second worker gives way); the hotkey MO_SCREENSHOT_HOTKEY chooses is
named by the launcher, the worker and /api/hotkey; a second client takes the port over from the
first (pid file, the first ended, the same port); a console interrupt ends it with "Stopped" last
and the pid file gone.
`installer`: a silent install puts the program, its pages, a Start-menu entry and an uninstaller in
place; the installed program starts and answers /health; a silent uninstall leaves nothing but the
per-user folder.

`tray`: the default run mode (the tray icon, no MO_NO_TRAY) ends on Ctrl+C like console mode:
"Stopped" last, status 0, no pid file.
`capture`: speech played into the sound server reaches the answer server as the PCM the program
streams (correlation with what was played at least 0.95, level within 1 dB). Under a Wine without
loopback capture (Debian 12's), system audio is refused, logged and explained on the page, and the
same capture loop records the sound server's monitor endpoint chosen by name as a microphone; with
--loopback (Debian 13's Wine) system audio is the loopback of the default output, and of an output
chosen by name. The CPU of the program and of
`parec` recording the same monitor are measured side by side.

Wine is taken from $WINE (default /usr/lib/wine/wine64) with the prefix $WINEPREFIX, which the
caller prepares. Every check that fails prints what it saw and the run ends with status 1.

Each run starts screenshot workers, which take the machine's one worker port: it first waits for
the worker tests of other runs (other checkouts) through their common lock file.
"""
import argparse
import asyncio
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import websockets

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PREFIX = Path(os.environ["WINEPREFIX"])
WORKER_LOCK_PORT = 47231
# The file every run's worker tests lock while they start workers (tests/support/cross_run_lock.hpp).
WORKER_PORT_LOCK_FILE = "/tmp/orvalin-worker-port.lock"
START_TIMEOUT = 90  # the first start in a prefix loads Wine's own services
failures = []
passed = 0


def check(ok, what, seen=""):
    global passed
    if ok:
        passed += 1
        print(f"  ok   {what}")
    else:
        failures.append(what)
        print(f"  FAIL {what}" + (f"\n       saw: {seen}" if seen else ""))
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Loopback only: never through a proxy the environment may name.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(method, url, body=None, timeout=5):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with OPENER.open(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except OSError:
        return None, None, b""


def get_json(url):
    status, _, body = http("GET", url)
    try:
        return status, json.loads(body) if status else None
    except ValueError:
        return status, None


def wait_for(pred, timeout, pause=0.3):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(pause)
    return pred()


def user_dir():
    users = PREFIX / "drive_c" / "users"
    return users / os.environ.get("USER", "root")


def win_localappdata():
    return user_dir() / "AppData" / "Local"


def pid_file():
    # The temporary folder: C:\users\NAME\Temp under Wine, AppData\Local\Temp on Windows.
    for folder in (user_dir() / "Temp", win_localappdata() / "Temp"):
        if (folder / "orvalin-client.pid").exists():
            return folder / "orvalin-client.pid"
    return user_dir() / "Temp" / "orvalin-client.pid"


class Program:
    """One Windows process under Wine, its output collected line by line."""

    def __init__(self, argv, env, name):
        self.name = name
        self.lines = []
        self.proc = subprocess.Popen([WINE, *argv], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            if os.environ.get("WINE_RUN_VERBOSE"):
                print(f"    [{self.name}] {line}")

    def saw(self, pattern):
        return any(re.search(pattern, line) for line in self.lines)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def interrupt(self):
        # Wine turns SIGINT into the console's Ctrl+C event for the Windows process.
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(5)

    def worker_lines(self):
        """What the screenshot worker (a child writing to the same stream) and the launcher said of it."""
        return "\n       ".join(line for line in self.lines if re.search("worker|截|快捷键|Screenshot", line))

    def tail(self, n=15):
        return "\n       ".join(self.lines[-n:])


def client_env(devport, port):
    env = dict(os.environ)
    env.update({
        "SERVER_WS_URL": f"ws://127.0.0.1:{devport}/ws/client",
        "SERVER_HTTP_BASE": f"http://127.0.0.1:{devport}",
        "CLIENT_PORT": str(port),
        "MO_BIND_HOST": "127.0.0.1",
        "MO_PORT_SCAN_SPAN": "3",
        "MO_NO_TRAY": "1",
        "ASR_LOCATION": "meeting",
        "WINEDEBUG": "-all",
    })
    return env


def start_devserver(path):
    proc = subprocess.Popen([path, "--host", "127.0.0.1", "--port", "0", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for raw in proc.stdout:
        m = re.search(r"listening on http://[0-9.]+:(\d+)", raw.decode())
        if m:
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc, int(m.group(1))
    raise SystemExit("devserver did not start")


def wait_health(port, timeout=START_TIMEOUT, pid=None):
    def ready():
        status, body = get_json(f"http://127.0.0.1:{port}/health")
        if status == 200 and isinstance(body, dict) and (pid is None or body.get("pid") != pid):
            return body
        return None
    return wait_for(ready, timeout)


async def page_round_trip(port, devport):
    """A page on /ws/mobile sees the greeting, a session the answer server starts, and the answer
    to a text it relays."""
    events = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws/mobile", open_timeout=20) as ws:
        async def until(pred, timeout=20):
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                for e in events:
                    if pred(e):
                        return e
                try:
                    raw = await asyncio.wait_for(ws.recv(), max(0.1, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                events.append(json.loads(raw))
            return next((e for e in events if pred(e)), None)

        greeting = await until(lambda e: e.get("type") == "system_status")
        check(greeting is not None and greeting.get("server_connected") is True,
              "a page is greeted with system_status, server connected", greeting)

        status, _, _ = await asyncio.to_thread(http, "POST", f"http://127.0.0.1:{devport}/dev/session/start",
                                               {"session_id": "wine-1", "title": "Under Wine"})
        info = await until(lambda e: e.get("type") == "session_info")
        check(status == 200 and info is not None and info.get("session_id") == "wine-1",
              "the answer server's session_info reaches the page", info)

        status, _, body = await asyncio.to_thread(
            http, "POST", f"http://127.0.0.1:{port}/api/asr_text",
            {"text": "How do you test on Windows?", "final": True, "client_msg_id": "wine-msg"})
        check(status == 200 and json.loads(body or b"{}").get("ok") is True,
              "/api/asr_text is accepted", (status, body))
        done = await until(lambda e: e.get("type") == "answer_done" and e.get("client_msg_id") == "wine-msg")
        check(done is not None and "full_text" in done, "the answer comes back to the page", events[-5:])

    _, received = get_json(f"http://127.0.0.1:{devport}/dev/received")
    texts = [m.get("text") for m in (received or {}).get("messages", []) if m.get("type") == "asr_text"]
    check(any("How do you test on Windows?" in (t or "") for t in texts),
          "the answer server received the text as asr_text", texts)


def run_program(args):
    devserver, devport = start_devserver(args.devserver)
    port = free_port()
    env = client_env(devport, port)
    env["MO_SCREENSHOT_HOTKEY"] = "ctrl+shift+f9"
    first = second = None
    try:
        print(f"== the client under Wine on 127.0.0.1:{port}")
        first = Program([args.exe], env, "first")
        health = wait_health(port)
        if not check(health is not None and health.get("app") == "Orvalin", "/health answers with app Orvalin",
                     first.tail()):
            return
        wait_for(lambda: (get_json(f"http://127.0.0.1:{port}/health")[1] or {}).get("server_connected"), 30)
        status, _, body = http("GET", f"http://127.0.0.1:{port}/")
        check(status == 200 and b"Orvalin is running" in body, "/ answers", (status, body[:80]))
        for path, marker in (("/interview", b"<html"), ("/meeting", b"<html"), ("/mobile", b"<html"),
                             ("/static/assets/orvalin.css", b"")):
            status, headers, body = http("GET", f"http://127.0.0.1:{port}{path}")
            check(status == 200 and marker in body.lower() and len(body) > 0, f"{path} is served", status)
        status, _, _ = http("GET", f"http://127.0.0.1:{port}/static/..%5c..%5cOrvalin.exe")
        check(status in (403, 404), "a path out of the static folder is refused", status)

        try:
            asyncio.run(page_round_trip(port, devport))
        except Exception as e:  # a refused or dropped page socket: show what the program said
            check(False, "a page socket takes part in a round trip", (repr(e), first.tail()))

        # The history database opens: SQLite is linked into the Windows program.
        status, hist = get_json(f"http://127.0.0.1:{port}/api/history")
        check(status == 200 and hist is not None and hist.get("kept") is True and hist.get("problem") is None,
              "the history is kept (SQLite opens under Windows)", (status, hist))

        record = json.loads(pid_file().read_text()) if pid_file().exists() else None
        check(record is not None and record.get("port") == port and record.get("pid") == health["pid"],
              "the pid file records the Windows pid and the port", record)

        # The worker child holds the single-instance lock; another worker gives way at once.
        check(wait_for(lambda: socket_open(WORKER_LOCK_PORT), 30), "the worker child holds the lock port",
              first.worker_lines())
        check(first.saw(r"Screenshot service started \(press Ctrl\+Shift\+F9 to capture\)"),
              "the launcher names the chosen hotkey", first.tail())
        check(wait_for(lambda: first.saw(r"按下快捷键 \[Ctrl\+Shift\+F9\] 进行截屏"), 30),
              "the worker listens for the chosen hotkey", first.worker_lines())
        _, hotkey = get_json(f"http://127.0.0.1:{port}/api/hotkey")
        check(hotkey == {"hotkey": "Ctrl+Shift+F9"}, "/api/hotkey names the chosen hotkey", hotkey)
        worker = Program([args.exe, "--screenshot-worker"], env, "worker")
        code = worker.wait(60)
        worker.kill()
        check(code == 0 and worker.saw("已有截圖 worker 在執行"), "a second worker gives way to the first",
              (code, worker.tail()))

        print("== a second start takes the port over")
        second = Program([args.exe], env, "second")
        check(first.wait(60) is not None, "the first instance ended", first.tail())
        new_health = wait_health(port, pid=health["pid"])
        check(new_health is not None and new_health.get("pid") != health["pid"],
              "the port is served by the second instance", (new_health, second.tail()))
        # The pid file names the first, so the start ends it before probing the port; a takeover at
        # the port itself says so instead.
        check(second.saw(r"Found a running old instance \(pid=\d+\)") or second.saw(rf"Took over port {port}"),
              "the second start says it ended the earlier instance",
              second.tail())
        record = json.loads(pid_file().read_text()) if pid_file().exists() else None
        check(record is not None and new_health is not None and record.get("pid") == new_health.get("pid"),
              "the pid file names the second instance", record)

        print("== Ctrl+C ends it")
        second.interrupt()
        code = second.wait(60)
        second.reader.join(5)
        lines = [line for line in second.lines if line.strip()]
        check(code is not None and lines and lines[-1].strip() == "Stopped", "\"Stopped\" is the last line",
              (code, second.tail()))
        check(not pid_file().exists(), "the pid file is gone")
        check(wait_for(lambda: not socket_open(WORKER_LOCK_PORT), 20), "the worker ended with the client")
        check(wait_for(lambda: not socket_open(port), 10), "the port is free again")
    finally:
        for p in (first, second):
            if p:
                p.kill()
        devserver.terminate()
        devserver.wait(10)


def socket_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def snapshot():
    root = PREFIX / "drive_c"
    return {str(p.relative_to(root)) for p in root.rglob("*")}


def run_installer(args):
    local = win_localappdata()
    install_dir = local / "Programs" / "Orvalin"
    start_menu = user_dir() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvalin"
    env = dict(os.environ, WINEDEBUG="-all")
    before = snapshot()

    print("== silent install")
    code = subprocess.run([WINE, args.setup, "/S"], env=env, timeout=180).returncode
    check(code == 0, "the installer ends with status 0", code)
    for rel in ("Orvalin.exe", "Orvalin.ico", "Uninstall.exe", "static/interview.html", "static/assets/orvalin.js"):
        check((install_dir / rel).is_file(), f"installed {rel}")
    check((start_menu / "Orvalin.lnk").is_file(), "Start-menu entry")
    reg = subprocess.run([WINE, "reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalin"],
                         env=env, capture_output=True, text=True, timeout=60)
    check(reg.returncode == 0 and "Uninstall.exe" in reg.stdout, "the uninstaller is registered", reg.stdout[-200:])

    print("== the installed program starts")
    devserver, devport = start_devserver(args.devserver)
    port = free_port()
    program = Program([str(install_dir / "Orvalin.exe")], client_env(devport, port), "installed")
    try:
        health = wait_health(port)
        check(health is not None and health.get("app") == "Orvalin", "the installed program answers /health",
              program.tail())
        status, _, body = http("GET", f"http://127.0.0.1:{port}/interview")
        check(status == 200 and b"<html" in body.lower(), "it serves the installed pages", status)
        program.interrupt()
        program.wait(60)
    finally:
        program.kill()
        devserver.terminate()
        devserver.wait(10)
    wait_for(lambda: not socket_open(WORKER_LOCK_PORT), 20)

    print("== silent uninstall")
    code = subprocess.run([WINE, str(install_dir / "Uninstall.exe"), "/S"], env=env, timeout=180).returncode
    check(code == 0, "the uninstaller ends with status 0", code)
    # The uninstaller runs from a copy in the temporary folder and returns before it has finished.
    check(wait_for(lambda: not install_dir.exists(), 60), "the program folder is gone",
          sorted(p.name for p in install_dir.glob("*")) if install_dir.exists() else "")
    check(wait_for(lambda: not start_menu.exists(), 30), "the Start-menu entry is gone")
    subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-w"], env=env, timeout=120)
    reg = subprocess.run([WINE, "reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalin"],
                         env=env, capture_output=True, text=True, timeout=60)
    check(reg.returncode != 0, "the uninstall entry is gone")
    subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-w"], env=env, timeout=120)
    # The temporary folder is C:\users\NAME\Temp under Wine (the uninstaller runs from a copy there).
    allowed = ("AppData/Local/Orvalin", "AppData/Local/Temp", f"users/{user_dir().name}/Temp")
    left = sorted(p for p in snapshot() - before if not any(a in p for a in allowed))
    check(not left, "nothing is left but the per-user folder (and the temporary folder)", left[:10])


def run_tray(args):
    """Tray mode (the default) stops like console mode, by Ctrl+C and by the console's close."""
    devserver, devport = start_devserver(args.devserver)
    try:
        # Wine turns SIGINT into Ctrl+C; it has no way to send the close, log-off or shut-down
        # events to a program without a console window, so those paths are not run here.
        for how, sig in (("Ctrl+C", signal.SIGINT),):
            port = free_port()
            env = client_env(devport, port)
            del env["MO_NO_TRAY"]
            print(f"== tray mode ends on {how}")
            prog = Program([args.exe], env, "tray")
            try:
                health = wait_health(port)
                if not check(health is not None, "the client answers in tray mode", prog.tail()):
                    continue
                check(not prog.saw("Tray icon failed to start"), "the tray icon is up (no fall back to console mode)",
                      prog.tail())
                wait_for(lambda: pid_file().exists(), 10)
                prog.proc.send_signal(sig)
                code = prog.wait(60)
                prog.reader.join(5)
                lines = [line for line in prog.lines if line.strip()]
                check(code == 0 and lines and lines[-1].strip() == "Stopped",
                      f"{how}: \"Stopped\" is the last line and the status is 0", (code, prog.tail()))
                check(not pid_file().exists(), f"{how}: the pid file is gone")
                check(wait_for(lambda: not socket_open(WORKER_LOCK_PORT), 20), f"{how}: the worker ended too")
            finally:
                prog.kill()
    finally:
        devserver.terminate()
        devserver.wait(10)


# ---- what is heard, against what was played ----

def speech(path, text):
    subprocess.run(["espeak-ng", "-s", "150", "-w", str(path), text], check=True, timeout=60)
    import wave
    with wave.open(str(path)) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
        if w.getnchannels() > 1:
            x = x.reshape(-1, w.getnchannels()).mean(axis=1)
    return rate, x


def band_limited_16k(x, rate):
    """`x` at 16 kHz, only what lies below 7 kHz (the band every capture path passes)."""
    n_out = int(round(len(x) * 16000 / rate))
    spectrum = np.fft.rfft(x)
    keep = np.zeros(n_out // 2 + 1, dtype=complex)
    m = min(len(keep), len(spectrum))
    keep[:m] = spectrum[:m]
    freqs = np.fft.rfftfreq(n_out, 1 / 16000)
    keep[freqs > 7000] = 0
    return np.fft.irfft(keep, n_out) * (n_out / len(x))


def compare(heard, played):
    """(correlation, level difference in dB) of the played signal within what was heard.

    Aligned as a whole first, then second by second within 0.2 s of that, so that a moment the
    sound server under Wine drops on a loaded machine costs its own second, not the whole
    comparison; the correlation is the median of the seconds that carry speech."""
    if len(heard) < len(played):
        return 0.0, float("-inf")
    heard = band_limited_16k(heard, 16000)
    n = 1 << int(np.ceil(np.log2(len(heard) + len(played))))
    xc = np.fft.irfft(np.fft.rfft(heard, n) * np.conj(np.fft.rfft(played, n)), n)
    lag = int(np.argmax(xc[:len(heard) - len(played) + 1]))
    seg = heard[lag:lag + len(played)]
    level = 20 * np.log10((np.sqrt(np.mean(seg ** 2)) + 1e-12) / (np.sqrt(np.mean(played ** 2)) + 1e-12))
    slack, second, corrs = 3200, 16000, []
    loud = np.sqrt(np.mean(played ** 2))
    for at in range(0, len(played) - second + 1, second):
        ref = played[at:at + second]
        if np.sqrt(np.mean(ref ** 2)) < 0.3 * loud:
            continue  # a pause between words says nothing
        lo, hi = max(0, lag + at - slack), min(len(heard) - second, lag + at + slack)
        best = 0.0
        for start in range(lo, hi + 1, 1):
            win = heard[start:start + second]
            c = float(np.dot(win, ref) / (np.linalg.norm(win) * np.linalg.norm(ref) + 1e-12))
            best = max(best, c)
        corrs.append(best)
    return (float(np.median(corrs)) if corrs else 0.0), float(level)


def fetch_pcm(devport):
    req = urllib.request.Request(f"http://127.0.0.1:{devport}/dev/pcm")
    with OPENER.open(req, timeout=10) as r:
        return np.frombuffer(r.read(), dtype="<i2").astype(np.float64) / 32768.0


def cpu_seconds(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def play_and_hear(devport, sink, wav, played, prog, measure_cpu=False):
    """Plays `wav` into `sink` and returns (correlation, level dB, cpu of the program, cpu of parec)."""
    http("POST", f"http://127.0.0.1:{devport}/dev/reset", {})
    time.sleep(0.5)
    parec = None
    if measure_cpu:
        parec = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--raw"], stdout=subprocess.DEVNULL)
    cpu0 = cpu_seconds(prog.proc.pid)
    pcpu0 = cpu_seconds(parec.pid) if parec else None
    t0 = time.monotonic()
    subprocess.run(["paplay", "-d", sink, str(wav)], check=True, timeout=60)
    time.sleep(1.0)
    wall = time.monotonic() - t0
    cpu = (cpu_seconds(prog.proc.pid) - cpu0) / wall if cpu0 is not None else None
    pcpu = None
    if parec:
        pcpu = (cpu_seconds(parec.pid) - pcpu0) / wall
        parec.terminate()
        parec.wait(10)
    corr, level = compare(fetch_pcm(devport), played)
    return corr, level, cpu, pcpu


def run_capture(args):
    work = Path(os.environ.get("WINE_RUN_TMP", PREFIX.parent))
    wav = work / "wine-speech.wav"
    rate, x = speech(wav, "The interviewer asks how you would design a service that stays up while its "
                          "database is moved to another region, and what you would measure first.")
    played = band_limited_16k(x, rate)
    devserver, devport = start_devserver(args.devserver)
    port = free_port()
    env = client_env(devport, port)
    env["ASR_LOCATION"] = "server"
    module = None
    if args.loopback:
        # A second output, there from the start: Wine lists the sound server's outputs once.
        module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=vsink2",
                                 "sink_properties=device.description=Headset"], check=True, capture_output=True,
                                text=True).stdout.strip()
    prog = Program([args.exe], env, "capture")
    try:
        health = wait_health(port)
        if not check(health is not None, "the client answers", prog.tail()):
            return
        wait_for(lambda: (get_json(f"http://127.0.0.1:{port}/health")[1] or {}).get("server_connected"), 30)
        # The devices are searched once the service runs; the answer lists them when that is done.
        sources = wait_for(lambda: (lambda b: b if b and b.get("sources") else None)(
            get_json(f"http://127.0.0.1:{port}/api/audio_sources")[1]), 60)
        ids = [s.get("id") for s in (sources or {}).get("sources", [])]
        if not args.loopback:
            print("== no loopback in this Wine: refused, logged, explained; the monitor endpoint by name")
            check(prog.saw(r"WASAPI loopback: .*failed: ") and prog.saw("WASAPI / Stereo Mix / ASIO 全部失败"),
                  "the failed loopback is logged and the search goes on as far as its failure line", prog.tail(30))
            notice = ((sources or {}).get("notices") or {}).get("system", "")
            check("system" not in ids and "WASAPI loopback" in notice and "cannot record an output" in notice,
                  "the page is told why there is no system audio", sources)
            inputs = [d["name"] for d in ((sources or {}).get("devices") or {}).get("inputs", [])]
            monitor = next((n for n in inputs if n.startswith("Monitor of")), None)
            if not check(monitor is not None, "the sound server's monitor is listed by its endpoint name", inputs):
                return
            status, _, body = http("POST", f"http://127.0.0.1:{port}/api/audio_devices", {"microphone": monitor},
                                   timeout=30)
            check(status == 200 and wait_for(lambda: prog.saw(rf"\[microphone\] Audio capture started .*endpoint “{monitor}”"), 10),
                  "the chosen endpoint is recorded by the program's own WASAPI capture", (status, prog.tail()))
        else:
            print("== loopback of the default output")
            check("system" in ids, "system audio is offered", sources)
            status, _, _ = http("POST", f"http://127.0.0.1:{port}/api/audio_source", {"source": "system"}, timeout=30)
            check(status == 200 and wait_for(lambda: prog.saw(r"\[system\] Audio capture started .*loopback of"), 10),
                  "system audio is the loopback of the default output", prog.tail())
            time.sleep(2)  # the microphone's capture, started first, is closed and gone
        corr, level, cpu, pcpu = play_and_hear(devport, "vsink", wav, played, prog, measure_cpu=True)
        print(f"       correlation {corr:.3f}, level {level:+.2f} dB, CPU: program {cpu:.1%}, parec {pcpu:.1%}")
        check(corr >= 0.95, f"the played speech is heard (correlation {corr:.3f})")
        check(abs(level) <= 1.0, f"at its level ({level:+.2f} dB)")

        if args.loopback:
            # Wine's default endpoint ("PulseAudio Output") keeps its id and sends no notification
            # when the sound server's default changes, and Wine lists the server's outputs once per
            # process, so neither a new default nor an unplugged output can be seen from Windows
            # here: the chosen output is what this run can check.
            print("== an output chosen by name, then the automatic choice again")
            status, _, _ = http("POST", f"http://127.0.0.1:{port}/api/audio_devices", {"output": "Headset"}, timeout=30)
            check(status == 200 and wait_for(lambda: prog.saw(r"\[system\] Audio capture started .*loopback of “Headset”"),
                                             10), "the chosen output is recorded", (status, prog.tail()))
            corr, level, _, _ = play_and_hear(devport, "vsink2", wav, played, prog)
            print(f"       chosen output: correlation {corr:.3f}, level {level:+.2f} dB")
            check(corr >= 0.95, f"what the chosen output plays is heard (correlation {corr:.3f})")
            # Back to the automatic choice: the default output again.
            status, _, _ = http("POST", f"http://127.0.0.1:{port}/api/audio_devices", {"output": None}, timeout=30)
            check(status == 200, "the automatic choice is taken back", status)
            corr, level, _, _ = play_and_hear(devport, "vsink", wav, played, prog)
            print(f"       after the change: correlation {corr:.3f}, level {level:+.2f} dB")
            check(corr >= 0.95, f"what the default output plays is heard again (correlation {corr:.3f})")
        prog.interrupt()
        code = prog.wait(60)
        check(code == 0, "the client ends on Ctrl+C", (code, prog.tail()))
    finally:
        prog.kill()
        devserver.terminate()
        devserver.wait(10)
        if module:
            subprocess.run(["pactl", "unload-module", module], capture_output=True)
        subprocess.run(["pactl", "set-default-sink", "vsink"], capture_output=True)


def worker_port_turn(patience=300):
    """Takes the worker port's lock from other runs (kept until this process ends), then waits for
    the port itself, which a worker of a running Orvalin may hold."""
    lock = open(WORKER_PORT_LOCK_FILE, "a")  # not passed on to the programs this run starts
    start = time.monotonic()
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() - start > patience:
                print(f"wine_run: the worker port's lock is still held after {patience} s; going on")
                break
            time.sleep(0.05)
    if time.monotonic() - start >= 1:
        print(f"wine_run: waited {time.monotonic() - start:.0f} s for the worker tests of another run")
    if not wait_for(lambda: not socket_open(WORKER_LOCK_PORT), 60):
        print(f"wine_run: port {WORKER_LOCK_PORT} is still taken (a running Orvalin's worker?)")
    return lock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["program", "installer", "tray", "capture"])
    parser.add_argument("--exe")
    parser.add_argument("--setup")
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--loopback", action="store_true")
    args = parser.parse_args()
    lock = worker_port_turn()  # noqa: F841 (held to the end)
    start = time.monotonic()
    {"program": run_program, "installer": run_installer, "tray": run_tray, "capture": run_capture}[args.what](args)
    print(f"wine {args.what}: {passed} passed, {len(failures)} failed ({time.monotonic() - start:.0f} s)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
