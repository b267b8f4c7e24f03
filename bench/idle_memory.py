#!/usr/bin/python3
"""Idle memory of the application's own process against WebKitGTK's MiniBrowser.

Both run on their own Xvfb display with the same default web UI (resources/web): the
application from its build folder (the page through the "kvn" scheme out of web.pack,
its bridge, its modules), MiniBrowser on a copy of the same files through file://.
After the page has loaded, each process is left alone until its resident size stays
put; the resident size of the UI process itself is compared (WebKit's web and network
processes are the same programs under both and are not counted).

  /usr/bin/python3 bench/idle_memory.py [--build build] [--runs 3] [--settle 8] [--detail]

--detail adds, per process, the resident memory by kind of mapping (/proc/PID/smaps):
heap and anonymous mappings, thread stacks, each library, and the thread count.

Needs Xvfb and MiniBrowser (in libwebkit2gtk-4.1-0, which the application needs too).
"""

import argparse
import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
MINIBROWSER_PATHS = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                     "/usr/libexec/webkit2gtk-4.1/MiniBrowser"]


def find_minibrowser():
    for p in MINIBROWSER_PATHS:
        if os.access(p, os.X_OK):
            return p
    out = subprocess.run(["dpkg", "-L", "libwebkit2gtk-4.1-0"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.endswith("/MiniBrowser") and os.access(line, os.X_OK):
            return line
    return None


class Display:
    """An Xvfb server of its own, 1280x800x24 as the tests use."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                number += c
        self.name = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rollup(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            m = re.match(r"^(\w+):\s+(\d+) kB", line)
            if m:
                values[m.group(1)] = int(m.group(2))
    return values


def threads(pid):
    names = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return names


def by_mapping(pid):
    """Resident KiB by kind of mapping: the main heap, thread stacks (an anonymous
    mapping right above a one-page guard), malloc arenas of other threads (anonymous
    mappings that, with the reserved rest behind them, fill an aligned 64 MiB heap),
    other anonymous memory, and each file by name."""
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if head:
                maps.append({"start": int(head.group(1), 16), "end": int(head.group(2), 16),
                             "perms": head.group(3), "name": head.group(4).strip(), "rss": 0})
                continue
            m = re.match(r"^Rss:\s+(\d+) kB", line)
            if m and maps:
                maps[-1]["rss"] = int(m.group(1))
    arena = 64 << 20
    kinds = collections.Counter()
    for i, mp in enumerate(maps):
        name = mp["name"]
        if name:
            kind = os.path.basename(name) if name.startswith("/") else name
        else:
            before = maps[i - 1] if i > 0 else None
            after = maps[i + 1] if i + 1 < len(maps) else None
            if (before and not before["name"] and before["perms"] == "---p" and before["end"] == mp["start"]
                    and before["end"] - before["start"] <= 64 << 10 and mp["end"] - mp["start"] <= 16 << 20):
                kind = "[thread stacks]"
            elif mp["start"] % arena == 0 and after and after["perms"] == "---p" and not after["name"] \
                    and after["start"] == mp["end"] and (after["end"] - mp["start"]) == arena:
                kind = "[malloc arenas]"
            elif mp["start"] % arena == 0 and mp["end"] - mp["start"] == arena and mp["perms"] != "---p":
                kind = "[malloc arenas]"
            else:
                kind = "[anon]"
        kinds[kind] += mp["rss"]
    return kinds


def settle(pid, settle_s, timeout_s=60):
    """Waits `settle_s` seconds, then until the resident size moves by less than 1 %
    over two seconds; returns the median of the last samples (KiB)."""
    time.sleep(settle_s)
    samples = []
    deadline = time.time() + timeout_s
    while time.time() < deadline:
        samples.append(rss_kib(pid))
        if len(samples) >= 5:
            window = samples[-5:]
            if max(window) - min(window) <= 0.01 * max(window):
                return int(statistics.median(window))
        time.sleep(0.5)
    return int(statistics.median(samples[-5:]))


def environment(home, display):
    env = dict(os.environ)
    for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update({"HOME": home, "DISPLAY": display, "GSETTINGS_BACKEND": "memory", "LANGUAGE": "en",
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-session-bus")})
    return env


def measure(argv, cwd, env, settle_s, ready=None):
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        if ready:
            deadline = time.time() + 60
            for raw in proc.stdout:
                if re.search(ready, raw.decode("utf-8", "replace")):
                    break
                if time.time() > deadline:
                    raise RuntimeError("no line %r" % ready)
            else:
                raise RuntimeError("%s ended before %r" % (argv[0], ready))
        # Drain the rest of the output so that the process never blocks on it.
        import threading
        threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
        rss = settle(proc.pid, settle_s)
        return rss, rollup(proc.pid), by_mapping(proc.pid), threads(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def show_detail(label, roll, kinds, names):
    print("  %s: Rss %d, Pss %d, Anonymous %d, file-backed %d KiB; %d threads" % (
        label, roll.get("Rss", 0), roll.get("Pss", 0), roll.get("Anonymous", 0),
        roll.get("Rss", 0) - roll.get("Anonymous", 0), sum(names.values())))
    for name, kib in kinds.most_common(14):
        print("    %8d KiB  %s" % (kib, name))
    print("    threads: " + ", ".join("%s x%d" % (n, c) if c > 1 else n for n, c in sorted(names.items())))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=8.0, help="seconds after the page has loaded")
    ap.add_argument("--detail", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "korvane")
    pack = os.path.join(build, "resources", "web.pack")
    minibrowser = find_minibrowser()
    if not os.path.exists(exe) or not os.path.exists(pack):
        print("skip: build/korvane and build/resources/web.pack are needed")
        return 77
    if not minibrowser or not shutil.which("Xvfb"):
        print("skip: needs Xvfb and WebKitGTK's MiniBrowser (libwebkit2gtk-4.1-0)")
        return 77

    tmp = tempfile.mkdtemp(prefix="kvn-bench-idle-")
    display = Display()
    try:
        # The application: a copy of its resources as the build made them.
        app_dir = os.path.join(tmp, "app")
        shutil.copytree(os.path.join(build, "resources"), os.path.join(app_dir, "resources"))
        shutil.copy2(exe, os.path.join(app_dir, "korvane"))
        # MiniBrowser: the same page files.
        page_dir = os.path.join(tmp, "page")
        shutil.copytree(os.path.join(SOURCE, "resources", "web"), page_dir)
        page = "file://" + os.path.join(page_dir, "index.html")

        app_rss, mini_rss = [], []
        for run in range(args.runs):
            for who in ("app", "minibrowser"):
                home = os.path.join(tmp, "home-%s-%d" % (who, run))
                os.makedirs(home)
                env = environment(home, display.name)
                if who == "app":
                    rss, roll, kinds, names = measure([os.path.join(app_dir, "korvane")], app_dir, env, args.settle,
                                                      ready=r"^\[KVN\] page loaded: ")
                    app_rss.append(rss)
                else:
                    rss, roll, kinds, names = measure([minibrowser, page], tmp, env, args.settle + 2)
                    mini_rss.append(rss)
                print("run %d %-11s RSS %6.1f MiB" % (run + 1, who, rss / 1024), flush=True)
                if args.detail:
                    show_detail(who, roll, kinds, names)
        a = statistics.median(app_rss) / 1024
        m = statistics.median(mini_rss) / 1024
        print("idle RSS (median of %d): korvane %.1f MiB, MiniBrowser %.1f MiB, ratio korvane/MiniBrowser %.2f" % (
            args.runs, a, m, a / m))
    finally:
        display.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
