#!/usr/bin/python3
"""Plugins end to end through the headless host, driven as the page drives them: hello,
"applyRpcRevocations", "stagePluginPackage", "armPluginRpc", "startRealtimePlugin", then
"rt.plugin" "running" and the plugin's telemetry in "rt.batch" (WebSocket and stdio
plugins); "stopRealtimePlugin"; a second page's hello stops every plugin;
"decodeTelemetryPlugin" success and fallback results; a WebSocket plugin that crashes and
says hello again at once is accepted after its restart; plugins die with a host killed by
SIGKILL. The test package (signed at test time) runs tests/plugins/test_plugin/main.py with
its own "python"."""

import asyncio
import base64
import hashlib
import io
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

try:
    import websockets
except ImportError:
    print("python3-websockets is not installed", file=sys.stderr)
    sys.exit(77)

BUILD = os.environ.get("KVN_BUILD_DIR", "")
SOURCE = os.environ.get("KVN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HOST = os.path.join(BUILD, "kvn-headless-host")
SIGNER = os.path.join(SOURCE, "tools", "test-signer")
ISSUER_ORIGIN = "https://issuer.test.korvane"
KEYS = json.load(open(os.path.join(SOURCE, "tests", "keys", "test-keys.json")))
SCRIPT = open(os.path.join(SOURCE, "tests", "plugins", "test_plugin", "main.py"), "rb").read()
# Sanitizer builds start slower.
SLACK = 3 if os.environ.get("KVN_SANITIZE") else 1


def node(script, args, payload):
    out = subprocess.run(["node", os.path.join(SIGNER, script)] + args, input=json.dumps(payload),
                         capture_output=True, text=True, check=True)
    return out.stdout


def make_package(plugin_id, transport, version="1.0.0"):
    execute = [{"kind": "native.execute", "resources": ["python"]}]
    manifest = {"id": plugin_id, "name": "Test Plugin", "version": version, "minAppVersion": "1.0",
                "runtime": "native", "entry": "main.py", "sandbox": "process", "extensions": [".ld"],
                "capabilities": ["realtime", "decode"], "platforms": ["linux"],
                "launch": {"linux": {"realtime": {"interpreter": "python", "script": "main.py",
                                                  "transport": transport},
                                     "decode": {"interpreter": "python", "script": "main.py"}}},
                "permissions": {"realtime": execute, "decode": execute}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("plugin.json", json.dumps(manifest))
        z.writestr("python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n")
        z.writestr("main.py", SCRIPT)
    archive = buf.getvalue()
    sha = hashlib.sha256(archive).hexdigest()
    signed = json.loads(node("manifest.js", ["sign"], dict(manifest, sha256=sha)))
    return {"id": plugin_id, "version": version, "sha": sha, "transport": transport,
            "stage": {"pluginId": plugin_id, "version": version, "packageSha256": sha,
                      "zipBase64": base64.b64encode(archive).decode(), "signedManifest": signed}}


class Host:
    def __init__(self, root=None):
        """Starts a host in `root` (a new folder when None; a host started again in the
        folder of an earlier one finds its home as that one left it)."""
        self.root = root or tempfile.mkdtemp(prefix="kvn-plugins-")
        resources = os.path.join(self.root, "resources")
        os.makedirs(resources, exist_ok=True)
        with open(os.path.join(resources, "Info.json"), "w") as f:
            json.dump({"CFBundleShortVersionString": "1.0", "KVNIssuerOrigin": ISSUER_ORIGIN,
                       "KVNIssuerPublicKey": KEYS["issuer"]["publicKeyHex"],
                       "KVNPackageSigningKey": KEYS["packageSigning"]["publicKeyHex"]}, f)
        env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(self.root, name.lower())
            os.makedirs(env[name], exist_ok=True)
        self.reports = os.path.join(self.root, "reports")
        os.makedirs(self.reports, exist_ok=True)
        self.log_path = os.path.join(self.root, "host.log")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen([HOST, "--resources", resources], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("host did not start:\n" + open(self.log_path).read())
        ready = json.loads(line)
        self.port, self.token = ready["port"], ready["token"]

    def close(self, keep=False):
        """Terminates the host like the application; returns its exit code (None when killed).
        The folder stays when `keep` is set."""
        code = self.proc.poll()
        if code is None:
            self.proc.stdin.close()
            try:
                code = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = None
        self.log.close()
        self.log_text = open(self.log_path, errors="replace").read()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)
        return code


class Page:
    """A page connection: requests with ids, everything else kept as events."""

    def __init__(self, host):
        self.host = host
        self.events = []
        self.next_id = 100

    async def open(self):
        self.ws = await websockets.connect("ws://127.0.0.1:%d/" % self.host.port, origin="null", max_size=None)
        reply = await self.call("hello", {"token": self.host.token})
        self.hello = reply["data"]
        return self

    async def call(self, type_, payload, timeout=30):
        self.next_id += 1
        rid = self.next_id
        await self.ws.send(json.dumps({"id": rid, "type": type_, "payload": payload}))
        deadline = time.monotonic() + timeout * SLACK
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), deadline - time.monotonic()))
            if msg.get("id") == rid:
                return msg
            self.events.append(msg)

    async def wait_event(self, pred, timeout=20):
        deadline = time.monotonic() + timeout * SLACK
        while True:
            for i, e in enumerate(self.events):
                if pred(e):
                    del self.events[: i + 1]
                    return e
            self.events.clear()
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return None
            self.events.append(msg)

    def token(self, plugin_id, sha, cap):
        now = int(time.time())
        claims = {"iss": ISSUER_ORIGIN,
                  "aud": "kvn-install:%s/%s" % (self.hello["installationId"], self.hello["sessionHandle"]),
                  "sub": "user:u1/plugin:" + plugin_id, "pkg": sha, "nbf": now - 10, "exp": now + 3600,
                  "jti": secrets.token_hex(16), "cap": cap,
                  "scope": ["decode.job:" + plugin_id if cap == "decode" else "rt.publish:" + plugin_id]}
        return node("sign.js", ["capability"], claims)

    async def arm(self, pkg, cap="realtime"):
        return await self.call("armPluginRpc", {"pluginId": pkg["id"], "packageSha256": pkg["sha"],
                                                "token": self.token(pkg["id"], pkg["sha"], cap)})

    def start_payload(self, pkg, settings):
        return {"pluginId": pkg["id"], "packageSha256": pkg["sha"], "capability": "realtime",
                "launch": {"interpreter": "python", "script": "main.py", "transport": pkg["transport"]},
                "pluginSettings": dict(settings, dir=self.host.reports)}


def plugin_state(plugin_id, state):
    return lambda e: e.get("type") == "rt.plugin" and e.get("pluginId") == plugin_id and e.get("state") == state


def process_gone(pid):
    """True when the process no longer exists or is a zombie nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except FileNotFoundError:
        return True
    return stat[stat.rfind(")") + 2] in "ZX"


def live_children_of(ppid):
    """Pids of the live (not zombie) processes whose parent is ppid."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == ppid and fields[0] not in "ZX":
            pids.append(int(name))
    return pids


def batch_with_frame_of(pkg):
    source = pkg["id"] + "@" + pkg["sha"]
    return lambda e: e.get("type") == "rt.batch" and any(
        "frame" in m and m.get("source") == source and m.get("provenance") == "verified" for m in e["frames"])


class PluginHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws_pkg = make_package("com.test.ws", "ws")
        cls.stdio_pkg = make_package("com.test.stdio", "stdio")
        cls.crash_pkg = make_package("com.test.crashonce", "ws")

    def setUp(self):
        self.host = Host()
        self.expected_exit = 0

    def tearDown(self):
        # Termination stops every plugin and joins its threads; the host must end cleanly.
        code = self.host.close()
        self.assertEqual(code, self.expected_exit, self.host.log_text[-4000:])

    async def armed_page(self, *packages):
        page = await Page(self.host).open()
        revocations = json.loads(node("sign.js", ["revocations"], {"rev": 1}))
        self.assertEqual((await page.call("applyRpcRevocations", revocations))["data"], {"ok": True})
        for pkg in packages:
            self.assertEqual((await page.call("stagePluginPackage", pkg["stage"]))["data"]["ok"], True)
            self.assertEqual((await page.arm(pkg))["data"]["ok"], True)
        return page

    def test_websocket_plugin_saying_hello_at_once_after_a_crash_is_accepted(self):
        pkg = self.crash_pkg

        async def go():
            page = await self.armed_page(pkg)
            reply = await page.call("startRealtimePlugin", page.start_payload(pkg, {"mode": "ws-crash-once"}))
            self.assertEqual(reply["data"]["ok"], True)
            self.assertIsNotNone(await page.wait_event(plugin_state(pkg["id"], "restarting")))
            restarted = await page.wait_event(plugin_state(pkg["id"], "running"))
            self.assertIsNotNone(restarted)
            self.assertEqual(restarted["restarts"], 1)
            # Only the run after the restart publishes.
            self.assertIsNotNone(await page.wait_event(batch_with_frame_of(pkg)), "no telemetry after the restart")
            await page.ws.close()
        asyncio.run(go())
        with open(os.path.join(self.host.reports, "hellos")) as f:
            hellos = f.read().splitlines()
        # One hello per run, both accepted: the restarted plugin never had to say hello again.
        self.assertEqual([json.loads(h)["type"] for h in hellos], ["hello-ok", "hello-ok"], hellos)

    def test_plugins_die_with_a_host_killed_by_sigkill(self):
        steady, crashing = self.ws_pkg, self.crash_pkg

        async def go():
            page = await self.armed_page(steady, crashing)
            await page.call("startRealtimePlugin", page.start_payload(steady, {"mode": "idle"}))
            first = await page.wait_event(plugin_state(steady["id"], "running"))
            # The second one is running again after a crash: its process came from a restart.
            await page.call("startRealtimePlugin", page.start_payload(crashing, {"mode": "crash-once"}))
            self.assertIsNotNone(await page.wait_event(plugin_state(crashing["id"], "restarting")))
            second = await page.wait_event(plugin_state(crashing["id"], "running"))
            self.assertIsNotNone(first)
            self.assertIsNotNone(second)
            self.assertEqual(second["restarts"], 1)
            # The host is killed while the page that runs the plugins is still connected
            # (a page that goes away stops its plugins, which is not what is tested here).
            # Both plugins have a process at that moment: the host's children as they are
            # then, since on a loaded machine a plugin may have been restarted again.
            deadline = time.monotonic() + 10 * SLACK
            pids = live_children_of(self.host.proc.pid)
            while len(pids) < 2 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
                pids = live_children_of(self.host.proc.pid)
            self.assertGreaterEqual(len(pids), 2, pids)
            self.host.proc.kill()
            self.host.proc.wait()
            return pids
        pids = asyncio.run(go())
        self.expected_exit = -signal.SIGKILL
        deadline = time.monotonic() + 10 * SLACK
        while time.monotonic() < deadline and not all(process_gone(pid) for pid in pids):
            time.sleep(0.05)
        left = [pid for pid in pids if not process_gone(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "plugins outlived the host")

    def test_page_runs_plugins_and_a_new_page_stops_them(self):
        async def go():
            page = await Page(self.host).open()
            # Until a revocation list is applied no token is accepted.
            self.assertEqual(await page.call("stagePluginPackage", self.ws_pkg["stage"]),
                             {"id": page.next_id, "data": {"ok": True, "pluginId": "com.test.ws"}})
            self.assertEqual((await page.arm(self.ws_pkg))["error"], "E_TOKEN_REVOKED")
            revocations = json.loads(node("sign.js", ["revocations"], {"rev": 1}))
            self.assertEqual((await page.call("applyRpcRevocations", revocations))["data"], {"ok": True})
            self.assertEqual((await page.arm(self.ws_pkg))["data"], {"ok": True, "pluginId": "com.test.ws"})

            # A WebSocket source: "running", then its telemetry in "rt.batch".
            reply = await page.call("startRealtimePlugin", page.start_payload(self.ws_pkg, {"mode": "ws-source"}))
            self.assertEqual(reply["data"], {"ok": True, "pluginId": "com.test.ws", "provenance": "verified"})
            running = await page.wait_event(plugin_state("com.test.ws", "running"))
            self.assertIsNotNone(running)
            self.assertGreater(running["pid"], 0)
            self.assertEqual(running["restarts"], 0)
            self.assertIsNotNone(await page.wait_event(batch_with_frame_of(self.ws_pkg)), "no telemetry")

            reply = await page.call("stopRealtimePlugin", {"pluginId": "com.test.ws"})
            self.assertEqual(reply["data"], {"ok": True, "pluginId": "com.test.ws"})
            stopped = await page.wait_event(plugin_state("com.test.ws", "stopped"))
            self.assertEqual(stopped["pid"], running["pid"])

            # A stdio source.
            await page.call("stagePluginPackage", self.stdio_pkg["stage"])
            self.assertEqual((await page.arm(self.stdio_pkg))["data"]["ok"], True)
            reply = await page.call("startRealtimePlugin",
                                    page.start_payload(self.stdio_pkg, {"mode": "stdio-publish", "count": 3}))
            self.assertEqual(reply["data"]["ok"], True)
            self.assertIsNotNone(await page.wait_event(plugin_state("com.test.stdio", "running")))
            self.assertIsNotNone(await page.wait_event(batch_with_frame_of(self.stdio_pkg)), "no stdio telemetry")

            # Another page's hello stops every plugin and clears the grants.
            second = await Page(self.host).open()
            self.assertIsNotNone(await page.wait_event(plugin_state("com.test.stdio", "stopped")))
            # The first page was replaced: it may not start plugins any more.
            self.assertEqual((await page.call("startRealtimePlugin",
                                              page.start_payload(self.stdio_pkg, {"mode": "exit"})))["error"],
                             "E_PAGE_REPLACED")
            # Grants were cleared: the new page must arm again before a start.
            reply = await second.call("startRealtimePlugin", second.start_payload(self.stdio_pkg, {"mode": "exit"}))
            self.assertIn("error", reply)
            await page.ws.close()
            await second.ws.close()
        asyncio.run(go())

    def test_decode_through_a_decoder_plugin(self):
        library = os.path.join(self.host.root, "vendor")
        os.makedirs(os.path.join(library, "lib"))
        open(os.path.join(library, "lib", "bmsapi.dll"), "w").close()
        with open(os.path.join(library, "VERSION"), "w") as f:
            f.write("4.2\n")

        async def go():
            page = await Page(self.host).open()
            revocations = json.loads(node("sign.js", ["revocations"], {"rev": 1}))
            await page.call("applyRpcRevocations", revocations)
            await page.call("stagePluginPackage", self.stdio_pkg["stage"])
            self.assertEqual((await page.arm(self.stdio_pkg, "decode"))["data"]["ok"], True)
            request = {"enableLocalLibraryDecode": True, "fileName": "lap.bmsbin", "b64": "AAAA",
                       "launch": {"interpreter": "python", "script": "main.py"},
                       "pluginId": self.stdio_pkg["id"], "packageSha256": self.stdio_pkg["sha"],
                       "pluginSettings": {"mode": "decode-answer"}, "localLibraryRoot": library}
            reply = await page.call("decodeTelemetryPlugin", request)
            self.assertEqual(reply["data"], {
                "ok": True, "provenance": "verified", "libraryId": library, "version": "4.2",
                "result": {"decoded": {"b64": "AAAA", "fileName": "lap.bmsbin", "op": "decode"},
                           "library": library}})
            cases = [
                (dict(request, enableLocalLibraryDecode=False),
                 {"ok": False, "fallback": True, "error": "native decode disabled"}),
                ({k: v for k, v in request.items() if k != "launch"},
                 {"ok": False, "fallback": True, "error": "manifest has no launch", "code": "plugin_update_required"}),
                (dict(request, pluginSettings={"mode": "decode-silent"}),
                 {"ok": False, "fallback": True, "error": "decoder returned no JSON"}),
                # An answer nested a million levels deep is refused like text that is not JSON.
                (dict(request, pluginSettings={"mode": "decode-deep"}),
                 {"ok": False, "fallback": True, "error": "decoder returned no JSON"}),
                (dict(request, fileName="lap.pds"),
                 {"ok": False, "fallback": True, "error": "local library directory is not configured",
                  "code": "local_library_not_configured"}),
            ]
            for req, want in cases:
                with self.subTest(want=want["error"]):
                    self.assertEqual((await page.call("decodeTelemetryPlugin", req))["data"], want)
            # The library's version text is cut at 80 characters (a byte cut would split the
            # "é") and bytes that are not UTF-8 become U+FFFD: the request is still answered.
            versions = [(b"v" * 79 + "é".encode() * 2 + b"\n", "v" * 79 + "é"),
                        (b"4.\xff\xfe2\n", "4.\ufffd\ufffd2")]
            for text, want in versions:
                with open(os.path.join(library, "VERSION"), "wb") as f:
                    f.write(text)
                with self.subTest(version=want):
                    reply = await page.call("decodeTelemetryPlugin", request)
                    self.assertEqual((reply["data"]["ok"], reply["data"]["version"]), (True, want))
            await page.ws.close()
        asyncio.run(go())


if __name__ == "__main__":
    unittest.main()
