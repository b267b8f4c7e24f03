"""Page hello, deadlines, plugin sockets, binary frames and the current-page role,
driven through the headless host with an independent WebSocket client."""

import asyncio
import json
import struct
import time
import unittest

import kvnhost
from kvnhost import HostTestCase, closed_within, request

kvnhost.require_websockets()
import websockets  # noqa: E402


def run(coro):
    return asyncio.run(coro)


class PageHelloTest(HostTestCase):
    def test_hello_right_token_is_answered_and_connection_stays(self):
        async def go():
            ws, reply = await self.host.page()
            self.assertEqual(reply["id"], "h")
            self.assertEqual(reply["data"]["protocol"], 2)
            again = await request(ws, "nope", id_=5)
            self.assertEqual(again, {"id": 5, "error": "Unknown bridge message type: nope"})
            await ws.close()
        run(go())

    def test_bad_first_messages_close_without_reply(self):
        t = self.host.token
        bad = [
            json.dumps({"type": "hello", "payload": {"token": t[:-1]}}),  # one character short
            "this is not json",
            json.dumps({"type": "hello", "payload": {"token": t.upper() if t.upper() != t else "0" * 32}}),
            json.dumps({"type": "setAppVersion", "payload": {"version": "9"}}),
        ]

        async def go(msg):
            async with websockets.connect(self.host.url(), origin="null") as ws:
                await ws.send(msg)
                took = await closed_within(ws, 5)
                self.assertIsNotNone(took, "connection stayed open")
                self.assertEqual(ws.close_code, 1006)  # cancelled: no close frame
        for msg in bad:
            with self.subTest(msg=msg):
                run(go(msg))

    def test_silent_page_is_cancelled_after_3s(self):
        async def go():
            async with websockets.connect(self.host.url(), origin="null") as ws:
                start = time.monotonic()
                took = await closed_within(ws, 15)
                self.assertIsNotNone(took)
                self.assertGreater(time.monotonic() - start, 2.5)
                self.assertLess(time.monotonic() - start, 10)
        run(go())
        self.assertIn("[KVN] WS client sent no hello in time; closing", self.host.log())

    def test_plugin_socket_silent_is_cancelled_after_1s(self):
        async def go():
            async with websockets.connect(self.host.url()) as ws:  # no Origin: a plugin socket
                start = time.monotonic()
                took = await closed_within(ws, 15)
                self.assertIsNotNone(took)
                elapsed = time.monotonic() - start
                self.assertGreater(elapsed, 0.7)
                self.assertLess(elapsed, 2.8)  # well before the 3 s page deadline
        run(go())
        self.assertIn("[KVN] plugin sent no capability hello in time; closing", self.host.log())

    def test_plugin_first_message_is_refused_with_4401(self):
        async def go():
            async with websockets.connect(self.host.url()) as ws:
                await ws.send(json.dumps({"type": "hello", "payload": {"role": "source", "token": "x"}}))
                self.assertIsNotNone(await closed_within(ws, 5))
                self.assertEqual(ws.close_code, 4401)
                self.assertEqual(ws.close_reason, "E_TOKEN_SIGNATURE")
        run(go())

    def test_binary_header_table_keeps_reading(self):
        blob = 0x4B564E42
        audio = 0x4B564E41
        frames = [
            b"abc",                                                # 3 bytes: ignored
            struct.pack("<I", blob) + b"xyz",                      # 7 bytes: read as JSON, ignored
            struct.pack("<II", blob, 9) + b"ab",                   # older blob form (10 bytes)
            struct.pack("<III", blob, 4, 9) + b"data",            # blob chunk for nobody
            struct.pack("<IIII", audio, 48000, 2, 4) + b"12345",   # export audio, one byte too long: dropped
            struct.pack("<IIII", audio, 48000, 2, 4) + b"1234",    # no export ingress yet: dropped
            struct.pack("<I", audio) + b"\x00" * 8,                # 12 bytes with the audio tag: JSON, ignored
        ]

        async def go():
            ws, _ = await self.host.page()
            for f in frames:
                await ws.send(f)
            reply = await request(ws, "still-reading", id_=1)
            self.assertEqual(reply["error"], "Unknown bridge message type: still-reading")
            # A short frame that is valid JSON is dispatched.
            await ws.send(json.dumps({"type": "x", "id": 2}).encode())
            self.assertEqual(json.loads(await ws.recv())["id"], 2)
            await ws.close()
        run(go())

    def test_second_page_takes_the_role_and_closing_it_clears_the_role(self):
        async def go():
            first, _ = await self.host.page()
            second, _ = await self.host.page(origin="kvn://" + kvnhost.WEB_HOST)
            replaced = await request(first, "startRealtimePlugin", {"pluginId": "p"}, id_=1)
            self.assertEqual(replaced, {"id": 1, "error": "E_PAGE_REPLACED"})
            current = await request(second, "startRealtimePlugin", {"pluginId": "p"}, id_=2)
            self.assertNotEqual(current.get("error"), "E_PAGE_REPLACED")
            # A repeated hello on the older page is an ordinary request: it does not take the role back.
            again = await request(first, "hello", {"token": self.host.token}, id_=3)
            self.assertEqual(again["data"]["protocol"], 2)
            self.assertEqual((await request(first, "startRealtimePlugin", {}, id_=4))["error"], "E_PAGE_REPLACED")
            # Closing the current page clears the role: the older page is no longer refused.
            await second.close()
            for _ in range(50):
                r = await request(first, "startRealtimePlugin", {}, id_=5)
                if r.get("error") != "E_PAGE_REPLACED":
                    break
                await asyncio.sleep(0.05)
            self.assertNotEqual(r.get("error"), "E_PAGE_REPLACED")
            await first.close()
        run(go())

    def test_large_page_message_is_taken(self):
        async def go():
            ws, _ = await self.host.page()
            # Tens of MiB; slow under the thread sanitizer.
            reply = await request(ws, "big", {"pad": "a" * (20 << 20)}, id_=1, timeout=300)
            self.assertEqual(reply["error"], "Unknown bridge message type: big")
            await ws.close()
        run(go())


if __name__ == "__main__":
    unittest.main()
