"""Page requests served by the dispatcher, through the headless host."""

import asyncio
import json
import unittest

import kvnhost
from kvnhost import HostTestCase, request

kvnhost.require_websockets()

# Only what this build serves: the remote rows not served yet and multi-window layers are
# listed once their modules serve them.
CAPABILITIES = [
    "hello", "tokenInHello", "originCheck", "hostCheck", "loopbackOnly", "restrictedFileWrite",
    "shell.openExternal", "qarn.virtualVideo", "audio.extractRange", "export.audioEnd", "qarn.dropGrant",
    # "player.nativeLayer.v1" only with a ready main layer host: none without windows
    "authDeviceProof", "getAuthDeviceIdentity", "signAuthDeviceChallenge",
    "startRealtimePlugin", "bmsTelemetryUrl", "stopRealtimePlugin", "stagePluginPackage", "unstagePluginPackage",
    "armPluginRpc", "rt.publish", "remote.status", "remote.setEnabled", "remote.shareSources", "remoteShareSources",
    "remote.revoke", "remote.kick", "remote.connect", "remote.renew", "remote.disconnect",
]


def run(coro):
    return asyncio.run(coro)


class DispatcherTest(HostTestCase):
    def test_hello_reply(self):
        async def go():
            ws, reply = await self.host.page()
            data = reply["data"]
            self.assertEqual(data["protocol"], 2)
            self.assertEqual(data["hardened"], True)
            self.assertEqual(data["pluginDeveloperMode"], False)
            self.assertEqual(data["capabilities"], CAPABILITIES)
            self.assertEqual(data["nativeVersion"], "1.2.3")
            self.assertEqual(data["appVersion"], "")
            self.assertRegex(data["installationId"], r"^[0-9A-F]{32}$")
            self.assertRegex(data["sessionHandle"], r"^[0-9a-f]{32}$")
            # The same identity on every hello of the process.
            again = await request(ws, "hello", {}, id_=2)
            self.assertEqual(again["data"]["installationId"], data["installationId"])
            self.assertEqual(again["data"]["sessionHandle"], data["sessionHandle"])
            await ws.close()
        run(go())
        # The installation id is kept in the user defaults.
        with open(self.host.home + "/.config/Korvane/defaults.json") as f:
            self.assertRegex(json.load(f)["KVNHostInstallationId"], r"^[0-9A-F]{32}$")

    def test_requests_served_without_windows(self):
        cases = [
            # (type, payload or None, expected reply without id)
            ("noSuchType", {}, {"error": "Unknown bridge message type: noSuchType"}),
            ("pullQarnFiles", None, {"data": []}),
            ("promptOpenDirectory", None, {"data": {"cancelled": True}}),
            ("setAlwaysOnTop", {"alwaysOnTop": True}, {"data": {"success": True, "alwaysOnTop": True}}),
            ("setAlwaysOnTop", {"enabled": False}, {"data": {"success": True, "alwaysOnTop": False}}),
            ("isAlwaysOnTop", {"id": "main"}, {"data": {"success": True, "alwaysOnTop": False}}),
            ("getAlwaysOnTop", None, {"data": {"success": True, "alwaysOnTop": False}}),
            ("toggleFullscreenNative", {"hostId": "0000-HOST"}, {"error": "Fullscreen host is closed or unavailable"}),
            ("setUILanguage", {"language": "de"}, {"data": {"success": True}}),
            ("createNativePlayer", {"playerID": 1}, {"error": "Invalid parameters"}),
            ("remote.connect", None, {"error": "request_invalid"}),
            # Served by the package store: an empty request names no package.
            ("stagePluginPackage", {}, {"error": "package hash mismatch"}),
        ]

        async def go():
            ws, _ = await self.host.page()
            for i, (type_, payload, want) in enumerate(cases):
                with self.subTest(type=type_, payload=payload):
                    reply = await request(ws, type_, payload, id_=i)
                    self.assertEqual(reply, dict(want, id=i))
            # Messages without id get replies without id; a non-string type is unknown.
            self.assertEqual(await request(ws, "nope"), {"error": "Unknown bridge message type: nope"})
            self.assertEqual(await request(ws, 12, id_="n"), {"id": "n", "error": "Unknown bridge message type: 12"})
            await ws.close()
        run(go())

    def test_audio_end_gets_no_reply(self):
        async def go():
            ws, _ = await self.host.page()
            await ws.send(json.dumps({"id": 1, "type": "audioEnd"}))
            reply = await request(ws, "setAppVersion", None, id_=2)
            self.assertEqual(reply["id"], 2)
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.3)
            await ws.close()
        run(go())

    def test_set_app_version(self):
        async def go():
            ws, _ = await self.host.page()
            # Without payload: handled with {}; nothing set yet.
            self.assertEqual((await request(ws, "setAppVersion", id_=1))["data"], {"version": "1.0.0"})
            self.assertEqual((await request(ws, "setAppVersion", {"version": "3.1.0"}, id_=2))["data"], {"version": "3.1.0"})
            self.assertEqual((await request(ws, "setAppVersion", {"version": ""}, id_=3))["data"], {"version": "3.1.0"})
            self.assertEqual((await request(ws, "setAppVersion", {"version": 5}, id_=4))["data"], {"version": "3.1.0"})
            hello = await request(ws, "hello", {}, id_=5)
            self.assertEqual(hello["data"]["appVersion"], "3.1.0")
            await ws.close()
        run(go())

    def test_open_external_url_rule(self):
        refused = [
            "javascript:alert(1)", "file:///etc/passwd", "https:///nohost", "https://host.example/a b",
            "https://host.example\\x", "https://host.example/" + "a" * (8193 - 21), "", "mailto:a@b.example",
        ]
        passes = ["HTTPS://HOST.EXAMPLE/", "http://127.0.0.1:1/", "https://host.example/" + "a" * (8192 - 21)]

        async def go():
            ws, _ = await self.host.page()
            for url in refused:
                with self.subTest(url=url[:40]):
                    reply = await request(ws, "shell.openExternal", {"url": url}, id_=1)
                    self.assertEqual(reply, {"id": 1, "error": "url must be http or https"})
            reply = await request(ws, "shell.openExternal", {}, id_=2)
            self.assertEqual(reply["error"], "url must be http or https")
            for url in passes:
                with self.subTest(url=url[:40]):
                    # The check passes; a host without a desktop cannot open it.
                    reply = await request(ws, "shell.openExternal", {"url": url}, id_=3)
                    self.assertEqual(reply, {"id": 3, "error": "failed to open url"})
            await ws.close()
        run(go())

    def test_deeply_nested_messages_are_refused_and_the_host_lives_on(self):
        deep = "[" * 1000000 + "]" * 1000000
        # Ignored like malformed JSON (a reply with the id "d" would show one was served);
        # the connection stays and is read on.
        after_hello = [
            ("a million nested arrays", deep),
            ("a request whose payload holds them", '{"id":"d","type":"getAlwaysOnTop","payload":{"x":' + deep + "}}"),
            ("nested objects", '{"id":"d","type":"hello","payload":' + '{"a":' * 200000 + "1" + "}" * 200000 + "}"),
            ("129 levels", '{"id":"d","type":"getAlwaysOnTop","payload":' + "[" * 128 + "]" * 128 + "}"),
        ]

        async def go():
            ws, _ = await self.host.page()
            for i, (name, text) in enumerate(after_hello):
                with self.subTest(name):
                    await ws.send(text)
                    self.assertEqual(await request(ws, "getAlwaysOnTop", None, id_=i),
                                     {"id": i, "data": {"success": True, "alwaysOnTop": False}})
            # 128 levels (message, payload and 126 arrays) are still served.
            reply = await request(ws, "noSuchType", {"x": json.loads("[" * 126 + "]" * 126)}, id_="ok")
            self.assertEqual(reply, {"id": "ok", "error": "Unknown bridge message type: noSuchType"})
            await ws.close()

            # A deep first message is not a valid hello: that connection is dropped, the
            # next page's hello is answered.
            import websockets
            # 3,000 levels stay under the 8 KiB allowed before a hello, so the depth
            # check (not the size limit, which could close the connection while the
            # message is still being sent) is what refuses it.
            deep_hello = "[" * 3000 + "]" * 3000
            bad = await websockets.connect(self.host.url(), origin="null", max_size=None)
            await bad.send('{"type":"hello","payload":{"token":"%s","x":%s}}' % (self.host.token, deep_hello))
            self.assertIsNotNone(await kvnhost.closed_within(bad, 10))
            ws, reply = await self.host.page()
            self.assertIn("data", reply)
            await ws.close()
        run(go())

    def test_start_realtime_plugin_from_superseded_page(self):
        async def go():
            old, _ = await self.host.page()
            new, _ = await self.host.page()
            self.assertEqual(await request(old, "startRealtimePlugin", {"pluginId": "p"}, id_=1),
                             {"id": 1, "error": "E_PAGE_REPLACED"})
            # The current page reaches the plugin host, which refuses a start without a launch.
            self.assertEqual((await request(new, "startRealtimePlugin", {"pluginId": "p"}, id_=2))["error"],
                             "launch missing: decode/start payload has no launch object")
            await old.close()
            await new.close()
        run(go())


if __name__ == "__main__":
    unittest.main()
