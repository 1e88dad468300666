#!/usr/bin/python3
"""Soak driver: runs the real Orvalin program for a number of minutes under load and faults and
writes a Markdown report.

What runs (all on loopback, in a throw-away folder):
  * the development answer server, killed with SIGKILL and restarted on the same port every 30 s;
    every second restart comes up with its socket switch on "mute" (connections open but are never
    read, so the link's pings go unanswered) and is switched back once Orvalin gave up on the link;
  * Orvalin in server recognition mode, capturing the PulseAudio null sink's monitor while speech
    is played into the sink, so PCM frames stream to the answer server all along;
  * PAGES pages on /ws/mobile; once a minute one of them vanishes without a closing handshake
    (alternately a reset and a bare FIN) and connects again;
  * a producer: a text relay every second and a screenshot (upload, then relay) every 10 s;
  * when run as root, a device without the pairing key in a network namespace of its own, which
    once a minute opens 64 connections that each declare a 16 MiB body and send all of it but the
    last byte; the program's resident size must not grow by more than 64 MiB for it;
  * at the end, a storm of 200 interleaved session requests from four clients (bind, unbind,
    runtime start and stop, source and mode switches), after which exactly one link and one pump
    must run and the program must be idle again.

Every produced event carries a sequence number ("soak-N" as client_msg_id, and in the text), which
the answer server echoes in every answer message, so each page's view can be checked event by
event. See `classify` for what a page "should have seen".

Exit status: 0 when no page missed an event it should have seen, Orvalin stayed up and the link came
back after every fault; 1 otherwise; 2 when the run could not be set up.
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import websockets

TEXT_PERIOD = 1.0          # one text relay per second
SHOT_EVERY = 10            # a screenshot every 10th second
KILL_PERIOD = 30.0         # answer server killed this often
PAGE_DROP_PERIOD = 60.0    # one page vanishes this often
IN_FLIGHT = 15.0           # an answer not seen within this long of its request is overdue
HEALTHY_BEFORE_KILL = 8.0  # the link proves itself this long before the next kill
LINK_BACK_TIMEOUT = 90.0   # a link not back after this long is a fault of the program
MUTE_NOTICE_TIMEOUT = 90.0  # pings every 20 s, pong within 10 s: noticed within ~30 s
HTTP_TIMEOUT = 20.0
DRAIN = 15.0               # after the last event: time for answers still under way
STORM_REQUESTS = 200       # session requests of the closing storm, from four clients
STORM_IDLE_CPU_PCT = 30.0  # streaming costs a few per cent; a spinning loop takes a whole core
STAY = 10.0                # a page owes an event if still connected this long after the fastest page had it
FLOOD_PERIOD = 60.0        # the unpaired device's body flood, this often
FLOOD_CONNECTIONS = 64
FLOOD_DECLARED = 16 << 20
FLOOD_SECONDS = 8.0
FLOOD_GROWTH_LIMIT_KB = 64 << 10

# Run inside the namespace: FLOOD_CONNECTIONS connections to argv[1]:argv[2], each declaring a body
# of FLOOD_DECLARED bytes and sending all of it but the last byte, for at most FLOOD_SECONDS; prints
# the bytes the program took.
FLOODER = r'''
import socket, sys, time
host, port, count, declared, span = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
head = (f"POST /api/asr_text HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {declared}\r\n\r\n").encode()
socks, left = [], []
for _ in range(count):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(head)
        s.setblocking(False)
        socks.append(s); left.append(declared - 1)
    except OSError:
        pass
chunk, sent, end = b"x" * (256 << 10), 0, time.time() + span
while time.time() < end and any(left):
    for i, s in enumerate(socks):
        if not left[i]:
            continue
        try:
            n = s.send(chunk[:left[i]])
            left[i] -= n; sent += n
        except BlockingIOError:
            pass
        except OSError:
            left[i] = 0
    time.sleep(0.001)
print(sent)
'''

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\w+) - (.*)$")


def fmt1(x):
    return "–" if x is None else f"{x:.1f}"


def now():
    return time.monotonic()


def free_port():
    """A free port below the ephemeral range, so no outgoing connection takes it between restarts."""
    for _ in range(500):
        port = random.randint(12000, 32000)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


async def http_request(port, method, path, body=b"", content_type="application/json", timeout=HTTP_TIMEOUT):
    """One HTTP/1.1 exchange on a fresh connection. Returns (status, body bytes)."""
    async def go():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
                    f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
            writer.write(head + body)
            await writer.drain()
            data = await reader.read()
        finally:
            writer.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        if b"transfer-encoding: chunked" in head.lower():
            out, buf = b"", rest
            while buf:
                size_line, _, buf = buf.partition(b"\r\n")
                size = int(size_line.split(b";")[0] or b"0", 16)
                if size == 0:
                    break
                out, buf = out + buf[:size], buf[size + 2:]
            rest = out
        return status, rest
    return await asyncio.wait_for(go(), timeout)


# ---------------------------------------------------------------------------------------------
# Processes


class DevServer:
    """The answer server stand-in on a fixed port, restartable."""

    def __init__(self, exe, port, log_path):
        self.exe, self.port, self.log = exe, port, open(log_path, "ab")
        self.proc = None

    async def start(self, mute=False):
        args = [self.exe, "--port", str(self.port), "--quiet"]
        if mute:
            args += ["--socket-fault", "mute"]
        deadline = now() + 20
        while True:
            self.proc = await asyncio.create_subprocess_exec(
                *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, start_new_session=True)
            try:
                line = await asyncio.wait_for(self.proc.stdout.readline(), 15)
            except asyncio.TimeoutError:
                line = b""
            self.log.write(line)
            self.log.flush()
            if b"listening on" in line:
                asyncio.ensure_future(self._drain(self.proc))
                return
            await self.kill()
            if now() > deadline:
                raise RuntimeError("answer server did not start: " + line.decode(errors="replace"))
            await asyncio.sleep(0.3)

    async def _drain(self, proc):
        while True:
            line = await proc.stdout.readline()
            if not line:
                return
            self.log.write(line)
            self.log.flush()

    async def kill(self):
        if self.proc and self.proc.returncode is None:
            try:
                self.proc.send_signal(signal.SIGKILL)
            except ProcessLookupError:
                pass
            await self.proc.wait()
        self.proc = None

    async def faults(self, body):
        return await http_request(self.port, "POST", "/dev/faults", json.dumps(body).encode())


class Orvalin:
    """The real program, its log read line by line for the link's connects and disconnects."""

    def __init__(self, exe, env, cwd, log_path):
        self.exe, self.env, self.cwd = exe, env, cwd
        self.log = open(log_path, "wb")
        self.proc = None
        self.connects = []        # times of "✅ Connected to server"
        self.disconnects = []     # (time, text) of "Server disconnected: ..."
        self.page_overflows = []  # times Orvalin dropped a page that stopped reading
        self.errors = []          # ERROR lines
        self.changed = asyncio.Event()
        self.port = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.exe, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, start_new_session=True)
        asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            raw = await self.proc.stdout.readline()
            if not raw:
                break
            t = now()
            self.log.write(raw)
            self.log.flush()
            line = raw.decode(errors="replace").rstrip("\n")
            m = LOG_LINE.match(line)
            text = m.group(2) if m else line
            if "✅ Connected to server" in text:
                self.connects.append(t)
            elif text.startswith("Server disconnected:"):
                self.disconnects.append((t, text))
            elif "Page stopped reading" in text:
                self.page_overflows.append(t)
            elif text.startswith("  Local port     :"):
                self.port = int(text.split(":")[1])
            if m and m.group(1) == "ERROR" and len(self.errors) < 50:
                self.errors.append(line)
            self.changed.set()
        self.changed.set()

    def alive(self):
        return self.proc is not None and self.proc.returncode is None

    async def wait_for(self, predicate, timeout):
        deadline = now() + timeout
        while not predicate():
            left = deadline - now()
            if left <= 0 or not self.alive():
                return predicate()
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(left, 1.0))
            except asyncio.TimeoutError:
                pass
        return True

    def sample(self):
        """(VmRSS in kB, user+system CPU seconds, open descriptors) of the program's own process."""
        pid = self.proc.pid
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return rss, (int(fields[11]) + int(fields[12])) / ticks, len(os.listdir(f"/proc/{pid}/fd"))

    async def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self.proc.wait(), 15)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        # Its screenshot worker and anything else it started live in its own session.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


# ---------------------------------------------------------------------------------------------
# Pages


class Answer:
    """What one page saw of one sequence-numbered answer stream."""
    __slots__ = ("started", "received", "deltas", "full", "t_first", "t_done")

    def __init__(self, t):
        self.started = self.received = False
        self.deltas = []
        self.full = None
        self.t_first, self.t_done = t, None

    def complete(self):
        return self.started and self.full is not None and "".join(self.deltas) == self.full


class Page:
    def __init__(self, index, port):
        self.index, self.port = index, port
        self.intervals = []   # [greeting time, end time or None, how it ended]
        self.answers = {}     # client_msg_id -> Answer
        self.previews = {}    # screenshot id -> time seen
        self.sounds = {}      # (timestamp, text, final) of asr_result -> time seen
        self.types = {}       # message type -> count
        self.ws = None
        self.dropping = False
        self.closed_by_service = 0
        self.connect_failures = 0
        self.stopping = False

    def connected(self):
        return bool(self.intervals) and self.intervals[-1][1] is None

    def covered(self, start, end):
        return any(a <= start and (b is None or b >= end) for a, b, _ in self.intervals)

    async def run(self):
        while not self.stopping:
            try:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws/mobile", open_timeout=20,
                                              ping_interval=None, close_timeout=2, max_size=None,
                                              max_queue=4096) as ws:
                    self.ws = ws
                    greeting = json.loads(await asyncio.wait_for(ws.recv(), 20))
                    if greeting.get("type") != "system_status":
                        raise RuntimeError("first message is not system_status")
                    self.intervals.append([now(), None, ""])
                    async for raw in ws:
                        self.on_message(raw)
                    how = "closed by the service"
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException, RuntimeError) as e:
                how = type(e).__name__
            if self.connected():
                self.intervals[-1][1] = now()
                self.intervals[-1][2] = "dropped by the test" if self.dropping else how
                if not self.dropping and not self.stopping:
                    self.closed_by_service += 1
            elif not self.stopping:
                self.connect_failures += 1
            self.ws = None
            self.dropping = False
            if not self.stopping:
                await asyncio.sleep(0.5)

    def on_message(self, raw):
        t = now()
        msg = json.loads(raw)
        kind = msg.get("type")
        self.types[kind] = self.types.get(kind, 0) + 1
        mid = msg.get("client_msg_id")
        if isinstance(mid, str) and mid.startswith("soak-"):
            a = self.answers.get(mid)
            if a is None:
                a = self.answers[mid] = Answer(t)
            if kind == "answer_start":
                a.started = True
            elif kind == "answer_delta":
                a.deltas.append(msg.get("delta", ""))
            elif kind == "answer_done":
                a.full, a.t_done = msg.get("full_text"), t
            elif kind == "screenshot_received":
                a.received = True
        elif kind == "screenshot_preview":
            self.previews.setdefault(msg.get("id"), t)
        elif kind == "asr_result":
            self.sounds.setdefault((msg.get("timestamp"), msg.get("text"), msg.get("final")), t)

    def drop(self, reset):
        """Vanish without a closing handshake: a reset, or a bare FIN."""
        ws = self.ws
        if ws is None or not self.connected():
            return False
        sock = ws.transport.get_extra_info("socket")
        self.dropping = True
        self.intervals[-1][1] = now()
        try:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        ws.transport.abort()
        return True


# ---------------------------------------------------------------------------------------------
# The run


class Event:
    __slots__ = ("seq", "kind", "t_send", "t_reply", "status", "key")

    def __init__(self, seq, kind, t_send):
        self.seq, self.kind, self.t_send = seq, kind, t_send
        self.t_reply, self.status, self.key = None, None, f"soak-{seq}"


class Soak:
    def __init__(self, args):
        self.args = args
        self.events = []
        self.faults = []        # dicts: t, kind, mute, t_up, t_noticed, t_recovered
        self.drops = []         # (t, page, reset)
        self.samples = []       # (minute, t, rss kB, cpu s, open descriptors)
        self.storm_result = None
        self.problems = []      # fatal findings, in words
        self.floods = []        # (t, bytes sent, rss before kB, peak rss kB) per body flood
        self.netns = None       # (name, host address) of the unpaired device, when there is one
        self.seq = 0
        self.shot_bytes = self.make_shot()

    def make_shot(self):
        # A small real JPEG (1x1) padded after its end marker to a screenshot's usual size; the
        # answer server only looks at the bytes' kind and count.
        tiny = bytes.fromhex(
            "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912"
            "130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffc0000b0800"
            "01000101011100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b51000"
            "02010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1"
            "f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a63646566"
            "6768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9"
            "bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100"
            "003f00fbd3ffd9")
        return tiny + os.urandom(150 * 1024)

    def make_speech(self, work):
        """A few seconds of speech (or, without espeak-ng, of noise) to play into the sink."""
        path = os.path.join(work, "speech.wav")
        words = ("Tell me about a time you disagreed with a colleague, "
                 "and how you resolved it. What did you learn from it?")
        for cmd in (["espeak-ng", "-s", "160", "-w", path, words],
                    ["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path, "synth", "3", "pinknoise", "vol", "0.3"]):
            try:
                if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                    return path
            except OSError:
                pass
        return None

    def next_seq(self):
        self.seq += 1
        return self.seq

    # -- producer ----------------------------------------------------------------------------

    async def relay_text(self, port):
        e = Event(self.next_seq(), "text", now())
        self.events.append(e)
        body = json.dumps({"text": f"soak question {e.seq}: tell me about a hard bug you fixed",
                           "client_msg_id": e.key}).encode()
        await self.finish(e, http_request(port, "POST", "/api/asr_text", body))

    async def screenshot(self, port):
        boundary = uuid.uuid4().hex
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"screen.jpg\"\r\n"
                f"Content-Type: image/jpeg\r\n\r\n").encode() + self.shot_bytes + f"\r\n--{boundary}--\r\n".encode()
        up = Event(self.next_seq(), "preview", now())
        self.events.append(up)
        body = await self.finish(up, http_request(port, "POST", "/api/screenshot", form,
                                                  f"multipart/form-data; boundary={boundary}"))
        if up.status != 200:
            return
        up.key = json.loads(body).get("id")
        e = Event(self.next_seq(), "shot", now())
        self.events.append(e)
        req = json.dumps({"id": up.key, "prompt": f"soak shot {e.seq}", "client_msg_id": e.key}).encode()
        await self.finish(e, http_request(port, "POST", "/api/screenshot_send", req))

    async def finish(self, e, request):
        try:
            e.status, body = await request
        except (OSError, asyncio.TimeoutError, ValueError, IndexError) as ex:
            e.status, body = f"no answer ({type(ex).__name__})", b""
        e.t_reply = now()
        return body

    async def producer(self, port, end):
        tick = 0
        t0 = now()
        tasks = set()
        while now() < end:
            task = asyncio.ensure_future(self.relay_text(port))
            tasks.add(task)
            task.add_done_callback(tasks.discard)
            if tick % SHOT_EVERY == SHOT_EVERY // 2:
                task = asyncio.ensure_future(self.screenshot(port))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
            tick += 1
            await asyncio.sleep(max(0.0, t0 + tick * TEXT_PERIOD - now()))
        if tasks:
            await asyncio.wait(tasks)

    # -- faults ------------------------------------------------------------------------------

    async def fault_loop(self, dev, orv, end):
        kills = 0
        next_kill = now() + KILL_PERIOD
        while True:
            await asyncio.sleep(max(0.0, min(next_kill, end) - now()))
            if now() >= end or not orv.alive():
                return
            kills += 1
            mute = kills % 2 == 0
            f = {"t": now(), "mute": mute, "t_up": None, "t_noticed": None, "t_recovered": None,
                 "connects_before": len(orv.connects)}
            self.faults.append(f)
            await dev.kill()
            await dev.start(mute=mute)
            n = f["connects_before"]
            if not await orv.wait_for(lambda: len(orv.connects) > n, LINK_BACK_TIMEOUT):
                self.problems.append(f"the link did not come back within {LINK_BACK_TIMEOUT:.0f} s after "
                                     f"restart {kills}")
                return
            f["t_up"] = orv.connects[n]
            f["t_recovered"] = f["t_up"]
            if mute:
                d = len([x for x in orv.disconnects if x[0] < f["t_up"]])
                if not await orv.wait_for(lambda: len([x for x in orv.disconnects if x[0] >= f["t_up"]]) > 0,
                                          MUTE_NOTICE_TIMEOUT):
                    self.problems.append(f"unanswered pings were not noticed within {MUTE_NOTICE_TIMEOUT:.0f} s "
                                         f"(restart {kills})")
                    return
                f["t_noticed"] = orv.disconnects[d][0]
                f["notice"] = orv.disconnects[d][1]
                await dev.faults({"socket": "none"})
                # A reconnect that beat the switch lands on a muted connection again; only one made
                # after the switch counts as the link's return.
                unmuted = now()
                if not await orv.wait_for(lambda: orv.connects[-1] > unmuted, LINK_BACK_TIMEOUT + 40):
                    self.problems.append(f"the link did not come back within {LINK_BACK_TIMEOUT + 40:.0f} s after "
                                         f"the pings were answered again (restart {kills})")
                    return
                f["t_recovered"] = next(t for t in orv.connects if t > unmuted)
            next_kill = max(f["t"] + KILL_PERIOD, f["t_recovered"] + HEALTHY_BEFORE_KILL)

    async def page_drops(self, pages, start, end):
        k = 0
        while True:
            at = start + PAGE_DROP_PERIOD * k + PAGE_DROP_PERIOD / 4
            await asyncio.sleep(max(0.0, at - now()))
            if now() >= end:
                return
            page = pages[k % len(pages)]
            reset = k % 2 == 0
            if page.drop(reset):
                self.drops.append((now(), page.index, reset))
            k += 1

    def make_netns(self):
        """A network namespace joined by a veth pair: a device on the network without the key."""
        if os.geteuid() != 0 or not shutil.which("ip"):
            return None
        pid = os.getpid()
        name, host_link, peer_link = f"orvsoak{pid}", f"orvsh{pid % 100000000}", f"orvsp{pid % 100000000}"
        net = f"10.215.{(pid >> 6) & 255}."
        base = (pid & 63) * 4
        host, peer = net + str(base + 1), net + str(base + 2)
        steps = [
            ["ip", "netns", "add", name],
            ["ip", "link", "add", host_link, "type", "veth", "peer", "name", peer_link],
            ["ip", "link", "set", peer_link, "netns", name],
            ["ip", "addr", "add", host + "/30", "dev", host_link],
            ["ip", "link", "set", host_link, "up"],
            ["ip", "netns", "exec", name, "ip", "addr", "add", peer + "/30", "dev", peer_link],
            ["ip", "netns", "exec", name, "ip", "link", "set", peer_link, "up"],
        ]
        self.netns = (name, host, host_link)
        for step in steps:
            if subprocess.run(step, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
                self.remove_netns()
                return None
        return self.netns

    def remove_netns(self):
        if self.netns:
            name, _, host_link = self.netns
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "link", "del", host_link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.netns = None

    async def body_floods(self, orv, port, start, end):
        name, host, _ = self.netns
        k = 0
        while True:
            at = start + FLOOD_PERIOD * k + FLOOD_PERIOD / 2
            await asyncio.sleep(max(0.0, at - now()))
            if now() >= end or not orv.alive():
                return
            before = orv.sample()[0]
            proc = await asyncio.create_subprocess_exec(
                "ip", "netns", "exec", name, sys.executable, "-c", FLOODER, host, str(port), str(FLOOD_CONNECTIONS),
                str(FLOOD_DECLARED), str(FLOOD_SECONDS), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
            peak = before
            while proc.returncode is None:
                try:
                    await asyncio.wait_for(proc.wait(), 0.25)
                except asyncio.TimeoutError:
                    pass
                if orv.alive():
                    peak = max(peak, orv.sample()[0])
            out = (await proc.stdout.read()).decode().strip()
            sent = int(out) if out.isdigit() else 0
            self.floods.append((now(), sent, before, peak))
            if peak - before > FLOOD_GROWTH_LIMIT_KB:
                self.problems.append(f"a body flood without the key grew Orvalin from {before} kB to {peak} kB")
            k += 1

    async def sampler(self, orv, start, end):
        minute = 0
        while orv.alive():
            rss, cpu, fds = orv.sample()
            self.samples.append((minute, now(), rss, cpu, fds))
            minute += 1
            at = start + 60 * minute
            if at > end + 1:
                return
            await asyncio.sleep(max(0.0, at - now()))

    # -- session storm -----------------------------------------------------------------------

    async def storm(self, port, dev_port, orv):
        """After the timed run: four clients send STORM_REQUESTS interleaved session requests
        (bind, unbind, runtime start and stop, source and mode switches), then one runtime start.
        Afterwards the answer server must hold exactly one connection, PCM must arrive at the rate
        of one pump, and Orvalin's CPU must be back to its idle level within a second."""
        verbs = [("/api/interview/bind", {"session_id": "storm-1", "user_token": "tok-a"}),
                 ("/api/interview/bind", {"session_id": "storm-2", "user_token": "tok-b"}),
                 ("/api/interview/bind", {"session_id": "storm-3"}),
                 ("/api/interview/unbind", {}), ("/api/runtime/start", {}), ("/api/runtime/stop", {}),
                 ("/api/audio_source", {"source": "system"}), ("/api/audio_source", {"source": "microphone"}),
                 ("/api/recognition_mode", {"mode": "qwen"}), ("/api/recognition_mode", {"mode": "flux"})]
        rng = random.Random(7)
        statuses = []

        async def client(n):
            for _ in range(n):
                path, body = rng.choice(verbs)
                try:
                    status, _ = await http_request(port, "POST", path, json.dumps(body).encode())
                except (OSError, asyncio.TimeoutError, ValueError) as ex:
                    status = f"no answer ({type(ex).__name__})"
                statuses.append(status)

        t0 = now()
        await asyncio.gather(*(client(STORM_REQUESTS // 4) for _ in range(4)))
        await http_request(port, "POST", "/api/runtime/start")
        storm_seconds = now() - t0
        deadline = now() + 30
        connected = False
        while now() < deadline and not connected:
            _, body = await http_request(port, "GET", "/health")
            connected = json.loads(body).get("server_connected") is True
            await asyncio.sleep(0.2)
        await asyncio.sleep(2)

        async def received():
            _, body = await http_request(dev_port, "GET", "/dev/received")
            data = json.loads(body)
            return data["open"], sum(1 for m in data["messages"] if m["binary"] and m["size"] == 320)

        # The runtime start searches for devices first (seconds on a loaded machine): the figures
        # are taken once sound flows again, or after 30 s.
        deadline = now() + 30
        while self.args.speech and now() < deadline:
            await http_request(dev_port, "POST", "/dev/reset")
            await asyncio.sleep(1)
            if (await received())[1] >= 50:
                break
        _, cpu0, _ = orv.sample()
        t_cpu = now()
        await http_request(dev_port, "POST", "/dev/reset")
        await asyncio.sleep(2)
        open_links, frames = await received()
        _, cpu1, _ = orv.sample()
        cpu_pct = 100.0 * (cpu1 - cpu0) / (now() - t_cpu)
        failures = [x for x in statuses if not isinstance(x, int) or x >= 500]
        self.storm_result = {"requests": len(statuses), "seconds": storm_seconds, "failures": len(failures),
                             "connected": connected, "open": open_links, "pcm_per_s": frames / 2.0,
                             "cpu_pct": cpu_pct}
        if failures:
            self.problems.append(f"the session storm got {len(failures)} failed requests: {failures[:5]}")
        if not connected or open_links != 1:
            self.problems.append(f"after the session storm the answer server holds {open_links} connections "
                                 f"(expected 1; link up: {connected})")
        if self.args.speech and not 70 <= frames / 2.0 <= 130:
            self.problems.append(f"after the session storm PCM arrives at {frames / 2.0:.0f} frames/s "
                                 "(one pump sends 100)")
        if cpu_pct > STORM_IDLE_CPU_PCT:
            self.problems.append(f"after the session storm Orvalin uses {cpu_pct:.0f} % of a core "
                                 f"(idle level is below {STORM_IDLE_CPU_PCT:.0f} %)")

    # -- analysis ----------------------------------------------------------------------------

    def link_down(self, t):
        """Whether t falls between a fault and the link's healthy return."""
        for f in self.faults:
            back = f["t_recovered"] or float("inf")
            if f["t"] <= t <= back:
                return True
        return False

    def fault_within(self, a, b):
        return any(a <= f["t"] <= b for f in self.faults)

    def classify(self, pages):
        """Per event and page: delivered, lost, or not expected (and why).

        A page should have seen an accepted event when it was connected (greeting received) before
        the request went out and stayed connected until STAY seconds after the event was complete at
        the fastest page (or, if no page got it all, for IN_FLIGHT seconds). For answers that crossed the link this
        also needs the link: an event no page received is excused only when a fault of the answer
        server happened between the request and IN_FLIGHT seconds later, or when the request was
        accepted while the link was in fact dead (killed or muted, not yet noticed). An event some
        page received completely is owed to every page connected throughout, whatever the link did.
        Requests refused with 503 (link down, by design) are counted apart.
        """
        out = {"refused": 0, "failed_requests": [], "in_flight": 0, "late_link": 0,
               "lost": [], "delivered": 0, "not_connected": 0}
        per_event = {}
        for e in self.events:
            rec = {"delivered": 0, "lost": 0}
            per_event[e.seq] = rec
            if e.status == 503:
                out["refused"] += 1
                rec["refused"] = True
                continue
            if e.status != 200:
                out["failed_requests"].append((e.seq, e.kind, e.status))
                continue
            if e.kind == "preview":
                seen = {p.index: p.previews.get(e.key) for p in pages}
                got = {i for i, t in seen.items() if t is not None}
                t_ref = min((t for t in seen.values() if t is not None), default=None)
            else:
                got = {p.index for p in pages
                       if e.key in p.answers and p.answers[e.key].complete()
                       and (e.kind != "shot" or p.answers[e.key].received)}
                t_ref = min((p.answers[e.key].t_done for p in pages if p.index in got), default=None)
            window_end = (t_ref + STAY) if t_ref is not None else e.t_send + IN_FLIGHT
            excused = False
            if not got and e.kind != "preview":
                if self.link_down(e.t_send):
                    out["late_link"] += 1
                    excused = True
                elif self.fault_within(e.t_send, e.t_send + IN_FLIGHT):
                    out["in_flight"] += 1
                    excused = True
            for p in pages:
                if p.index in got:
                    rec["delivered"] += 1
                    out["delivered"] += 1
                elif excused or not p.covered(e.t_send, window_end):
                    out["not_connected"] += 0 if excused else 1
                else:
                    rec["lost"] += 1
                    partial = e.key in p.answers if e.kind != "preview" else False
                    out["lost"].append((e.seq, e.kind, p.index, "partial" if partial else "missing",
                                        "no page got it" if not got else f"{len(got)} pages got it"))
        return out, per_event

    def sound_check(self, pages):
        """Recognition results carry no number of ours: each one that reached some page is owed to
        every page connected from 5 s before its first arrival to STAY seconds after."""
        first = {}
        for p in pages:
            for k, t in p.sounds.items():
                first[k] = min(first.get(k, t), t)
        missed = 0
        for k, t in first.items():
            for p in pages:
                if k not in p.sounds and p.covered(t - 5.0, t + STAY):
                    missed += 1
        return len(first), missed

    # -- main --------------------------------------------------------------------------------

    async def run(self):
        a = self.args
        work = tempfile.mkdtemp(prefix="orvalin-soak-")
        self.work = work
        dirs = {n: os.path.join(work, n) for n in ("home", "tmp", "state", "config", "cache", "bin", "app", "logs")}
        for d in dirs.values():
            os.makedirs(d)
        # Own links to both programs, so a rebuild during the run changes nothing under it.
        exe = os.path.join(dirs["app"], "Orvalin")
        devserver = os.path.join(dirs["bin"], "orvalin-devserver")
        for src, dst in ((a.orvalin, exe), (a.devserver, devserver)):
            try:
                os.link(src, dst)
            except OSError:
                shutil.copy2(src, dst)
        # Packaged layout: pages beside the program, screenshots stored under the throw-away home.
        os.symlink(os.path.abspath(a.static), os.path.join(dirs["app"], "static"))
        opener = os.path.join(dirs["bin"], "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)

        dev_port, port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("MO_CLIENT_PORT", "MO_PORT_SCAN_SPAN", "DISPLAY", "MEETING_SECRET", "TEMP", "TMP",
                            "RECOGNITION_MODE", "MEETING_ANSWER_URL")}
        env.update({
            "PATH": dirs["bin"] + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": dirs["home"], "TMPDIR": dirs["tmp"], "XDG_STATE_HOME": dirs["state"],
            "XDG_CONFIG_HOME": dirs["config"], "XDG_CACHE_HOME": dirs["cache"],
            "CLIENT_PORT": str(port), "MO_BIND_HOST": "0.0.0.0" if self.make_netns() else "127.0.0.1",
            "ASR_LOCATION": "server",
            "SERVER_WS_URL": f"ws://127.0.0.1:{dev_port}/ws/client",
            "SERVER_HTTP_BASE": f"http://127.0.0.1:{dev_port}",
        })
        if a.pulse_server:
            env["PULSE_SERVER"] = a.pulse_server

        dev = DevServer(devserver, dev_port, os.path.join(dirs["logs"], "devserver.log"))
        orv = Orvalin(exe, env, dirs["app"], os.path.join(dirs["logs"], "orvalin.log"))
        self.orv, self.dev = orv, dev
        player = None
        pages = []
        page_tasks = []
        runners = []
        try:
            await dev.start()
            await orv.start()
            if not await orv.wait_for(lambda: len(orv.connects) > 0, 60):
                raise RuntimeError("Orvalin did not start and reach the answer server within 60 s")
            port = orv.port or port
            status, body = await http_request(port, "GET", "/health")
            if status != 200 or json.loads(body).get("pid") != orv.proc.pid:
                raise RuntimeError(f"/health on port {port} is not this Orvalin: {status} {body[:200]!r}")
            if a.speech == "auto":
                a.speech = self.make_speech(work)
            if a.speech:
                player = subprocess.Popen(
                    ["sh", "-c", 'while :; do paplay --device=vsink "$1"; sleep 0.8; done', "player", a.speech],
                    env=dict(os.environ, **({"PULSE_SERVER": a.pulse_server} if a.pulse_server else {})),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            pages = [Page(i, port) for i in range(a.pages)]
            page_tasks = [asyncio.ensure_future(p.run()) for p in pages]
            deadline = now() + 60
            while not all(p.connected() for p in pages):
                if now() > deadline or not orv.alive():
                    raise RuntimeError("pages did not all connect within 60 s")
                await asyncio.sleep(0.2)
            # Warm-up: a few seconds of traffic before the clock starts.
            await asyncio.sleep(3)

            start = now()
            self.start = start
            end = start + a.minutes * 60
            runners = [
                asyncio.ensure_future(self.producer(port, end)),
                asyncio.ensure_future(self.fault_loop(dev, orv, end)),
                asyncio.ensure_future(self.page_drops(pages, start, end)),
                asyncio.ensure_future(self.sampler(orv, start, end + DRAIN)),
            ]
            if self.netns:
                runners.append(asyncio.ensure_future(self.body_floods(orv, port, start, end)))
            # The fault loop may run past the end to bring a muted link back.
            while not all(r.done() for r in runners[:2]) and orv.alive():
                await asyncio.sleep(0.5)
            if not orv.alive():
                self.problems.append(f"Orvalin exited (status {orv.proc.returncode}) during the run")
            for name, r in (("producer", runners[0]), ("fault injection", runners[1])):
                if r.done() and not r.cancelled() and r.exception() is not None:
                    self.problems.append(f"the {name} stopped: {r.exception()!r}")
            await asyncio.sleep(DRAIN)
            for r in runners:
                r.cancel()
            self.end = now()
            if orv.alive():
                await self.storm(port, dev_port, orv)
        finally:
            for r in runners:
                r.cancel()
            for p in pages:
                p.stopping = True
                if p.ws is not None:
                    p.ws.transport.abort()
            for t in page_tasks:
                t.cancel()
            if player:
                try:
                    os.killpg(player.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                player.wait()
            if orv.proc:
                await orv.stop()
            await dev.kill()
            self.remove_netns()
            # Only the logs stay: the stored screenshots are the bulk of the folder, and the program
            # links would keep old builds' files alive.
            for name, d in dirs.items():
                if name != "logs":
                    shutil.rmtree(d, ignore_errors=True)
        self.pages = pages
        return self.report()

    # -- report ------------------------------------------------------------------------------

    def report(self):
        a, pages, orv = self.args, self.pages, self.orv
        out, per_event = self.classify(pages)
        sounds, sounds_missed = self.sound_check(pages)
        minutes = int(a.minutes)
        rows = []
        for m in range(minutes):
            lo, hi = self.start + 60 * m, self.start + 60 * (m + 1)
            evs = [e for e in self.events if lo <= e.t_send < hi]
            sample = next((s for s in self.samples if s[0] == m + 1), None)
            prev = next((s for s in self.samples if s[0] == m), None)
            cpu = (100.0 * (sample[3] - prev[3]) / (sample[1] - prev[1])) if sample and prev else None
            rows.append({
                "minute": m + 1,
                "rss": sample[2] if sample else None,
                "fds": sample[4] if sample else None,
                "cpu": cpu,
                "produced": len(evs),
                "refused": sum(1 for e in evs if e.status == 503),
                "delivered": sum(per_event[e.seq]["delivered"] for e in evs),
                "lost": sum(per_event[e.seq]["lost"] for e in evs),
                "restarts": sum(1 for f in self.faults if lo <= f["t"] < hi),
                "reconnects": sum(1 for t in orv.connects if lo <= t < hi),
            })
        kills = len(self.faults)
        mutes = sum(1 for f in self.faults if f["mute"])
        # Reconnects of the closing storm are its own; only those of the timed run are counted here.
        run_connects = [t for t in orv.connects if t <= self.end]
        reconnects = sum(1 for t in run_connects if t >= self.start)
        expected_reconnects = kills + mutes
        per_restart = []
        for i, f in enumerate(self.faults):
            nxt = self.faults[i + 1]["t"] if i + 1 < len(self.faults) else float("inf")
            per_restart.append(sum(1 for t in run_connects if f["t"] <= t < nxt))
        odd = [(i + 1, n) for i, n in enumerate(per_restart) if n != (2 if self.faults[i]["mute"] else 1)]
        rss = [s[2] for s in self.samples]
        warm = [s for s in self.samples if s[0] >= 2]
        if len(warm) < 2:
            warm = self.samples
        growth = (warm[-1][2] - warm[0][2]) if len(warm) >= 2 else None
        cpu_total = (self.samples[-1][3] - self.samples[0][3]) / (self.samples[-1][1] - self.samples[0][1]) * 100 \
            if len(self.samples) >= 2 else None
        lost = out["lost"]
        if not out["delivered"]:
            self.problems.append("no page received any event")
        if a.speech and not sounds:
            self.problems.append("no recognition result reached the pages: PCM did not stream to the answer server")
        failed = bool(lost) or bool(self.problems)

        L = []
        L.append(f"# Soak report: {a.minutes:g} minutes\n")
        L.append(f"Result: **{'FAILED' if failed else 'passed'}** — {len(lost)} events lost by connected pages "
                 f"(goal 0); link reconnects {reconnects} for {kills} restarts ({mutes} of them with pings "
                 f"withheld, each adding the reconnect after the client gave up) — expected {expected_reconnects}.\n")
        L.append(f"Load: {a.pages} pages on /ws/mobile; a text relay every second, a screenshot (upload + relay) "
                 f"every {SHOT_EVERY} s; server recognition streaming PCM captured from the null sink"
                 f"{' while speech plays into it' if a.speech else ' (no audio player)'}; answer server killed "
                 f"(SIGKILL) and restarted every {KILL_PERIOD:.0f} s, every second restart with its pings withheld; "
                 f"one page vanishing without a closing handshake every {PAGE_DROP_PERIOD:.0f} s.\n")
        L.append("| minute | RSS (kB) | CPU (% of a core) | open fds | events produced | refused (503, link down) | "
                 "delivered (event × page) | lost | restarts | reconnects |")
        L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        if self.samples:
            L.append(f"| 0 (warm-up end) | {self.samples[0][2]} | | {self.samples[0][4]} | | | | | | |")
        for r in rows:
            L.append(f"| {r['minute']} | {r['rss'] if r['rss'] is not None else '–'} | "
                     f"{fmt1(r['cpu'])} | {r['fds'] if r['fds'] is not None else '–'} | {r['produced']} | "
                     f"{r['refused']} | {r['delivered']} | {r['lost']} | {r['restarts']} | {r['reconnects']} |")
        L.append("")
        L.append("## Figures\n")
        L.append("| measure | value | goal |")
        L.append("|---|---:|---|")
        L.append(f"| events produced (text relays, screenshot uploads, screenshot relays) | {len(self.events)} "
                 f"({sum(e.kind == 'text' for e in self.events)} / {sum(e.kind == 'preview' for e in self.events)}"
                 f" / {sum(e.kind == 'shot' for e in self.events)}) | |")
        L.append(f"| deliveries (event × page, complete answer streams and previews) | {out['delivered']} | |")
        L.append(f"| **lost by connected pages** | **{len(lost)}** | 0 |")
        L.append(f"| refused with 503 while the link was down (by design, not lost) | {out['refused']} | |")
        L.append(f"| accepted while the link was dead but not yet noticed (killed or muted) | {out['late_link']} | |")
        L.append(f"| accepted, then cut off by a fault within {IN_FLIGHT:.0f} s (no page got it) | {out['in_flight']} | |")
        L.append(f"| (event, page) pairs not owed: page not connected throughout | {out['not_connected']} | |")
        L.append(f"| requests that failed otherwise | {len(out['failed_requests'])} | 0 |")
        L.append(f"| answer-server restarts (SIGKILL) / with pings withheld | {kills} / {mutes} | |")
        L.append(f"| link reconnects (\"✅ Connected to server\") | {reconnects} | {expected_reconnects} "
                 f"(one per restart, one more per withheld-ping episode) |")
        L.append(f"| restarts not followed by exactly the expected reconnects | {len(odd)} | 0 |")
        if self.floods:
            growth = max(p - b for _, _, b, p in self.floods)
            sent = sum(n for _, n, _, _ in self.floods) >> 20
            L.append(f"| body floods without the key ({FLOOD_CONNECTIONS} × {FLOOD_DECLARED >> 20} MiB declared, "
                     f"{sent} MiB sent in all): largest resident growth | {growth} kB | < {FLOOD_GROWTH_LIMIT_KB} kB |")
        else:
            L.append("| body floods without the key | not run (needs root and `ip` for a network namespace) | |")
        notices = [f.get("notice", "") for f in self.faults if f["mute"] and f.get("notice")]
        if notices:
            delays = [f["t_noticed"] - f["t_up"] for f in self.faults if f["mute"] and f["t_noticed"]]
            L.append(f"| withheld pings noticed after (s, min / max) | {min(delays):.1f} / {max(delays):.1f} | ≤ 30 |")
        backs = [f["t_up"] - f["t"] for f in self.faults if f["t_up"]]
        if backs:
            L.append(f"| link back after a restart (s, median / max) | {sorted(backs)[len(backs) // 2]:.1f} / "
                     f"{max(backs):.1f} | |")
        L.append(f"| pages dropped by the test without a closing handshake | {len(self.drops)} | |")
        L.append(f"| page connections closed by Orvalin / page overflows logged | "
                 f"{sum(p.closed_by_service for p in pages)} / {len(orv.page_overflows)} | 0 / 0 |")
        L.append(f"| recognition results (asr_result) seen / missed by connected pages | {sounds} / {sounds_missed} | "
                 f"> 0 / 0 |")
        if rss:
            L.append(f"| RSS at warm-up end / end / min / max (kB) | {rss[0]} / {rss[-1]} / {min(rss)} / {max(rss)} | |")
        if growth is not None:
            L.append(f"| RSS growth from minute {warm[0][0]} to minute {warm[-1][0]} (kB) | {growth:+d} | "
                     f"< 1024 over 30 min (reported, not asserted) |")
        if cpu_total is not None:
            L.append(f"| Orvalin CPU over the run (% of one core, user + system) | {cpu_total:.1f} | |")
        st = self.storm_result
        if st:
            L.append(f"| closing session storm: requests / seconds / failed | {st['requests']} / "
                     f"{st['seconds']:.1f} / {st['failures']} | 200 / – / 0 |")
            L.append(f"| after the storm: answer-server connections / PCM frames per s / CPU % | {st['open']} / "
                     f"{st['pcm_per_s']:.0f} / {st['cpu_pct']:.1f} | 1 / 100 / < {STORM_IDLE_CPU_PCT:.0f} |")
        L.append("")
        if self.problems:
            L.append("## Problems\n")
            L.extend(f"- {p}" for p in self.problems)
            L.append("")
        if lost:
            L.append("## Lost events (first 40)\n")
            L.append("| seq | kind | page | seen | others |")
            L.append("|---:|---|---:|---|---|")
            for seq, kind, page, how, others in lost[:40]:
                L.append(f"| {seq} | {kind} | {page} | {how} | {others} |")
            L.append("")
        if out["failed_requests"]:
            L.append("## Failed requests (first 20)\n")
            L.extend(f"- seq {s} ({k}): {st}" for s, k, st in out["failed_requests"][:20])
            L.append("")
        if odd:
            L.append("## Restarts with unexpected reconnect counts\n")
            L.extend(f"- restart {i}: {n} reconnects" for i, n in odd)
            L.append("")
        if orv.errors:
            L.append("## Orvalin error lines (first 10)\n")
            L.append("```")
            L.extend(orv.errors[:10])
            L.append("```")
            L.append("")
        L.append("## Method\n")
        L.append(
            "Each event carries a sequence number from the producer: the text relay's `client_msg_id` is "
            "`soak-N` (and N is in the text), which the answer server echoes in `answer_start`, every "
            "`answer_delta` and `answer_done`; a page counts an answer as delivered when it saw the start, the "
            "done, and deltas that add up to the full text. Screenshot relays also need `screenshot_received`; "
            "screenshot uploads are matched by the preview id. A page owes an event when it was connected "
            f"(greeting received) before the request and stayed connected until {STAY:.0f} s after the fastest page "
            f"had it complete (or {IN_FLIGHT:.0f} s after the request when no page did). An event no page "
            "received is excused when it was accepted while the link was in fact dead (between a kill and the link's return, or while muted) or when a "
            f"fault came within {IN_FLIGHT:.0f} s of the request; an event some page received is owed to every "
            "page connected throughout. RSS is VmRSS of the Orvalin process read from /proc at each minute; CPU "
            "is its user + system time per minute of wall time. Reconnects are counted from Orvalin's "
            "\"✅ Connected to server\" log lines.")
        L.append("")
        L.append(f"Logs: {self.work}/logs (Orvalin and the answer server).")
        text = "\n".join(L) + "\n"
        with open(a.report, "w") as f:
            f.write(text)
        # The whole report when something failed; else the verdict and where the rest is.
        print(text if failed else L[1] + f"Report: {a.report}")
        return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("minutes", type=float)
    ap.add_argument("--orvalin", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--static", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--speech", help="WAV file played into vsink in a loop")
    ap.add_argument("--pulse-server", help="PULSE_SERVER for Orvalin and the player")
    a = ap.parse_args()
    soak = Soak(a)
    loop = asyncio.new_event_loop()
    main_task = loop.create_task(soak.run())
    # An interrupted run still ends what it started (the children live in their own sessions).
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, main_task.cancel)
    try:
        code = loop.run_until_complete(main_task)
    except asyncio.CancelledError:
        print("soak: interrupted", file=sys.stderr)
        code = 2
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr)
        if getattr(soak, "work", None):
            print(f"soak: logs in {soak.work}/logs", file=sys.stderr)
        code = 2
    sys.exit(code)


if __name__ == "__main__":
    main()
