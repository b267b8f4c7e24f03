"""Starts the Korvane application from a copy of the built executable with a resources
folder made for the test, and reads its log lines. Used by the tests/app/test_shell_*.py
tests, which run under Xvfb (DISPLAY set by the test runner)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ.get("KVN_BUILD_DIR", "")
SOURCE = os.environ.get("KVN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SKIP = 77


def require_shell():
    exe = os.path.join(BUILD, "korvane")
    if not BUILD or not os.path.exists(exe):
        print("skip: the korvane executable is not built (sanitizer builds turn the shell off)")
        sys.exit(SKIP)
    if not os.environ.get("DISPLAY"):
        print("skip: no DISPLAY (run under xvfb-run)")
        sys.exit(SKIP)
    return exe


INFO = {
    "CFBundleShortVersionString": "0.1.0",
    "KVNWebMode": "local",
    "KVNAppBoundDomainsEnabled": False,
    "KVNWebHost": "app.korvane.local",
    "KVNSiteHost": "site.korvane.local",
}


class Shell:
    def __init__(self, pages, bundle=True, language=None, info=None, prepare=None, extra_env=None):
        """pages go to resources/dist; prepare(resources_dir), when given, adds more
        resources (a web.pack, for example) before the application starts; extra_env
        adds environment variables (test-only switches of the application)."""
        self.exe = require_shell()
        self.dir = tempfile.mkdtemp(prefix="kvn-shell-")
        exe = os.path.join(self.dir, "korvane")
        shutil.copy2(self.exe, exe)
        res = os.path.join(self.dir, "resources")
        os.makedirs(os.path.join(res, "dist"))
        with open(os.path.join(res, "Info.json"), "w") as f:
            json.dump(info or INFO, f)
        if isinstance(bundle, str):
            with open(os.path.join(res, "main.jsbundle"), "w") as f:
                f.write(bundle)
        elif bundle:
            shutil.copy2(os.path.join(SOURCE, "resources", "main.jsbundle"), os.path.join(res, "main.jsbundle"))
        for name, text in pages.items():
            with open(os.path.join(res, "dist", name), "w") as f:
                f.write(text)
        if prepare:
            prepare(res)
        env = dict(os.environ)
        env["HOME"] = os.path.join(self.dir, "home")
        for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "LC_ALL", "LC_MESSAGES", "LANG"):
            env.pop(k, None)
        env["LANGUAGE"] = language or "en"
        env["KVN_DEBUG_MENUS"] = "1"
        env["GSETTINGS_BACKEND"] = "memory"  # no session bus for dconf here
        env.update(extra_env or {})
        os.makedirs(env["HOME"])
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([exe], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, pattern, timeout=30, count=1):
        """Waits until `count` lines match `pattern`; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        with self.cond:
            while True:
                found = [m for m in (rx.search(l) for l in self.lines) if m]
                if len(found) >= count:
                    return found
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    self.dump()
                    raise AssertionError("timed out waiting for %r (x%d)" % (pattern, count))
                self.cond.wait(min(left, 0.5))

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [m for m in (rx.search(l) for l in self.lines) if m]

    def menus(self):
        return [json.loads(m.group(1)) for m in self.matching(r"^\[KVN\] menus (\[.*\])$")]

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.dump()
            raise AssertionError("the application did not end")

    def dump(self):
        with self.cond:
            sys.stderr.write("---- application log ----\n" + "\n".join(self.lines) + "\n-------------------------\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        shutil.rmtree(self.dir, ignore_errors=True)


def app_menu_titles(menu):
    return [i["title"] for i in menu[0]["items"]]


def file_menu(menu):
    for m in menu:
        if m["title"] == "File":
            return m["items"]
    raise AssertionError("no File menu in %r" % menu)


def choose_in_open_panel(shell, path, chosen_pattern, tries=4):
    """Clicks the page's file input at the top left of the main window, types `path`
    (lower case, digits, / . -) into the open panel and waits for `chosen_pattern`.
    Tests share the display: another window may take the focus while we type, so the
    whole gesture is tried again until the page has the file."""
    import kvn_x11
    pid = shell.proc.pid
    window = kvn_x11.find_window("Korvane", pid)
    assert window
    for _ in range(tries):
        with kvn_x11.display_lock():
            panel = kvn_x11.find_window("Open File", pid, timeout=0.5)
            if not panel:
                kvn_x11.raise_window(window)
                kvn_x11.key_chord(window)  # focus only
                kvn_x11.click(60, 60)  # the file input, below the menubar
                panel = kvn_x11.find_window("Open File", pid, timeout=4)
            if not panel:
                continue
            time.sleep(0.5)
            kvn_x11.key_chord(panel, "Control_L", "l")
            time.sleep(0.2)
            kvn_x11.press("Control_L", "a")
            kvn_x11.type_text(path)
            time.sleep(0.3)
            kvn_x11.press("Return")
        try:
            return shell.wait_for(chosen_pattern, timeout=4)
        except AssertionError:
            continue
    raise AssertionError("the chosen file did not reach the page")
