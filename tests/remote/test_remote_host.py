#!/usr/bin/python3
"""Remote access through the headless host, as the page and a viewer on the network use it:
the page enables remote access and sees its status and the "remote.listener" events, a
viewer with a viewer token is admitted and listed, disabling closes it, the setting is
taken up again at the next launch, and termination with a viewer connected closes it
with 4001 and ends the host. Runs in a network namespace of its own with a LAN address
on lo (skipped where namespaces cannot be made)."""

import asyncio
import json
import os
import secrets
import shutil
import subprocess
import sys
import time
import unittest

LAN = "10.1.0.5"


def enter_namespace(script=__file__):
    """Re-runs `script` in a new network namespace with LAN on lo; exits 77 when impossible."""
    if os.environ.get("KVN_REMOTE_NETNS") == "1":
        if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode != 0 or \
                subprocess.run(["ip", "addr", "replace", LAN + "/32", "dev", "lo"]).returncode != 0:
            print("cannot configure lo in the new network namespace", file=sys.stderr)
            sys.exit(77)
        return
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-n", "true"],
                                                         capture_output=True).returncode != 0:
        print("no network namespace: unshare -n failed (needs root)", file=sys.stderr)
        sys.exit(77)
    env = dict(os.environ, KVN_REMOTE_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", "--", sys.executable, os.path.abspath(script)] + sys.argv[1:],
                            env=env).returncode)


if __name__ == "__main__":
    enter_namespace()

# The plugin tests' host constants, signer and page (requests with ids, everything else
# kept as events); it exits 77 itself without python3-websockets.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))
import test_plugin_host as plugintest  # noqa: E402
import websockets  # noqa: E402

from test_plugin_host import ISSUER_ORIGIN, SLACK  # noqa: E402

VIEWER_URL = "ws://%s:51515/" % LAN


def sign(command, payload):
    return plugintest.node("sign.js", [command], payload)


def settings_path(host):
    return os.path.join(host.root, "xdg_data_home", "Korvane", "remote-access.json")


class Page(plugintest.Page):
    """A page connection with the revocation list applied (viewer tokens are refused before)."""

    async def open(self):
        await super().open()
        revocations = json.loads(sign("revocations", {"rev": 1}))
        assert (await self.call("applyRpcRevocations", revocations))["data"] == {"ok": True}
        return self

    def viewer_tokens(self, subjects, share=None, extra=None):
        """Viewer tokens for this host, one per subject; `extra` claims are added to each."""
        now = int(time.time())
        batch = []
        for i, sub in enumerate(subjects):
            claims = {"iss": ISSUER_ORIGIN, "cap": "view",
                      "aud": "kvn-install:%s/%s" % (self.hello["installationId"], self.hello["sessionHandle"]),
                      "sub": sub, "name": "Viewer %d" % i, "nbf": now - 10, "iat": now - 10, "exp": now + 3600,
                      "jti": secrets.token_hex(16), "scope": ["live.subscribe"]}
            if share:
                claims["share"] = share
            claims.update(extra or {})
            batch.append({"command": "viewer", "input": claims})
        return json.loads(sign("batch", batch))


def listener(pred=lambda e: True):
    return lambda e: e.get("type") == "remote.listener" and pred(e)


async def viewer(token):
    """A viewer admitted with `token`; returns (ws, hello-ok)."""
    ws = await websockets.connect(VIEWER_URL, compression=None, max_size=None, open_timeout=10 * SLACK)
    await ws.send(json.dumps({"type": "hello", "payload": {"token": token, "role": "viewer", "protocol": 2}}))
    return ws, json.loads(await asyncio.wait_for(ws.recv(), 10 * SLACK))


async def close_of(ws, timeout=10):
    """The close code and reason the server ended `ws` with (None when it stayed open)."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout * SLACK)
    except websockets.exceptions.ConnectionClosed as e:
        return (e.rcvd.code, e.rcvd.reason) if e.rcvd else (None, None)
    except asyncio.TimeoutError:
        return None


class RemoteHostTest(unittest.TestCase):
    def setUp(self):
        self.roots = []

    def tearDown(self):
        for r in self.roots:
            shutil.rmtree(r, ignore_errors=True)

    def start(self, root=None):
        host = plugintest.Host(root)
        self.roots.append(host.root)
        return host

    def test_page_enables_viewer_is_admitted_and_termination_closes_it(self):
        host = self.start()

        async def go():
            page = await Page(host).open()
            self.assertIn("remote.status", page.hello["capabilities"])
            self.assertIn("remote.setEnabled", page.hello["capabilities"])
            status = (await page.call("remote.status", {}))["data"]
            self.assertEqual((status["enabled"], status["port"], status["viewers"]), (False, None, []))

            # Enabling answers the status; the page is told with "remote.listener".
            status = (await page.call("remote.setEnabled", {"enabled": True, "port": 9000}))["data"]
            self.assertEqual((status["enabled"], status["port"]), (True, 51515))
            self.assertIn({"ip": LAN, "kind": "lan"}, status["addresses"])
            self.assertNotIn("error", status)
            event = await page.wait_event(listener(lambda e: e["port"] == 51515))
            self.assertIsNotNone(event, "no remote.listener event")
            self.assertEqual({k: v for k, v in event.items() if k != "type"}, status)
            with open(settings_path(host)) as f:
                self.assertEqual(f.read(), '{"enabled":true,"port":51515,"v":1}')

            tokens = page.viewer_tokens(["user:alice", "user:bob"])
            ws, ok = await viewer(tokens[0])
            self.assertEqual(ok["type"], "hello-ok")
            self.assertEqual(ok["payload"]["scopes"], ["live.subscribe"])
            admitted = await page.wait_event(listener(lambda e: len(e["viewers"]) == 1))
            self.assertIsNotNone(admitted, "no event for the admitted viewer")
            entry = admitted["viewers"][0]
            self.assertEqual((entry["viewerId"], entry["account"], entry["ip"]),
                             (ok["payload"]["connId"], "alice", LAN))
            self.assertEqual(len((await page.call("remote.status", {}))["data"]["viewers"]), 1)

            # Disabling closes the viewer with 4001 and the port goes.
            status = (await page.call("remote.setEnabled", {"enabled": False}))["data"]
            self.assertEqual((status["enabled"], status["port"]), (False, None))
            self.assertEqual(await close_of(ws), (4001, "remote_access_disabled"))
            with open(settings_path(host)) as f:
                self.assertEqual(f.read(), '{"enabled":false,"port":51515,"v":1}')

            # Enabled again, with a viewer connected when the host terminates.
            await page.call("remote.setEnabled", {"enabled": True})
            ws, ok = await viewer(tokens[1])
            self.assertEqual(ok["type"], "hello-ok")
            host.proc.stdin.close()
            self.assertEqual(await close_of(ws, 20), (4001, "remote_access_disabled"))
        asyncio.run(go())
        self.assertEqual(host.close(keep=True), 0, host.log_text[-4000:])
        self.assertIn("[remote] bye ip=%s" % LAN, host.log_text)

        # The saved setting is taken up at the next launch: listening before any request.
        again = self.start(host.root)

        async def relaunch():
            page = await Page(again).open()
            status = (await page.call("remote.status", {}))["data"]
            self.assertEqual((status["enabled"], status["port"]), (True, 51515))
            (ws, ok) = await viewer(page.viewer_tokens(["user:carol"])[0])
            self.assertEqual(ok["type"], "hello-ok")
            await ws.close()
        asyncio.run(relaunch())
        self.assertEqual(again.close(keep=True), 0, again.log_text[-4000:])


    def test_viewer_receives_a_plugins_verified_telemetry_and_its_end(self):
        pkg = plugintest.make_package("com.test.ws", "ws")
        source = pkg["id"] + "@" + pkg["sha"]
        host = self.start()

        async def go():
            page = await Page(host).open()
            self.assertTrue((await page.call("stagePluginPackage", pkg["stage"]))["data"]["ok"])
            self.assertTrue((await page.arm(pkg))["data"]["ok"])
            await page.call("remote.setEnabled", {"enabled": True})
            # The share names the plugin by its id; the viewer of the share sees its source.
            self.assertEqual((await page.call("remote.shareSources", {"shareId": "team", "sources": [pkg["id"]]}))["data"],
                             {"ok": True})
            ws, ok = await viewer(page.viewer_tokens(["user:alice"], share="team")[0])
            self.assertEqual(ok["payload"]["shareId"], "team")
            await page.call("startRealtimePlugin", page.start_payload(pkg, {"mode": "ws-source"}))
            self.assertIsNotNone(await page.wait_event(plugintest.plugin_state(pkg["id"], "running")))
            self.assertIsNotNone(await page.wait_event(plugintest.batch_with_frame_of(pkg)), "no telemetry")
            await ws.send(json.dumps({"type": "live.subscribe", "payload": {"maxHz": 20}}))
            self.assertEqual(json.loads(await ws.recv())["type"], "subscribe-ok")
            # The replay starts with the declaration; live frames follow in sequence order.
            seqs = []
            while len(seqs) < 6:
                m = json.loads(await asyncio.wait_for(ws.recv(), 10 * SLACK))
                self.assertEqual(m["type"], "rt.batch")
                relayed = m["frames"][0]
                self.assertEqual((relayed["source"], relayed["provenance"]), (source, "verified"))
                if not seqs:
                    self.assertIn("declare", relayed)
                seqs.append(relayed["seq"])
            self.assertEqual(seqs, sorted(seqs))
            # Stopping the plugin ends its source for the viewer.
            await page.call("stopRealtimePlugin", {"pluginId": pkg["id"]})
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 10 * SLACK))
                if m["type"] != "rt.batch":
                    break
            self.assertEqual(m["type"], "rt.source")
            self.assertEqual({k: m["payload"][k] for k in ("source", "state", "shareId")},
                             {"source": source, "state": "ended", "shareId": "team"})
            self.assertGreaterEqual(m["payload"]["lastSeq"], seqs[-1])
            await ws.close()
        asyncio.run(go())
        self.assertEqual(host.close(keep=True), 0, host.log_text[-4000:])


if __name__ == "__main__":
    unittest.main()
