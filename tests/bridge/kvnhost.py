"""Starts kvn-headless-host for integration tests: a private HOME, a resources folder
made at test time (Info.json with known hosts) and the ready line parsed."""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("KVN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
WEB_HOST = "app.test.local"
SITE_HOST = "site.test.local"


def require_websockets():
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("python3-websockets is not installed", file=sys.stderr)
        sys.exit(77)


class Host:
    def __init__(self, info=None, args=(), extra_env=None, home=None, resource_files=None):
        """`args`: further flags of the host. `extra_env`: entries added to (or, with None,
        removed from) the host's environment. Unless `extra_env` names one, the host gets a
        session bus address that leads nowhere, so no test reaches the user's own Secret
        Service. `home`: a HOME folder kept by the caller (so a later host finds what an
        earlier one left); by default a fresh one removed with the host.
        `resource_files`: {name: path} copied into the resources folder."""
        self.root = tempfile.mkdtemp(prefix="kvn-host-")
        self.killed = False
        self.home = home or os.path.join(self.root, "home")
        self.resources = os.path.join(self.root, "resources")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.resources)
        for name, path in (resource_files or {}).items():
            shutil.copy(path, os.path.join(self.resources, name))
        plist = {"CFBundleShortVersionString": "1.2.3", "KVNWebMode": "local",
                 "KVNWebHost": WEB_HOST, "KVNSiteHost": SITE_HOST}
        plist.update(info or {})
        with open(os.path.join(self.resources, "Info.json"), "w") as f:
            json.dump(plist, f)
        env = dict(os.environ, HOME=self.home)
        for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(k, None)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-session-bus")
        for k, v in (extra_env or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "kvn-headless-host"), "--resources", self.resources] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("host gave no ready line:\n" + self.log())
        ready = json.loads(line)
        self.port = ready["port"]
        self.token = ready["token"]

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, how="stdin"):
        """Terminates the host; returns (exit code, anything else it wrote on stdout)."""
        if how == "sigterm":
            self.proc.terminate()
        else:
            self.proc.stdin.close()
        rest = self.proc.stdout.read()
        code = self.proc.wait(timeout=60)
        return code, rest

    def kill(self):
        """Ends the host with SIGKILL, as a crash would; close() then only tidies up."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)
        self.killed = True

    def close(self, expected_code=0):
        """Stops the host and fails when it did not end with `expected_code` (0: cleanly,
        sanitizer reports included; -9 for a host killed from outside the test's kill())."""
        code = expected_code if self.killed else self.proc.poll()
        if code is None:
            try:
                code, _ = self.stop()
            except Exception:
                self.proc.kill()
                code = "killed"
        log = self.log() if code != expected_code else ""
        for f in (self.proc.stdin, self.proc.stdout, self._stderr):
            try:
                f.close()
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)
        if code != expected_code:
            raise AssertionError("host ended with %s:\n%s" % (code, log[-4000:]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- helpers -----------------------------------------------------------
    def raw_upgrade(self, headers):
        """Sends a hand-written upgrade request; returns (status, {header: value})."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        lines = ["GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        head = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        status = int(head[0].split()[1]) if head and head[0] else 0
        hdrs = {}
        for h in head[1:]:
            k, _, v = h.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return status, hdrs

    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    async def page(self, origin="null"):
        """A page connection that completed the hello; returns (ws, hello reply)."""
        import websockets
        ws = await websockets.connect(self.url(), origin=origin, max_size=None)
        await ws.send(json.dumps({"id": "h", "type": "hello", "payload": {"token": self.token}}))
        reply = json.loads(await ws.recv())
        return ws, reply


@contextlib.contextmanager
def small_tmpfs(path, size):
    """A tmpfs of `size` bytes mounted at `path` (made when missing) for the block, so a
    test can fill a disk; unmounted afterwards in every case. Raises unittest.SkipTest
    when this process cannot mount one (not root, or mounting is not permitted)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a small tmpfs needs root")
    os.makedirs(path, exist_ok=True)
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "tmpfs", path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as e:
        raise unittest.SkipTest("cannot run mount: %s" % e)
    if done.returncode != 0:
        raise unittest.SkipTest("cannot mount a tmpfs at %s: %s" % (path, done.stdout.strip()))
    try:
        yield path
    finally:
        if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", path], check=False)


class HostTestCase(unittest.TestCase):
    """Tests that share one host, started for the class."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()


def status_kib(pid, field):
    """A size field of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s" % field)


async def request(ws, type_, payload=None, id_=None, timeout=10):
    import asyncio
    msg = {"type": type_}
    if payload is not None:
        msg["payload"] = payload
    if id_ is not None:
        msg["id"] = id_
    await ws.send(json.dumps(msg))
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def closed_within(ws, seconds):
    """Waits for the server to end the connection; returns the seconds it took or None."""
    import asyncio
    import websockets
    start = time.monotonic()
    try:
        while True:
            await asyncio.wait_for(ws.recv(), seconds)
    except websockets.exceptions.ConnectionClosed:
        return time.monotonic() - start
    except asyncio.TimeoutError:
        return None
