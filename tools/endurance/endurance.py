#!/usr/bin/python3
"""Endurance suite for the station: long runs of the real executable, driven
from outside the way a controller, a downstream peer and an operator see it.

Parts (sub-commands):
  shows   N whole shows in one station process with a 2 s clip, driven like a
          controller (face_swap, two "trans", start; the next start right
          after "finish"): exactly N "photo", N "finish" and 2N hand-overs in
          order; resident memory, open descriptors and threads stay flat.
  flood   N random and mutated datagrams at full speed: the station stays up,
          a show afterwards works, every log line starts with the real prefix
          and no forged line got in; how many datagrams were handled.
  faults  one fresh station per fault (peer away, log folder unwritable, disk
          full during rotation, broken show videos, missing still, bad
          photos, "start" during a show and right after "finish"): alive,
          exactly one "finish" per show, never stuck playing, the still back.
  all     the three in turn (the default).

How to run (from the worktree, after building into build/):
  tools/endurance/endurance.py --short            # all parts, short: about 1 min
  tools/endurance/endurance.py shows              # 200 shows: about 7 min
  tools/endurance/endurance.py flood              # 100 000 datagrams: about 10 s
  tools/endurance/endurance.py flood --rate 5000  # the same, paced: about 30 s
  tools/endurance/endurance.py faults             # with screenshots: about 80 s
  tools/endurance/endurance.py shows --count 1000 # longer still
  tools/endurance/endurance.py shows --station-env MALLOC_MMAP_THRESHOLD_=131072
                                   # memory with glibc's mmap threshold pinned
The test command runs `--short --allow-kernel-drops` as the ctest
`endurance_short` (short: 20 shows of a 1 s clip, 5 000 datagrams, every
fault case three at a time without screenshots). --keep keeps the temporary
trees (logs, station output) for a look afterwards.

Needs an X display: $VELMORA_XSESSION_DIR/display (the ctest fixture), else
$DISPLAY, else it starts its own session with scripts/xsession.sh. Needs
Debian's python3 with python3-zmq, ffmpeg and ImageMagick's `import`.
"Disk full" and, when run as root, "log folder unwritable" mount a small
tmpfs; without the privilege to mount they are skipped, saying why.

Every check prints PASS, FAIL or SKIP with its figures; the last line is
"N passed, M failed"; the exit status is 0 only when nothing failed.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import zmq

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LOG_PREFIX = re.compile(
    rb"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] \[Velmora_log\] "
    rb"\[(trace|debug|info|warning|error|critical)\] ")
STILL_RGB = (255, 0, 255)  # still_magenta.png


class Results:
    """Collects PASS/FAIL/SKIP lines; thread-safe for the parallel faults."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.failures = []
        self.lock = threading.Lock()

    def check(self, name, ok, detail=""):
        with self.lock:
            if ok:
                self.passed += 1
            else:
                self.failed += 1
                self.failures.append(name)
            print(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""),
                  flush=True)
        return ok

    def skip(self, name, reason):
        with self.lock:
            self.skipped += 1
            print(f"SKIP {name}: {reason}", flush=True)


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------
# Peers of the station: the notice listener and the ZeroMQ PULL peer


class Collector:
    """Keeps what a peer receives, on a thread of its own, with the time it
    came; `receive` returns one item, None on a time-out."""

    def __init__(self):
        self.items = []  # (monotonic time, item)
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                item = self.receive()
            except (OSError, zmq.ZMQError):
                return
            if item is None:
                continue
            with self.cond:
                self.items.append((time.monotonic(), item))
                self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return [item for _, item in self.items]

    def wait(self, predicate, timeout):
        """Waits until predicate(items so far) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate([item for _, item in self.items]):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    def last_time(self):
        with self.cond:
            return self.items[-1][0] if self.items else 0.0

    def stop(self):
        self.running = False
        self.thread.join()


class NoticeListener(Collector):
    """The controller's UDP listener at the reply port: the notices as text."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        super().__init__()

    def receive(self):
        try:
            return self.sock.recv(65536).decode("utf-8", "replace")
        except socket.timeout:
            return None

    def texts(self):
        return self.snapshot()

    def count(self, text):
        return self.texts().count(text)

    def close(self):
        self.stop()
        self.sock.close()


class PullPeer(Collector):
    """The downstream ZeroMQ peer: a PULL socket that keeps every message."""

    def __init__(self, context, port=None):
        self.sock = context.socket(zmq.PULL)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, 100)
        if port is None:
            self.sock.bind("tcp://127.0.0.1:*")
            self.port = int(self.sock.getsockopt_string(zmq.LAST_ENDPOINT).rsplit(":", 1)[1])
        else:
            self.sock.bind(f"tcp://127.0.0.1:{port}")
            self.port = port
        super().__init__()

    def receive(self):
        try:
            return self.sock.recv()
        except zmq.Again:
            return None

    def wait_count(self, count, timeout):
        return self.wait(lambda items: len(items) >= count, timeout)

    def close(self):
        self.stop()
        self.sock.close()


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# The station under test


class LogArchive(threading.Thread):
    """Keeps every log file the station ever writes: the rotation deletes the
    oldest, so each file is hard-linked here as soon as it appears and so
    lives on under its inode."""

    def __init__(self, logs_dir, keep_dir):
        super().__init__(daemon=True)
        self.logs_dir = logs_dir
        self.keep_dir = keep_dir
        self.seen = {}  # inode -> first-seen order
        self.running = True
        self.linkable = True
        os.makedirs(keep_dir, exist_ok=True)

    def poll(self):
        try:
            names = os.listdir(self.logs_dir)
        except OSError:
            return
        for name in names:
            path = os.path.join(self.logs_dir, name)
            try:
                inode = os.stat(path).st_ino
            except OSError:
                continue
            if inode in self.seen:
                continue
            try:
                os.link(path, os.path.join(self.keep_dir, str(inode)))
            except FileExistsError:
                pass
            except OSError:
                # Another file system (a tmpfs of a fault case): nothing to keep.
                self.linkable = False
                continue
            self.seen[inode] = len(self.seen)

    def run(self):
        while self.running:
            self.poll()
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.join()
        self.poll()

    def files(self):
        """Kept files, oldest first."""
        return [os.path.join(self.keep_dir, str(inode))
                for inode, _ in sorted(self.seen.items(), key=lambda item: item[1])]


class Station:
    """One station process in a temporary tree laid out as a station's:
    bin/velmora, bin/Velmora/ (settings, still, show video, kill.bat), work/
    (the working directory, log in work/logs/), output.txt."""

    def __init__(self, suite, name, settings=None, video="red_320x240_2s.mp4",
                 still="still_magenta.png", peer=True, environment=None):
        self.suite = suite
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"endurance-{name}-", dir=suite.tmp)
        self.bin = os.path.join(self.root, "bin")
        self.folder = os.path.join(self.bin, "Velmora")
        self.work = os.path.join(self.root, "work")
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.folder)
        os.makedirs(self.work)
        self.exe = os.path.join(self.bin, "velmora")
        shutil.copy2(suite.executable, self.exe)
        with open(os.path.join(self.folder, "kill.bat"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.folder, "kill.bat"), 0o755)
        if still:
            shutil.copy(suite.media(still), os.path.join(self.folder, "still.png"))
        if video:
            shutil.copy(suite.media(video), os.path.join(self.folder, "show.mp4"))
        self.listener = NoticeListener()
        self.peer = PullPeer(suite.zmq) if peer else None
        self.peer_port = self.peer.port if peer else free_port(socket.SOCK_STREAM)
        self.port = free_port(socket.SOCK_DGRAM)
        values = {"DefaultVideoName": "still.png", "PhotoVideoName": "show.mp4",
                  "port": self.port, "showtime": 1, "phototime": 1, "photoouttime": 1,
                  "amimation": 1, "left2right": 1, "roopPort": self.listener.port,
                  "paperIp": "127.0.0.1", "paperPort": self.peer_port}
        values.update(settings or {})
        with open(os.path.join(self.folder, "setting.ini"), "w") as f:
            f.write("[General]\n")
            for key, value in values.items():
                f.write(f"{key}={value}\n")
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.environment = environment or {}
        self.process = None
        self.archive = None
        self.output = None
        self.exit_code = None

    def start(self):
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        env["DISPLAY"] = self.suite.display
        env.update(self.environment)
        self.archive = LogArchive(self.logs, os.path.join(self.root, "kept-logs"))
        self.archive.start()
        self.output = open(os.path.join(self.root, "output.txt"), "wb")
        self.process = subprocess.Popen([self.exe], cwd=self.work, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        return self.wait_listening(30)

    def udp_entry(self):
        """The command socket's line of /proc/net/udp, split, or None."""
        try:
            with open("/proc/net/udp") as f:
                lines = f.readlines()[1:]
        except OSError:
            return None
        for line in lines:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == self.port:
                return fields
        return None

    def udp_queue(self):
        """(bytes waiting in the command socket, datagrams the kernel dropped)."""
        fields = self.udp_entry()
        return (int(fields[4].split(":")[1], 16), int(fields[12])) if fields else None

    def wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                return False
            fields = self.udp_entry()
            if fields is not None:
                try:
                    links = [os.readlink(f"/proc/{self.pid}/fd/{fd}")
                             for fd in os.listdir(f"/proc/{self.pid}/fd")]
                except OSError:
                    links = []
                if f"socket:[{fields[9]}]" in links:
                    return True
            time.sleep(0.05)
        return False

    def wait_window(self, timeout=20):
        """Waits until the window manager shows the station's "MainWindow"."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.suite.xtool(["wmctrl", "-lp"])
            for line in out.splitlines():
                fields = line.split(None, 4)
                if len(fields) == 5 and fields[2] == str(self.pid) and fields[4] == "MainWindow":
                    return True
            time.sleep(0.1)
        return False

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sender.sendto(data, ("127.0.0.1", self.port))

    def face_swap(self, path):
        self.send('{"cmd":"face_swap","file_name":%s}' % json_string(path))

    def figures(self):
        """(VmRSS in kB, open descriptors, threads) of the station now."""
        rss = 0
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return (rss, len(os.listdir(f"/proc/{self.pid}/fd")),
                len(os.listdir(f"/proc/{self.pid}/task")))

    def center_pixel(self):
        """The colour in the middle of the screen, or None."""
        out = self.suite.xtool(["import", "-window", "root", "-crop", "1x1+960+540",
                                "-depth", "8", "txt:-"])
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1] if out else "")
        return tuple(int(v) for v in m.groups()) if m else None

    def stop(self, timeout=40):
        """Ends the station with SIGTERM (a clean exit flushes the log); kills
        it if it does not end. Returns the exit code (None if killed)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self.exit_code = None
                self.finish()
                return None
        self.exit_code = self.process.returncode
        self.finish()
        return self.exit_code

    def finish(self):
        if self.archive:
            self.archive.stop()
        if self.output:
            self.output.close()
        self.listener.close()
        if self.peer:
            self.peer.close()
        self.sender.close()

    def log_files(self):
        """Every log file written, oldest first: the kept ones, or the log
        folder's own when they could not be kept."""
        if self.archive and self.archive.seen and self.archive.linkable:
            return self.archive.files()
        names = ["Velmora_log.3.txt", "Velmora_log.2.txt", "Velmora_log.1.txt", "Velmora_log.txt"]
        return [p for p in (os.path.join(self.logs, n) for n in names) if os.path.exists(p)]

    def log_lines(self):
        lines = []
        for path in self.log_files():
            with open(path, "rb") as f:
                data = f.read()
            lines.extend(data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"))
        return lines

    def output_text(self):
        with open(os.path.join(self.root, "output.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")


def json_string(text):
    import json
    return json.dumps(text)


def check_log_lines(lines, started, ended):
    """Lines that do not start with the real prefix, or whose time lies
    outside the run (a forged line carries a prefix of its own)."""
    bad = []
    low = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(started - 60)).encode()
    high = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(ended + 60)).encode()
    for line in lines:
        m = LOG_PREFIX.match(line)
        if not m or not (low <= m.group(1) <= high) or b"] forged" in line[:m.end() + 8]:
            bad.append(line)
    return bad


# ---------------------------------------------------------------------------
# The suite


class Suite:
    def __init__(self, args):
        self.args = args
        self.results = Results()
        self.build = os.path.abspath(args.build)
        self.executable = os.path.join(self.build, "bin", "velmora")
        self.media_dir = os.path.join(self.build, "media")
        self.tmp = tempfile.mkdtemp(prefix="velmora-endurance-")
        self.zmq = zmq.Context()
        self.own_xsession = None
        self.display = self.find_display()
        self.station_environment = dict(item.split("=", 1) for item in args.station_env)
        self.sanitized = args.sanitized
        self.made = os.path.join(self.tmp, "media")
        os.makedirs(self.made)

    def find_display(self):
        xdir = os.environ.get("VELMORA_XSESSION_DIR")
        if xdir and os.path.exists(os.path.join(xdir, "display")):
            with open(os.path.join(xdir, "display")) as f:
                return f.read().strip()
        if os.environ.get("DISPLAY"):
            return os.environ["DISPLAY"]
        self.own_xsession = os.path.join(self.tmp, "xsession")
        subprocess.run([os.path.join(REPO, "scripts", "xsession.sh"), "start",
                        self.own_xsession], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.own_xsession, "display")) as f:
            return f.read().strip()

    def close(self):
        if self.own_xsession:
            subprocess.run([os.path.join(REPO, "scripts", "xsession.sh"), "stop",
                            self.own_xsession])
        self.zmq.term()
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            say(f"kept {self.tmp}")

    def media(self, name):
        for folder in (self.made, self.media_dir):
            if os.path.exists(os.path.join(folder, name)):
                return os.path.join(folder, name)
        raise FileNotFoundError(name)

    def ffmpeg(self, name, *arguments):
        path = os.path.join(self.made, name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *arguments, path], check=True)
        return path

    def xtool(self, command):
        env = dict(os.environ, DISPLAY=self.display)
        try:
            return subprocess.run(command, env=env, capture_output=True, text=True,
                                  timeout=20).stdout
        except (subprocess.TimeoutExpired, OSError):
            return ""


# ---------------------------------------------------------------------------
# shows


def part_shows(suite, count, clip, clip_seconds, threshold):
    r = suite.results
    say(f"== shows: {count} shows of a {clip_seconds} s clip in one station")
    station = Station(suite, "shows", video=clip,
                      settings={"showtime": threshold, "phototime": threshold,
                                "photoouttime": threshold},
                      environment=suite.station_environment)
    photo = suite.media("photo_yellow_300x400.png")
    if not start_station("shows", station):
        return
    ref = 10 if count < 60 else 20
    figures = {}  # show -> (seconds, VmRSS kB, descriptors, threads) at its finish
    stuck = None
    started = time.monotonic()
    for show in range(1, count + 1):
        station.face_swap(photo)
        station.send('{"cmd":"trans","show":%d,"seq":1}' % show)
        station.send('{"cmd":"trans","show":%d,"seq":2,"text":"Zo\u00eb"}' % show)
        station.send('{"cmd":"start"}')
        ok = station.listener.wait(lambda t: t.count("finish") >= show, 20)
        ok = ok and station.peer.wait_count(2 * show, 10)
        if not ok or not station.alive():
            stuck = show
            break
        figures[show] = (time.monotonic() - started, *station.figures())
    # Late notices of the last show would come now.
    time.sleep(1.5)
    alive = station.alive()
    notices = station.listener.texts()
    messages = station.peer.snapshot()
    code = station.stop()
    r.check("shows: every show ended", stuck is None,
            f"show {stuck} got no finish or hand-overs within 20 s" if stuck else f"{count} shows")
    r.check("shows: alive after the last show", alive)
    r.check("shows: notices", notices == ["photo", "finish"] * count,
            f"{notices.count('photo')} photo, {notices.count('finish')} finish, "
            f"in order: {notices == ['photo', 'finish'] * (len(notices) // 2)}")
    want = []
    for show in range(1, count + 1):
        want.append(b'{"cmd":"trans","show":%d,"seq":1}' % show)
        want.append(('{"cmd":"trans","show":%d,"seq":2,"text":"Zo\u00eb"}' % show).encode())
    r.check("shows: hand-overs", messages == want,
            f"{len(messages)} of {len(want)}, in order and byte for byte: {messages == want}")
    r.check("shows: clean exit on SIGTERM", code == 0, f"exit code {code}")

    say(f"{'show':>6} {'s':>7} {'VmRSS kB':>10} {'fds':>5} {'threads':>8}")
    for show, (elapsed, rss, fds, threads) in sorted(figures.items()):
        if show in (1, ref, count) or show % (1 if count <= 50 else 10) == 0:
            say(f"{show:>6} {elapsed:>7.1f} {rss:>10} {fds:>5} {threads:>8}")
    if stuck is None and count >= ref + 5:
        # At a finish libvlc is still ending the show's threads and the next
        # show's are starting: the floor of the five shows up to a point is
        # what that point holds for good.
        def floor(show, column):
            return min(figures[s][column] for s in range(show - 4, show + 1))
        # 5 MB, the station's bound, over 180 shows in the long run and over
        # the short run's 10 (which pins the allocator's mmap threshold, so
        # only a leak shows): 2 MB there was within libvlc's own noise.
        bound = 5 * 1024
        for column, label, allowed in ((1, "memory (VmRSS floor, kB)", bound),
                                       (2, "open descriptors (floor)", 0),
                                       (3, "threads (floor)", 0)):
            before, after = floor(ref, column), floor(count, column)
            if column == 1 and suite.sanitized:
                # A sanitizer's allocator holds freed memory in quarantine:
                # growth there says nothing about the station.
                r.skip(f"shows: {label} show {ref} -> {count}",
                       f"sanitizer build ({before} -> {after})")
                continue
            r.check(f"shows: {label} show {ref} -> {count}", after - before <= allowed,
                    f"{before} -> {after} ({after - before:+}, allowed {allowed:+}); "
                    f"at the finishes themselves {figures[ref][column]} -> "
                    f"{figures[count][column]}")
    log_bad = check_log_lines(station.log_lines(), time.time() - 3600 * 3, time.time())
    r.check("shows: log lines all prefixed", not log_bad,
            f"{len(log_bad)} bad, first: {log_bad[:1]!r}")


# ---------------------------------------------------------------------------
# flood

VALID = [
    b'{"cmd":"start"}',
    b'{"cmd":"face_swap","file_name":"/tmp/none/photo.png"}',
    b'{"cmd":"header","file_name":"header.png"}',
    b'{"cmd":"trans","id":7,"text":"hello"}',
    b'{"cmd":"unknown"}',
]
FORGED = "\n[2026-01-01 00:00:00.000] [Velmora_log] [critical] forged"
ESCAPES = ["\x1b[2J", "\x1b]0;owned\x07", "\r", "\n", "\r\n", "\x1b[31m", "\x00", "\x7f",
           "\u2028", "\u0085", "\x08\x08\x08"]


def flood_datagrams(rng, count, marker):
    """Yields `count` datagrams: every valid command, mutations of each,
    truncations, 60 KB and empty ones, invalid UTF-8, deep nesting, line
    breaks, terminal escapes and forged log lines. Bare "start" commands are
    left out (a mutated one may still start a show)."""
    forged_json = json_string(FORGED).encode()

    def mutate(data):
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(4)
            pos = rng.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(pos, len(data) - 1)] = rng.randrange(256)
            elif op == 1:
                data[pos:pos] = bytes([rng.randrange(256)])
            elif op == 2 and data:
                del data[pos:pos + rng.randint(1, 3)]
            else:
                data[pos:pos] = rng.choice(ESCAPES).encode()
        return bytes(data)

    kinds = [
        lambda: rng.choice(VALID[1:]),
        lambda: mutate(rng.choice(VALID)),
        lambda: rng.choice(VALID)[:rng.randrange(16)],
        lambda: b"",
        lambda: bytes(rng.randrange(256) for _ in range(rng.randint(1, 64))),
        lambda: b'{"cmd":"face_swap","file_name":"' + bytes([0xff, 0xfe, 0xc3, 0x28]) + b'"}',
        lambda: b'{"cmd":"trans","bad":"\xed\xa0\x80\xc0\xaf"}',
        lambda: b'{"cmd":"face_swap","file_name":' + forged_json + b"}",
        lambda: b'{"cmd":' + forged_json + b"}",
        lambda: b'{"cmd":"header","file_name":"' + FORGED.encode() + b'"}',
        lambda: FORGED.encode(),
        lambda: b'{"cmd":"trans","t":' + json_string("".join(ESCAPES) + FORGED).encode() + b"}",
        lambda: b'{"cmd":"face_swap","file_name":"' + rng.choice(ESCAPES).encode() * 8 + b'"}',
    ]
    for i in range(count):
        if i % 1000 == 250:
            # Past the parser's nesting limit, both ways.
            yield b"[" * 2000 + b"]" * 2000
        elif i % 1000 == 100:
            # Deep but within the limit: forwarded whole.
            yield b'{"cmd":"trans","deep":' + b"[" * 500 + b"]" * 500 + b"}"
        elif i % 1000 == 750:
            yield b'{"a":' * 1500 + b"1" + b"}" * 1500
        elif i % 1000 == 500:
            # Near the datagram limit: one JSON, one raw.
            if rng.random() < 0.5:
                yield b'{"cmd":"trans","blob":"' + b"x" * 60000 + b'","m":"' + marker + b'"}'
            else:
                yield bytes(rng.randrange(256) for _ in range(60000))
        else:
            yield rng.choice(kinds)()


def part_flood(suite, count):
    r = suite.results
    rate = suite.args.rate
    say(f"== flood: {count} random and mutated datagrams "
        + (f"at {rate} per second" if rate else "at full speed"))
    station = Station(suite, "flood")
    if not start_station("flood", station):
        return
    wall_start = time.time()
    rng = random.Random(20261215)
    marker = b"flood-marker"
    datagrams = list(flood_datagrams(rng, count, marker))
    before = station.udp_queue()
    sent = 0
    sent_bytes = 0
    rate = suite.args.rate
    t0 = time.monotonic()
    for index, data in enumerate(datagrams):
        if rate and index % max(1, rate // 100) == 0:
            # Paced: each batch at its time on the schedule.
            delay = t0 + index / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        try:
            station.sender.sendto(data, ("127.0.0.1", station.port))
            sent += 1
            sent_bytes += len(data)
        except OSError as error:
            say(f"flood: send failed: {error}")
    send_seconds = time.monotonic() - t0
    # Drained when the socket's queue stays empty.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        queue = station.udp_queue()
        if queue is None or queue[0] == 0:
            time.sleep(0.5)
            queue = station.udp_queue()
            if queue is None or queue[0] == 0:
                break
        time.sleep(0.1)
    drain_seconds = time.monotonic() - t0
    after = station.udp_queue()
    kernel_drops = after[1] - before[1] if after and before else None
    alive = r.check("flood: alive after the flood", station.alive())

    # A show afterwards, once any show a mutated "start" began is over.
    if alive:
        deadline = time.monotonic() + 30
        while (time.monotonic() < deadline
               and time.monotonic() - station.listener.last_time() < 3):
            time.sleep(0.2)
        photos = station.listener.count("photo")
        finishes = station.listener.count("finish")
        peer_before = len(station.peer.snapshot())
        station.face_swap(suite.media("photo_yellow_300x400.png"))
        station.send('{"cmd":"trans","after":"flood"}')
        station.send('{"cmd":"start"}')
        ok = station.listener.wait(lambda t: t.count("finish") > finishes, 20)
        station.peer.wait_count(peer_before + 1, 5)
        time.sleep(1)
        notices = station.listener.texts()
        r.check("flood: a show afterwards", ok and notices.count("photo") == photos + 1
                and notices.count("finish") == finishes + 1,
                f"photo +{notices.count('photo') - photos}, "
                f"finish +{notices.count('finish') - finishes}")
        r.check("flood: its hand-over", b'{"cmd":"trans","after":"flood"}'
                in station.peer.snapshot()[peer_before:])
    code = station.stop()
    r.check("flood: clean exit on SIGTERM", code == 0, f"exit code {code}")
    lines = station.log_lines()
    bad = check_log_lines(lines, wall_start, time.time())
    r.check("flood: every log line starts with the real prefix", not bad and lines,
            f"{len(lines)} lines in {len(station.log_files())} files, {len(bad)} bad"
            + (f", first: {bad[0][:160]!r}" if bad else ""))
    received = sum(1 for line in lines
                   if LOG_PREFIX.match(line) and line[LOG_PREFIX.match(line).end():]
                   .startswith(b"Received: "))
    # The one show afterwards sent three datagrams.
    handled = received - 3
    say(f"flood: sent {sent} datagrams ({sent_bytes / 1e6:.1f} MB) in {send_seconds:.2f} s "
        f"({sent / max(send_seconds, 1e-6):.0f}/s); drained after {drain_seconds:.1f} s")
    say(f"flood: handled {handled} of {sent} ({100.0 * handled / max(sent, 1):.1f} %); "
        f"kernel drops on the command socket: {kernel_drops}")
    # Every datagram must be handled (a burst is taken whole); the shortfall
    # must at least be the kernel's, not the station's.
    if suite.args.allow_kernel_drops and kernel_drops and handled + kernel_drops == sent:
        say(f"NOTE flood: not every datagram handled ({handled} of {sent}): the kernel "
            f"dropped {kernel_drops}; allowed by --allow-kernel-drops")
    else:
        r.check("flood: every datagram handled", handled == sent,
                f"{handled} of {sent}, kernel drops {kernel_drops}")
    if kernel_drops is not None:
        r.check("flood: nothing lost inside the station", handled + kernel_drops == sent,
                f"handled {handled} + dropped by the kernel {kernel_drops} = "
                f"{handled + kernel_drops} of {sent}")


# ---------------------------------------------------------------------------
# faults


def try_mount_tmpfs(path, options):
    os.makedirs(path, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                            capture_output=True, text=True)
    return result.returncode == 0, result.stderr.strip()


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def run_show_case(suite, name, clip_seconds, station, shows=1, photo=None, expect_photo=True,
                  during=None, after_finish_start=False, still_check=True, peer_later=False):
    """Drives `shows` shows on a started station and checks: alive, exactly
    one "finish" per start that began a show, "finish" within the clip's
    length and a margin, the still back on screen and in the log."""
    r = suite.results
    margin = 10
    photo = photo or suite.media("photo_yellow_300x400.png")
    station.face_swap(photo)
    trans = []
    for i in range(2):
        trans.append(b'{"cmd":"trans","case":"%s","seq":%d}' % (name.encode(), i))
        station.send(trans[-1])
    t0 = time.monotonic()
    station.send('{"cmd":"start"}')
    if during:
        during(station)
    ok = station.listener.wait(lambda t: t.count("finish") >= 1, clip_seconds + margin)
    took = time.monotonic() - t0
    if after_finish_start:
        station.send('{"cmd":"start"}')
        ok = ok and station.listener.wait(lambda t: t.count("finish") >= 2,
                                          clip_seconds + margin)
    r.check(f"faults/{name}: finish in time", ok,
            f"first finish after {took:.1f} s (clip {clip_seconds} s)" if ok else
            f"no finish within {clip_seconds + margin} s; notices {station.listener.texts()}")
    # Late or doubled notices would come now.
    time.sleep(1.5)
    notices = station.listener.texts()
    expected_shows = 2 if after_finish_start else 1
    r.check(f"faults/{name}: one finish per show", notices.count("finish") == expected_shows,
            f"notices {notices}")
    if expect_photo is not None:
        want = expected_shows if expect_photo else 0
        r.check(f"faults/{name}: photo notices", notices.count("photo") == want,
                f"{notices.count('photo')}, expected {want}")
    r.check(f"faults/{name}: alive", station.alive())
    if still_check and station.alive() and suite.args.screens:
        pixel = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pixel = station.center_pixel()
            if pixel and all(abs(a - b) <= 48 for a, b in zip(pixel, STILL_RGB)):
                break
        r.check(f"faults/{name}: the still on screen",
                pixel is not None and all(abs(a - b) <= 48 for a, b in zip(pixel, STILL_RGB)),
                f"centre pixel {pixel}")
    # A station that ended a show takes the next.
    if station.alive():
        before = notices.count("finish")
        station.send('{"cmd":"start"}')
        ok = station.listener.wait(lambda t: t.count("finish") > before, clip_seconds + margin)
        r.check(f"faults/{name}: ready for the next start", ok)
    if peer_later:
        peer = PullPeer(suite.zmq, station.peer_port)
        ok = peer.wait_count(2, 10)
        got = peer.snapshot()
        peer.close()
        r.check(f"faults/{name}: held hand-overs reach a late peer", ok and got[:2] == trans,
                f"{got[:4]}")
    elif station.peer and expect_photo is not None:
        # A show that never plays holds them for a later show.
        want = trans if expect_photo else []
        got = station.peer.snapshot()
        r.check(f"faults/{name}: hand-overs {'sent' if want else 'held'}", got[:2] == want,
                f"{got[:4]}")


def finish_case(suite, name, station, started, plays=None, expect_log=True, ignored_starts=0):
    """Stops the station and checks its log: the real prefix on every line,
    and the PlayDefualtVideo lines saying what played."""
    r = suite.results
    code = station.stop()
    r.check(f"faults/{name}: clean exit", code == 0, f"exit code {code}")
    lines = station.log_lines()
    if not expect_log:
        return lines
    bad = check_log_lines(lines, started, time.time())
    r.check(f"faults/{name}: log lines prefixed", not bad and lines,
            f"{len(lines)} lines, {len(bad)} bad" + (f", first {bad[0][:120]!r}" if bad else ""))
    text = b"\n".join(lines)
    # A start refused as "playing" after a show's finish would mean the show
    # never ended inside: the still not back.
    ignored = text.count(b"MainWindow::PlayDefualtVideo play movie  true")
    r.check(f"faults/{name}: no start refused as playing", ignored == ignored_starts,
            f"{ignored} refused, expected {ignored_starts}")
    if plays is not None:
        got = (text.count(b"play movie success: true"), text.count(b"play movie success: false"))
        r.check(f"faults/{name}: PlayDefualtVideo says", got == plays,
                f"success true/false: {got}, expected {plays}")
    return lines


def start_station(name, station):
    """Starts the station and waits for its window; False (and the station
    stopped) when it does not come up."""
    if not station.suite.results.check(f"{name}: station up", station.start()):
        station.stop()
        return False
    station.wait_window()
    return True


def fault_case(name, clip, video="red_320x240_2s.mp4", plays=(2, 0), expect_photo=True,
               still="still_magenta.png", photo=None, peer=True, ignored_starts=0, **kw):
    """A fault case on a fresh station: one show (plus what `kw` adds), then
    the station's log."""
    def case(suite):
        station = Station(suite, name, video=video, still=still, peer=peer)
        started = time.time()
        if not start_station(f"faults/{name}", station):
            return
        run_show_case(suite, name, clip, station, expect_photo=expect_photo,
                      photo=photo(suite) if photo else None, **kw)
        finish_case(suite, name, station, started, plays, ignored_starts=ignored_starts)
    return case


def fault_log_unwritable(suite):
    r = suite.results
    name = "log folder unwritable"
    station = Station(suite, name)
    started = time.time()
    mounted = False
    if os.geteuid() == 0:
        # Root writes through any permission bits: a read-only mount holds.
        mounted, error = try_mount_tmpfs(station.logs, "ro,size=1m")
        if not mounted:
            r.skip(f"faults/{name}", "running as root, where permissions do not stop a write, "
                   f"and a read-only tmpfs cannot be mounted ({error})")
            station.finish()
            return
    else:
        os.makedirs(station.logs)
        os.chmod(station.logs, 0o555)
    try:
        if not start_station(f"faults/{name}", station):
            return
        run_show_case(suite, name, 2, station)
        finish_case(suite, name, station, started, None, expect_log=False)
        out = station.output_text()
        r.check(f"faults/{name}: says so on standard error",
                "cannot be created" in out and "PlayDefualtVideo" in out,
                "log file refusal and the diagnostics on stderr")
        r.check(f"faults/{name}: the folder stays empty", not os.listdir(station.logs))
    finally:
        if mounted:
            unmount(station.logs)
        else:
            os.chmod(station.logs, 0o755)


def fault_disk_full(suite):
    r = suite.results
    name = "disk full during rotation"
    station = Station(suite, name)
    started = time.time()
    # Room for the first file (5 MiB) and a little: the rotation and the file
    # after it meet a full disk.
    mounted, error = try_mount_tmpfs(station.logs, "size=6m")
    if not mounted:
        r.skip(f"faults/{name}", f"a small tmpfs cannot be mounted here ({error})")
        station.finish()
        return
    try:
        if not start_station(f"faults/{name}", station):
            return
        # About 10 MB of log lines, paced so that the kernel keeps them all.
        junk = b"disk-full " + b"abcdefghij" * 800
        for i in range(1300):
            station.send(junk)
            if i % 10 == 9:
                deadline = time.monotonic() + 5
                while ((station.udp_queue() or (0, 0))[0] > 0
                       and time.monotonic() < deadline):
                    time.sleep(0.005)
        usage = shutil.disk_usage(station.logs)
        files = sorted(os.listdir(station.logs))
        r.check(f"faults/{name}: the disk filled and rotated",
                usage.free < 1024 * 1024 and len(files) >= 2,
                f"free {usage.free} bytes, files {files}")
        run_show_case(suite, name, 2, station)
        # Room again: the log goes on.
        for old in os.listdir(station.logs):
            if old != "Velmora_log.txt":
                os.remove(os.path.join(station.logs, old))
        station.send('{"cmd":"header","file_name":"room-again"}')
        time.sleep(0.5)
        finish_case(suite, name, station, started, None, expect_log=False)
        lines = station.log_lines()
        r.check(f"faults/{name}: logging goes on once there is room",
                any(b"room-again" in line for line in lines), f"{len(lines)} lines")
        bad = check_log_lines(lines, started, time.time())
        r.check(f"faults/{name}: log lines prefixed", not bad,
                f"{len(lines)} lines, {len(bad)} bad" + (f", first {bad[0][:120]!r}" if bad else ""))
    finally:
        unmount(station.logs)


def extra_starts(station):
    """Once the show plays, three more starts: each logged and ignored."""
    station.listener.wait(lambda t: "photo" in t, 5)
    for _ in range(3):
        station.send('{"cmd":"start"}')
        time.sleep(0.1)


def make_media(suite):
    """Fixtures the build does not make."""
    red = suite.media("red_320x240_2s.mp4")
    with open(red, "rb") as f:
        data = f.read()
    # ffmpeg writes the index last: cut, the file has none.
    with open(os.path.join(suite.made, "truncated_index_last.mp4"), "wb") as f:
        f.write(data[:len(data) // 2])
    faststart = suite.ffmpeg("faststart_2s.mp4", "-i", red, "-c", "copy",
                             "-movflags", "+faststart")
    with open(faststart, "rb") as f:
        data = f.read()
    with open(os.path.join(suite.made, "truncated_index_first.mp4"), "wb") as f:
        f.write(data[:len(data) // 2])
    open(os.path.join(suite.made, "empty.mp4"), "wb").close()
    suite.ffmpeg("photo_6000x6000.png", "-f", "lavfi", "-i", "color=c=0xFFFF00:s=6000x6000",
                 "-frames:v", "1")


FAULTS = [
    ("peer absent", fault_case("peer absent", 2, peer=False, peer_later=True)),
    ("log folder unwritable", fault_log_unwritable),
    ("disk full during rotation", fault_disk_full),
    ("show video missing", fault_case("show video missing", 0, video=None, plays=(0, 2),
                                        expect_photo=False)),
    ("show video truncated, index last", fault_case(
        "show video truncated, index last", 0, video="truncated_index_last.mp4",
        expect_photo=False, plays=None)),
    ("show video truncated, index first", fault_case(
        "show video truncated, index first", 2, video="truncated_index_first.mp4",
        expect_photo=None, plays=None)),
    ("show video not a video", fault_case("show video not a video", 0, video="notvideo.mp4",
                                            expect_photo=False, plays=None)),
    ("show video empty", fault_case("show video empty", 0, video="empty.mp4",
                                      expect_photo=False, plays=None)),
    ("show video audio track first", fault_case("show video audio track first", 2,
                                                  video="audiofirst_256x144_2s.mp4")),
    ("still picture missing", fault_case("still picture missing", 2, still=None,
                                           still_check=False)),
    ("face_swap photo missing", fault_case(
        "face_swap photo missing", 2, photo=lambda s: os.path.join(s.tmp, "no", "photo.png"))),
    ("face_swap photo 6000x6000", fault_case(
        "face_swap photo 6000x6000", 2, photo=lambda s: s.media("photo_6000x6000.png"))),
    ("start during a show", fault_case("start during a show", 2, during=extra_starts,
                                       ignored_starts=3)),
    ("start right after finish", fault_case("start right after finish", 2, plays=(3, 0),
                                              after_finish_start=True)),
]


def part_faults(suite, jobs):
    say("== faults: each case on a fresh station")
    make_media(suite)
    pending = [(n, c) for n, c in FAULTS if not suite.args.case or suite.args.case in n]
    running = []
    while pending or running:
        running = [t for t in running if t.is_alive()]
        while pending and len(running) < jobs:
            name, case = pending.pop(0)
            thread = threading.Thread(target=guarded, args=(suite, name, case), daemon=True)
            thread.start()
            running.append(thread)
        time.sleep(0.1)


def guarded(suite, name, case):
    try:
        case(suite)
    except Exception as error:  # a broken case fails, the others go on
        suite.results.check(f"faults/{name}: ran", False, repr(error))


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("part", nargs="?", default="all", choices=["all", "shows", "flood",
                                                                   "faults"])
    parser.add_argument("--short", action="store_true",
                        help="the short form of each part (the test command's)")
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="the build folder (bin/velmora, media/)")
    parser.add_argument("--count", type=int,
                        help="shows (default 200, short 20) or datagrams (100000, short 5000)")
    parser.add_argument("--jobs", type=int, help="fault cases run at once (default 1; the "
                        "screen check needs 1, as every station covers the screen)")
    parser.add_argument("--allow-kernel-drops", action="store_true",
                        help="flood: datagrams the kernel dropped before the station could "
                        "read them are noted, not failed (for a station that still reads "
                        "bursts on its GUI thread)")
    parser.add_argument("--station-env", action="append", default=[], metavar="KEY=VALUE",
                        help="shows: an environment variable for the station (repeatable)")
    parser.add_argument("--rate", type=int, default=0,
                        help="flood: datagrams per second (default 0: full speed)")
    parser.add_argument("--case", help="faults: only the cases whose name holds this text")
    parser.add_argument("--keep", action="store_true", help="keep the temporary trees")
    parser.add_argument("--sanitized", action="store_true",
                        help="the station is a sanitizer build: memory is shown, not bounded")
    args = parser.parse_args()
    # The short form runs three fault cases at once: its stations share one
    # screen, so the still is told by the notices and the log, not a screenshot.
    args.jobs = args.jobs or (3 if args.short else 1)
    args.screens = args.jobs == 1

    suite = Suite(args)
    try:
        say(f"display {suite.display}, build {suite.build}, temporary trees in {suite.tmp}")
        t0 = time.monotonic()
        if args.part in ("all", "shows"):
            count = args.count if args.count and args.part == "shows" else (
                20 if args.short else 200)
            if args.short:
                # glibc raises its mmap threshold once a large block is freed:
                # the overlay's full-width picture then lands in an arena that
                # keeps it, a one-time step of about 20 MB at a random show.
                # Over a few shows that step would hide a leak or fake one.
                if not args.station_env:
                    suite.station_environment = {"MALLOC_MMAP_THRESHOLD_": "131072"}
                    say("shows: the station runs with MALLOC_MMAP_THRESHOLD_=131072")
                # A 1 s clip: the thresholds at 0 fire on its first time report.
                part_shows(suite, count, "cyan_160x120_1s.mp4", 1, 0)
            else:
                part_shows(suite, count, "red_320x240_2s.mp4", 2, 1)
        if args.part in ("all", "flood"):
            part_flood(suite, args.count if args.count and args.part == "flood"
                       else (5000 if args.short else 100000))
        if args.part in ("all", "faults"):
            part_faults(suite, args.jobs)
        say(f"took {time.monotonic() - t0:.0f} s")
    finally:
        suite.close()
    r = suite.results
    if r.skipped:
        say(f"{r.skipped} skipped (see SKIP lines)")
    if r.failures:
        say("failed: " + "; ".join(r.failures))
    say(f"{r.passed} passed, {r.failed} failed")
    return 0 if r.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
