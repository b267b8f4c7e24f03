#!/usr/bin/python3
"""One copy watching another, through two headless hosts in a network namespace of the
test's own: host A enables remote access and shares the source of a real plugin; host B's
page connects with a viewer token of A's and receives A's verified telemetry as
"remote.batch"; A restarts remote access, B's page is told with close code 4001 (final: no
retry) and connects again with its renewed token, resuming after the last sequence it
received; A's kick and revocation reach B's page as close codes.
Also the table of B's "remote." requests with their answers and errors. Skipped where
namespaces cannot be made."""

import asyncio
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins"))
import test_plugin_host as plugintest  # noqa: E402
import test_remote_host as remotetest  # noqa: E402

remotetest.enter_namespace(__file__)

ADDR = remotetest.LAN + ":51515"
DEAD = remotetest.LAN + ":51516"  # nobody listens: refused at once


def connection(cid, state, pred=lambda e: True):
    return lambda e: (e.get("type") == "remote.connection" and e.get("connectionId") == cid
                      and e.get("state") == state and pred(e))


def batch_of(cid):
    return lambda e: e.get("type") == "remote.batch" and e.get("connectionId") == cid


def frames(event):
    return [f for f in event["frames"] if "frame" in f]


class RemoteClientHostTest(unittest.TestCase):
    def setUp(self):
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            if h.proc.poll() is None:
                h.close()
            shutil.rmtree(h.root, ignore_errors=True)

    def start(self):
        host = plugintest.Host()
        self.hosts.append(host)
        return host

    def test_b_watches_a_resumes_after_a_restart_and_sees_kick_and_revocation(self):
        pkg = plugintest.make_package("com.test.ws", "ws")
        source = pkg["id"] + "@" + pkg["sha"]
        host_a, host_b = self.start(), self.start()

        async def go():
            a = await remotetest.Page(host_a).open()
            self.assertTrue((await a.call("stagePluginPackage", pkg["stage"]))["data"]["ok"])
            self.assertTrue((await a.arm(pkg))["data"]["ok"])
            await a.call("remote.setEnabled", {"enabled": True})
            self.assertEqual((await a.call("remote.shareSources", {"shareId": "team", "sources": [pkg["id"]]}))["data"],
                             {"ok": True})
            await a.call("startRealtimePlugin", a.start_payload(pkg, {"mode": "ws-source"}))
            self.assertIsNotNone(await a.wait_event(plugintest.plugin_state(pkg["id"], "running")))
            t = a.viewer_tokens(["user:bob", "user:bob", "user:carol"], share="team")
            t += a.viewer_tokens(["user:dan"], share="team", extra={"addr": ["8.8.8.8:51515", ADDR]})

            b = await plugintest.Page(host_b).open()
            for name in ("remote.connect", "remote.renew", "remote.disconnect"):
                self.assertIn(name, b.hello["capabilities"])

            # The requests' answers and errors.
            table = [
                ("remote.connect", {}, {"error": "request_invalid"}),
                ("remote.connect", {"connectionId": "x", "token": "t"}, {"error": "E_REMOTE_UNREACHABLE"}),
                ("remote.connect", {"connectionId": "x", "token": t[3], "addr": ["8.8.8.8:51515", 7, remotetest.LAN]},
                 {"error": "E_REMOTE_UNREACHABLE"}),
                ("remote.connect", {"connectionId": "x", "token": 5, "addr": [ADDR]}, {"error": "request_invalid"}),
                ("remote.renew", {"connectionId": "nobody", "token": "t"}, {"error": "E_SHARE_UNKNOWN"}),
                ("remote.renew", {"connectionId": "nobody"}, {"error": "request_invalid"}),
                ("remote.disconnect", {"connectionId": "nobody"}, {"data": {"ok": True}}),
                ("remote.disconnect", {}, {"data": {"ok": True}}),
            ]
            for kind, payload, want in table:
                reply = await b.call(kind, payload)
                self.assertEqual({k: v for k, v in reply.items() if k != "id"}, want, (kind, payload))

            # The first address is refused; the second is A's.
            reply = await b.call("remote.connect", {"connectionId": "w", "token": t[0], "addr": [DEAD, ADDR],
                                                    "maxHz": 20})
            self.assertEqual(reply["data"], {"ok": True, "connectionId": "w"})
            seen = []
            while True:
                e = await b.wait_event(lambda e: e.get("type") == "remote.connection")
                self.assertIsNotNone(e, seen)
                seen.append((e["state"], e.get("addr")))
                if e["state"] != "connecting":
                    break
            self.assertEqual(seen, [("connecting", DEAD), ("connecting", DEAD),
                                    ("connecting", ADDR), ("connected", ADDR)])
            before = []
            while len(before) < 5:
                e = await b.wait_event(batch_of("w"))
                self.assertIsNotNone(e, "no telemetry from A")
                self.assertEqual(e["shareId"], "team")
                for f in e["frames"]:
                    self.assertEqual((f["source"], f["provenance"]), (source, "verified"))
                before += frames(e)
            self.assertEqual((await b.call("remote.renew", {"connectionId": "w", "token": t[1]}))["data"], {"ok": True})
            await asyncio.sleep(0.5)

            # A restarts remote access: B is closed with 4001, which is final; B's page
            # connects again with the renewed token and the last sequence it received.
            await a.call("remote.setEnabled", {"enabled": True})
            after = []
            while True:
                e = await b.wait_event(lambda e: batch_of("w")(e) or e.get("type") == "remote.connection")
                self.assertIsNotNone(e)
                if e["type"] == "remote.connection":
                    self.assertEqual((e["state"], e.get("code"), e.get("reason")),
                                     ("closed", 4001, "remote_access_disabled"), e)
                    break
                before += frames(e)
            last = before[-1]["seq"]
            e = await b.wait_event(lambda e: e.get("type") == "remote.connection", timeout=2)
            self.assertIsNone(e, "tried again after 4001")
            reply = await b.call("remote.connect", {"connectionId": "w", "token": t[1], "addr": [ADDR],
                                                    "resume": {source: last}})
            self.assertEqual(reply["data"], {"ok": True, "connectionId": "w"})
            self.assertIsNotNone(await b.wait_event(connection("w", "connected")))
            while len(after) < 5:
                e = await b.wait_event(batch_of("w"))
                self.assertIsNotNone(e, "no telemetry after the reconnection")
                after += frames(e)
            first = after[0]
            self.assertTrue(first["seq"] == last + 1 or first.get("gap", {}).get("fromSeq") == last + 1,
                            (last, first))
            seqs = [f["seq"] for f in before + after]
            self.assertEqual(seqs, sorted(set(seqs)))  # nothing twice, in order

            # A kicks B.
            viewers = (await a.call("remote.status", {}))["data"]["viewers"]
            self.assertEqual([v["account"] for v in viewers], ["bob"])
            await a.call("remote.kick", {"viewerId": viewers[0]["viewerId"]})
            closed = await b.wait_event(connection("w", "closed"))
            self.assertEqual({k: closed.get(k) for k in ("addr", "code", "reason")},
                             {"addr": ADDR, "code": 4403, "reason": "kicked"})

            # A disconnect while connected ends with "closed" and the address.
            await b.call("remote.connect", {"connectionId": "d", "token": t[2], "addr": [ADDR]})
            self.assertIsNotNone(await b.wait_event(connection("d", "connected")))
            self.assertEqual((await b.call("remote.disconnect", {"connectionId": "d"}))["data"], {"ok": True})
            closed = await b.wait_event(connection("d", "closed"))
            self.assertEqual((closed.get("addr"), closed.get("code")), (ADDR, None))

            # The address from the token's own "addr" is used; revoking the share closes B.
            await b.call("remote.connect", {"connectionId": "v", "token": t[3]})
            self.assertIsNotNone(await b.wait_event(connection("v", "connected")))
            await a.call("remote.revoke", {"shareIds": ["team"]})
            closed = await b.wait_event(connection("v", "closed"))
            self.assertEqual((closed.get("code"), closed.get("reason")), (4403, "revoked"))
            return t
        tokens = []

        async def run():
            tokens.extend(await go())
        asyncio.run(run())
        for h in (host_b, host_a):
            self.assertEqual(h.close(keep=True), 0, h.log_text[-4000:])
            for token in tokens:  # no token, nor its signature, is ever logged
                self.assertNotIn(token.split(".")[-1], h.log_text)


if __name__ == "__main__":
    unittest.main()
