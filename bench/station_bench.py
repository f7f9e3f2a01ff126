#!/usr/bin/env python3
"""Benchmarks of the real station on an X session, each figure beside its
floor measured in the same run. Run through bench/run-benchmarks.sh, which
builds what is needed and starts the X session; see its header.

Each round launches the station twice (a 1920x1080 still, then a 4000x3000
one) and decodes the show clip with ffmpeg for the floors; the table gives
the median over the rounds (and the worst where the goal is a worst case).
"""

import argparse
import ctypes
import datetime
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

CLIP_SECONDS = 10
CLIP_FPS = 30
# The show clip opens with this colour for half a second, so that the screen
# tells when its first picture arrives; the still pictures never show it.
FIRST_COLOUR = "FF0000"

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WAIT_ALL = 0x40000000  # __WALL: wait for a thread that is not a child


def log(message):
    print(f"[{datetime.datetime.now():%H:%M:%S}] {message}", file=sys.stderr, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdin=subprocess.DEVNULL, **kwargs)


# --- media -----------------------------------------------------------------

def make_media(cache):
    """The clip and stills, made once into the cache folder."""
    os.makedirs(cache, exist_ok=True)
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    items = {
        "show_1080p30_10s.mp4": [
            "-f", "lavfi", "-i", f"color=c=0x{FIRST_COLOUR}:s=1920x1080:r={CLIP_FPS}:d=0.5",
            "-f", "lavfi", "-i", f"testsrc2=s=1920x1080:r={CLIP_FPS}:d={CLIP_SECONDS - 0.5}",
            "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0,format=yuv420p",
            # Encoded as a show video would be, not as a fast test fixture.
            "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-r", str(CLIP_FPS)],
        # ffmpeg's own start, to take out of its time for one picture.
        "tiny_16x16.mp4": [
            "-f", "lavfi", "-i", "color=c=black:s=16x16:r=30:d=0.1", "-c:v", "libx264",
            "-pix_fmt", "yuv420p"],
        "still_1920x1080.png": [
            "-f", "lavfi", "-i", "smptehdbars=s=1920x1080", "-frames:v", "1"],
        "still_4000x3000.jpg": [
            "-f", "lavfi", "-i", "testsrc2=s=4000x3000", "-frames:v", "1", "-q:v", "2"],
    }
    for name, args in items.items():
        path = os.path.join(cache, name)
        if not os.path.exists(path):
            log(f"making {path}")
            base, extension = os.path.splitext(path)
            # ffmpeg picks the format from the extension; an interrupted run
            # leaves only the part file behind.
            part = base + ".part" + extension
            run(ff + args + [part])
            os.replace(part, path)
    return {name.split(".")[0]: os.path.join(cache, name) for name in items}


def frames_in_file(clip):
    out = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
               "-show_entries", "stream=nb_read_frames,r_frame_rate", "-of",
               "default=noprint_wrappers=1", clip], capture_output=True, text=True).stdout
    fields = dict(line.split("=", 1) for line in out.split())
    num, den = fields["r_frame_rate"].split("/")
    return int(fields["nb_read_frames"]), float(num) / float(den)


# --- floors ----------------------------------------------------------------

def ffmpeg_decode_cpu(clip):
    """CPU seconds (user + system, all threads) of ffmpeg decoding the whole
    clip to BGRA."""
    process = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt", "bgra",
         "-y", "/dev/null"], stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("ffmpeg failed to decode " + clip)
    return usage.ru_utime + usage.ru_stime


def ffmpeg_first_picture_ms(clip):
    """Wall time of an ffmpeg process opening the clip, probing it and
    decoding its first picture to BGRA."""
    start = time.monotonic()
    run(["ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "bgra", "-y", "/dev/null"])
    return (time.monotonic() - start) * 1000


def handover_ratio(build):
    program = os.path.join(build, "bench", "bench_frame_handover")
    if not os.access(program, os.X_OK):
        return None
    out = run([program], capture_output=True, text=True).stdout
    match = re.search(r"hand-over of one 1080p picture: ([\d.]+) us, floor \(8 MB memcpy\): "
                      r"([\d.]+) us, ratio ([\d.]+)x", out)
    if not match:
        raise RuntimeError("no ratio line from bench_frame_handover:\n" + out)
    return tuple(float(group) for group in match.groups())


# --- processes ---------------------------------------------------------------

def cpu_seconds(pid):
    """utime + stime of a whole process, its ended threads included."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_mb(pid):
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_KB / 1024


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def x_tool(display, *args, check=False):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(args, env=env, capture_output=True, text=True, check=check,
                          stdin=subprocess.DEVNULL).stdout


class GuiThreadStop:
    """Stops one thread, the station's GUI thread (its main thread), and only
    that one: SIGSTOP would stop libvlc's threads too. A ptrace group-stop of
    a single seized thread leaves the other threads running."""

    def __init__(self, tid):
        self.tid = tid
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.restype = ctypes.c_long
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                                     ctypes.c_void_p]

    def _ptrace(self, request):
        if self.libc.ptrace(request, self.tid, None, None) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"ptrace({request:#x}, {self.tid}): {os.strerror(error)}")

    def __enter__(self):
        self._ptrace(PTRACE_SEIZE)
        self._ptrace(PTRACE_INTERRUPT)
        os.waitpid(self.tid, WAIT_ALL)
        return self

    def __exit__(self, *exc):
        self._ptrace(PTRACE_DETACH)


def log_time(line):
    """Seconds of the day of a log line's "[yyyy-MM-dd hh:mm:ss.zzz]" stamp."""
    match = re.match(r"\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+)\]", line)
    if not match:
        return None
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


# --- the station -------------------------------------------------------------

class Station:
    """The real executable in a temporary tree bin/velmora + bin/Velmora/,
    running in work/ on the given display."""

    def __init__(self, args, still, clip, session):
        self.args = args
        self.display = session["display"]
        self.root = tempfile.mkdtemp(prefix="velmora-bench-")
        self.bin = os.path.join(self.root, "bin")
        self.folder = os.path.join(self.bin, "Velmora")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.folder)
        os.makedirs(self.work)
        shutil.copy2(os.path.join(args.build, "bin", "velmora"), self.bin)
        shutil.copy(still, os.path.join(self.folder, os.path.basename(still)))
        shutil.copy(clip, os.path.join(self.folder, "show.mp4"))
        self.clip = clip
        with open(os.path.join(self.folder, "kill.bat"), "w") as script:
            script.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.folder, "kill.bat"), 0o755)
        self.port = free_udp_port()
        self.notices = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.notices.bind(("127.0.0.1", 0))
        settings = {
            "DefaultVideoName": os.path.basename(still), "PhotoVideoName": "show.mp4",
            "port": self.port, "showtime": 3, "phototime": 5, "photoouttime": 5,
            "amimation": 2, "left2right": 1, "roopPort": self.notices.getsockname()[1],
            "paperIp": "127.0.0.1", "paperPort": free_udp_port()}
        with open(os.path.join(self.folder, "setting.ini"), "w") as ini:
            ini.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("QT_QPA_PLATFORM", None)
        self.output = open(os.path.join(self.root, "output.txt"), "w")
        self.process = subprocess.Popen([os.path.join(self.bin, "velmora")], cwd=self.work,
                                        env=env, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.x_pids = {name: int(open(os.path.join(session["dir"], name + ".pid")).read())
                       for name in ("xvfb", "xcompmgr")}

    def wait_for_window(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"station exited with {self.process.returncode}; see "
                                   + self.output.name)
            for line in x_tool(self.display, "wmctrl", "-lp").splitlines():
                parts = line.split(None, 4)
                if len(parts) == 5 and int(parts[2]) == self.pid and parts[4] == "MainWindow":
                    if "IsViewable" in x_tool(self.display, "xwininfo", "-id", parts[0]):
                        return
            time.sleep(0.1)
        raise RuntimeError("no station window within %d s" % timeout)

    def cpu(self):
        sample = {"station": cpu_seconds(self.pid)}
        for name, pid in self.x_pids.items():
            sample[name] = cpu_seconds(pid)
        return sample

    def drain_notices(self):
        self.notices.setblocking(False)
        try:
            while True:
                self.notices.recv(256)
        except BlockingIOError:
            pass
        self.notices.setblocking(True)

    def wait_notice(self, text, timeout=60):
        self.notices.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.notices.recv(256) == text.encode():
                    return
            except socket.timeout:
                break
        raise RuntimeError(f'no "{text}" from the station within {timeout} s')

    def send_start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b'{"cmd":"start"}', ("127.0.0.1", self.port))

    def show(self):
        """One show: its CPU (station, X server, compositor) from just before
        "start" to "finish", the controller's start-to-screen time, and the
        decoding floor measured just before it (the station at rest): on a
        shared machine the load moves within minutes, so each show is set
        against its own floor."""
        floor = ffmpeg_decode_cpu(self.clip)
        self.drain_notices()
        before = self.cpu()
        probe = os.path.join(self.args.build, "bench", "bench_first_picture")
        screen_ms = None
        if os.access(probe, os.X_OK):
            out = subprocess.run([probe, str(self.port), FIRST_COLOUR, "20000"],
                                 env=dict(os.environ, DISPLAY=self.display),
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if out.returncode == 0:
                screen_ms = float(out.stdout.split()[1])
            else:
                log("first-picture probe: " + out.stderr.strip())
                if out.returncode == 2:
                    self.send_start()
        else:
            self.send_start()
        self.wait_notice("finish")
        after = self.cpu()
        return {"cpu": {name: after[name] - before[name] for name in before},
                "screen_ms": screen_ms, "floor": floor}

    def blocked_show(self, block_after=1.5, block_seconds=2.0):
        """A show during which the GUI thread is stopped for block_seconds:
        the station's resident memory before, and its peak during and just
        after the stop."""
        self.drain_notices()
        self.send_start()
        time.sleep(block_after)
        before = rss_mb(self.pid)
        peak = before
        with GuiThreadStop(self.pid):
            end = time.monotonic() + block_seconds
            while time.monotonic() < end:
                peak = max(peak, rss_mb(self.pid))
                time.sleep(0.02)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            peak = max(peak, rss_mb(self.pid))
            time.sleep(0.02)
        self.wait_notice("finish")
        return {"rss_before_mb": before, "rss_peak_mb": peak, "growth_mb": peak - before}

    def rest_cpu(self, seconds):
        before = self.cpu()
        time.sleep(seconds)
        after = self.cpu()
        return {name: (after[name] - before[name]) / seconds for name in before}

    def count_paints(self, seconds, meanwhile=None):
        """Calls of the main window's paintEvent over `seconds`, counted with a
        breakpoint that never stops for longer than the hit (gdb, attached
        only for this); `meanwhile` runs in parallel while it counts."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_count_calls.py")
        if meanwhile:
            threading.Thread(target=meanwhile, daemon=True).start()
        out = subprocess.run(
            ["gdb", "-nx", "-batch", "-p", str(self.pid), "-ex",
             f"python function, seconds = 'MainWindow::paintEvent', {seconds}", "-x", script],
            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=seconds + 120)
        match = re.search(r"^calls: (\d+)$", out.stdout, re.MULTILINE)
        if not match:
            log("gdb could not count the paints:\n" + out.stdout[-2000:] + out.stderr[-2000:])
            return None
        return int(match.group(1))

    def check_paint_counter(self):
        """The paint counter sees real paints: releasing T and then D makes
        the window show itself anew, which paints it."""
        def keys():
            time.sleep(3)
            for key in ("t", "d"):
                x_tool(self.display, "xdotool", "search", "--name", "^MainWindow$",
                       "windowactivate", "--sync", "key", key)
                time.sleep(1)
        return self.count_paints(7, keys)

    def close(self):
        x_tool(self.display, "wmctrl", "-c", "MainWindow")
        try:
            self.process.wait(timeout=40)
        except subprocess.TimeoutExpired:
            log("station did not close; killing it")
            self.process.kill()
            self.process.wait()
        self.output.close()
        self.notices.close()

    def show_log(self):
        """Per show, in order: the first-picture time and the end-of-show
        counts the station logged, and how long "start" held the GUI thread
        (the log's timestamps from the command line to the line after Play)."""
        shows = []
        command_at = None
        path = os.path.join(self.work, "logs", "Velmora_log.txt")
        with open(path, errors="replace") as text:
            for line in text:
                if 'cmd: "start"' in line:
                    command_at = log_time(line)
                elif "MainWindow::PlayDefualtVideo" in line and "play movie success" in line:
                    held = None if command_at is None else (log_time(line) - command_at) * 1000
                    shows.append({"play_ms": held})
                    command_at = None
                elif shows and "first picture of the show painted after ms:" in line:
                    shows[-1]["first_ms"] = int(re.search(r"after ms:\s*(\d+)", line).group(1))
                elif shows and "MainWindow::EndShow" in line:
                    match = re.search(r"pictures:\s*(\d+)\s+replaced:\s*(\d+)\s+repaints:\s*(\d+)"
                                      r"\s+ms:\s*(\d+)", line)
                    shows[-1].update(zip(("pictures", "replaced", "repaints", "ms"),
                                         map(int, match.groups())))
        return shows

    def remove(self):
        if not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            log("kept " + self.root)


# --- one round ---------------------------------------------------------------

def round_with_shows(args, media, session):
    station = Station(args, media["still_1920x1080"], media["show_1080p30_10s"], session)
    try:
        station.wait_for_window()
        time.sleep(args.settle)
        shows = [station.show() for _ in range(args.shows)]
        blocked = station.blocked_show()
        time.sleep(args.settle)
        rest_cpu = station.rest_cpu(args.rest_seconds)
        rest_paints = station.count_paints(args.rest_seconds)
        counter_check = station.check_paint_counter()
    finally:
        station.close()
    logged = station.show_log()
    station.remove()
    if len(logged) != args.shows + 1:
        raise RuntimeError(f"{len(logged)} shows in the log, {args.shows + 1} run")
    for show, entry in zip(shows, logged):
        show.update(entry)
    return {"shows": shows, "blocked": dict(blocked, **logged[-1]), "rest_cpu": rest_cpu,
            "rest_paints": rest_paints, "counter_check": counter_check}


def round_at_rest(args, still, session):
    station = Station(args, still, os.path.join(args.cache, "show_1080p30_10s.mp4"), session)
    try:
        station.wait_for_window()
        time.sleep(args.settle)
        rest_cpu = station.rest_cpu(args.rest_seconds)
        rest_paints = station.count_paints(args.rest_seconds)
    finally:
        station.close()
    station.remove()
    return {"rest_cpu": rest_cpu, "rest_paints": rest_paints}


# --- the table ---------------------------------------------------------------

def present(values):
    return [value for value in values if value is not None]


def median(values):
    values = present(values)
    return statistics.median(values) if values else None


def worst(values):
    values = present(values)
    return max(values) if values else None


def fmt(value, digits=1, unit=""):
    return "n/a" if value is None else f"{value:.{digits}f}{unit}"


def ratio(value, floor):
    return None if value is None or not floor else value / floor


def verdict(value, goal):
    """`goal` tells whether a value meets it; no value, no verdict."""
    if value is None:
        return "n/a"
    return "met" if goal(value) else "**missed**"


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def table(args, frames, fps, rounds, floors):
    shows = [show for r in rounds for show in r["shows"]]
    firsts = [r["shows"][0] for r in rounds]
    laters = [show for r in rounds for show in r["shows"][1:]]
    rows = []

    def row(figure, measured, floor, rate, goal, met):
        rows.append(f"| {figure} | {measured} | {floor} | {rate} | {goal} | {met} |")

    # Each show against the ffmpeg run just before it: the machine's load
    # moves both alike. A show whose pictures libvlc dropped as too late cost
    # less than a whole one, so the shows that took every picture are told
    # apart.
    decode_cpu = median([s["floor"] for s in shows])
    show_cpu = median([s["cpu"]["station"] for s in shows])
    ratios = [s["cpu"]["station"] / s["floor"] for s in shows]
    whole = [s["cpu"]["station"] / s["floor"] for s in shows if s.get("pictures", 0) >= frames]
    cpu_ratio = median(ratios)
    row("CPU time of a 10 s 1080p30 show, station process",
        f"{fmt(show_cpu, 2)} s (X server {fmt(median([s['cpu']['xvfb'] for s in shows]), 2)} s,"
        f" compositor {fmt(median([s['cpu']['xcompmgr'] for s in shows]), 2)} s)",
        f"ffmpeg decoding the file to BGRA just before each show: {fmt(decode_cpu, 2)} s",
        f"{fmt(cpu_ratio, 2)}x (range {fmt(min(ratios) if ratios else None, 2)}–"
        f"{fmt(max(ratios) if ratios else None, 2)}; "
        + (f"the {len(whole)} shows that took all {frames} pictures: {fmt(median(whole), 2)}x)"
           if whole else f"no show took all {frames} pictures)"),
        "≤ 1.15x", verdict(cpu_ratio, lambda v: v <= 1.15))

    pictures = [s.get("pictures") for s in shows]
    fewest = min(present(pictures)) if present(pictures) else None
    row("pictures reaching the window (taken by the GUI thread)",
        f"{fmt(median(pictures), 0)} (fewest {fmt(fewest, 0)}; replaced unseen: most "
        f"{fmt(worst([s.get('replaced') for s in shows]), 0)})",
        f"{frames} in the file", fmt(ratio(fewest, frames), 3), "all",
        verdict(fewest, lambda v: v >= frames))

    playing = [s["repaints"] / (s["ms"] / 1000) for s in shows if s.get("ms")]
    row("repaints per second, playing (show log: repaints / show time)",
        f"{fmt(median(playing), 1)} /s (lowest {fmt(min(playing) if playing else None, 1)})",
        f"{fps:g} /s, the file's rate", fmt(ratio(median(playing), fps), 2), "≥ 29",
        verdict(median(playing), lambda v: v >= 29))

    checks = present([r["counter_check"] for r in rounds])
    counter_works = bool(checks) and min(checks) > 0
    for size, samples in (("1920x1080", rounds), ("4000x3000", floors["rest_4000"])):
        paints = [r["rest_paints"] for r in samples]
        rate = ratio(worst(paints), args.rest_seconds) if counter_works else None
        row(f"repaints per second at rest, still {size} (paintEvent calls in "
            f"{args.rest_seconds:g} s)",
            f"{fmt(rate, 2)} /s ({', '.join(fmt(p, 0) for p in paints)} paints)", "0", "–", "≤ 1",
            verdict(rate, lambda v: v <= 1))

    for size, samples in (("1920x1080", rounds), ("4000x3000", floors["rest_4000"])):
        station = median([r["rest_cpu"]["station"] for r in samples])
        xserver = median([r["rest_cpu"]["xvfb"] for r in samples])
        row(f"CPU at rest, still {size}, station process",
            f"{fmt(station * 100 if station is not None else None, 2, ' %')} (X server "
            f"{fmt(xserver * 100 if xserver is not None else None, 2, ' %')})",
            "one core (100 %)", fmt(station, 4), "≤ 1 %", verdict(station, lambda v: v <= 0.01))

    # ffmpeg's time for the clip's first picture less its time for a 16x16
    # clip's: opening, probing and decoding one 1080p picture without the
    # start of the ffmpeg process itself, which a running station does not pay.
    ffmpeg_whole = median(floors["first_picture_ms"])
    ffmpeg_start = median(floors["ffmpeg_start_ms"])
    one_picture = max(median([whole - start for whole, start in
                              zip(floors["first_picture_ms"], floors["ffmpeg_start_ms"])]), 0)
    start_floor = 30 + one_picture
    floor_text = f"30 ms tick + ffmpeg opening the file and decoding one picture " \
                 f"{fmt(one_picture, 0)} ms (quickest of 3 each round, less its own start on a " \
                 f"16x16 clip; medians {fmt(ffmpeg_whole, 0)} and {fmt(ffmpeg_start, 0)} ms) = " \
                 f"{fmt(start_floor, 0)} ms"
    for key, how in (("first_ms", "station's log (\"start\" handled → first picture painted)"),
                     ("screen_ms", "controller (datagram sent → video on screen)")):
        for label, selection in (("first show after launch", firsts), ("later shows", laters)):
            values = [s.get(key) for s in selection]
            row(f"\"start\" → first picture, {label}, {how}",
                f"median {fmt(median(values), 0)} ms, worst {fmt(worst(values), 0)} ms",
                floor_text, f"{fmt(ratio(worst(values), start_floor), 2)} (worst)",
                "≤ 80 ms worst", verdict(worst(values), lambda v: v <= 80))

    held = [s.get("play_ms") for s in shows]
    row("GUI thread held by \"start\" (log stamps: command line → line after Play, "
        "1 ms resolution)", f"median {fmt(median(held), 0)} ms, worst {fmt(worst(held), 0)} ms",
        "–", "–", "a few ms", verdict(worst(held), lambda v: v <= 5))

    handover = present(floors["handover"])
    if handover:
        handover_ratio = median([h[2] for h in handover])
        row("hand-over of one 1080p picture (build/bench/bench_frame_handover)",
            f"{fmt(median([h[0] for h in handover]), 2)} µs",
            f"8 MB memcpy: {fmt(median([h[1] for h in handover]), 0)} µs",
            f"{fmt(handover_ratio, 4)}x", "≤ 0.1x", verdict(handover_ratio, lambda v: v <= 0.1))
    else:
        row("hand-over of one 1080p picture", "build/bench/bench_frame_handover is not built",
            "8 MB memcpy", "–", "≤ 0.1x", "n/a")

    growth = [r["blocked"]["growth_mb"] for r in rounds]
    row("memory growth with the GUI thread stopped 2 s during 1080p playback (station's "
        "VmRSS: peak during the stop and 0.5 s after, less before it)",
        f"median {fmt(median(growth), 1)} MB, worst {fmt(worst(growth), 1)} MB (pictures "
        f"replaced unseen in that show: {fmt(median([r['blocked'].get('replaced') for r in rounds]), 0)})",
        "–", "–", "≤ 64 MB", verdict(worst(growth), lambda v: v <= 64))

    header = [
        f"Measured {datetime.date.today()} on a shared machine: nproc {os.cpu_count()}, "
        f"{cpu_model()}; Xvfb 1920x1080 + openbox + xcompmgr; {len(rounds)} rounds, "
        f"{len(shows)} timed shows (median unless it says worst); load average "
        f"{floors['load'][0]} before, {floors['load'][1]} after.",
        "",
        "| figure | measured | floor (same run) | ratio | goal | |",
        "|---|---|---|---|---|---|",
    ]
    notes = [
        "",
        "How: the real executable (build/bin/velmora) runs in a temporary tree on its own "
        "X session and is driven over UDP like a controller; no face_swap photo is given, so the "
        "overlay slides in empty. Show CPU: utime+stime from /proc from just before \"start\" to "
        "\"finish\"; ffmpeg's CPU from wait4, run with the station at rest just before each "
        "show. Pictures, repaints while playing and the station's first-picture time: its own "
        "log lines (MainWindow::EndShow, MainWindow::paintEvent). "
        "Paints at rest: a gdb breakpoint on MainWindow::paintEvent counting calls for "
        f"{args.rest_seconds:g} s after {args.settle:g} s of rest (checked each round: releasing "
        f"T then D counted {', '.join(str(c) for c in checks) or 'nothing'} paints). "
        "Controller's start time: bench_first_picture sends the datagram and polls five points "
        f"of the root window every 1 ms until they show the clip's first colour #{FIRST_COLOUR}. "
        "Memory: the GUI thread alone is stopped with ptrace (libvlc's threads run on), 1.5 s "
        "into a show.",
    ]
    return "\n".join(header + rows + notes)


def other_bench_programs(args, display):
    """Bench programs that other work added to bench/CMakeLists.txt, run as
    they are; their output is appended to the report."""
    known = {"bench_first_picture", "bench_frame_handover"}
    lists = os.path.join(os.path.dirname(os.path.abspath(__file__)), "CMakeLists.txt")
    names = re.findall(r"add_executable\(\s*(\w+)", open(lists).read())
    reports = []
    for name in names:
        program = os.path.join(args.build, "bench", name)
        if name in known or not os.access(program, os.X_OK):
            continue
        log(f"running {program}")
        out = subprocess.run([program], capture_output=True, text=True, timeout=900,
                             env=dict(os.environ, DISPLAY=display), stdin=subprocess.DEVNULL)
        reports.append(f"\n{name} (exit {out.returncode}):\n```\n{out.stdout[-3000:]}```")
    return "".join(reports)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--xsession", required=True, help="state folder of scripts/xsession.sh")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--shows", type=int, default=3, help="timed shows per launch (≥ 2)")
    parser.add_argument("--rest-seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=2,
                        help="seconds between the window appearing (or a show's end) and the "
                        "next measurement")
    parser.add_argument("--keep", action="store_true", help="keep the station trees")
    parser.add_argument("--raw", help="also write every sample to this file (Python repr)")
    args = parser.parse_args()

    session = {"dir": args.xsession,
               "display": open(os.path.join(args.xsession, "display")).read().strip()}
    media = make_media(args.cache)
    frames, fps = frames_in_file(media["show_1080p30_10s"])
    floors = {"first_picture_ms": [], "ffmpeg_start_ms": [], "handover": [], "rest_4000": [],
              "load": [open("/proc/loadavg").read().split()[0]]}
    rounds = []
    for number in range(1, args.rounds + 1):
        log(f"round {number}/{args.rounds}: floors")
        # A floor is the best case: the quickest of a few runs, each round.
        floors["first_picture_ms"].append(
            min(ffmpeg_first_picture_ms(media["show_1080p30_10s"]) for _ in range(3)))
        floors["ffmpeg_start_ms"].append(
            min(ffmpeg_first_picture_ms(media["tiny_16x16"]) for _ in range(3)))
        floors["handover"].append(handover_ratio(args.build))
        log(f"round {number}/{args.rounds}: station with shows")
        rounds.append(round_with_shows(args, media, session))
        log(f"round {number}/{args.rounds}: station at rest with the 4000x3000 still")
        floors["rest_4000"].append(round_at_rest(args, media["still_4000x3000"], session))
        log(f"round {number}: {rounds[-1]} floors so far {floors}")
    floors["load"].append(open("/proc/loadavg").read().split()[0])
    if args.raw:
        with open(args.raw, "w") as raw:
            raw.write(repr({"rounds": rounds, "floors": floors, "frames": frames, "fps": fps}))
    print(table(args, frames, fps, rounds, floors) + other_bench_programs(args, session["display"]))


if __name__ == "__main__":
    main()
