"""Player requests through the headless host (no windows, so no layer host): decode
players created by "createNativePlayer" in pixel and export mode on a video made with
ffmpeg at test time, the export fallback for a file the decode player cannot open, the
refusals of layer display without a host, and each operation's reply and errors."""

import asyncio
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host  # noqa: E402

kvnhost.require_websockets()
if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)

PIXEL_FRAME_TAG = 0x4B564E52


def run(coro):
    return asyncio.run(coro)


class Page:
    """A page connection: requests by id; pixel frames and notices are kept as they come."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.frames = []    # (playerID, width, height, pts, epoch, whole): whole = tag and size match
        self.notices = []
        self.replies = {}

    async def pump(self, timeout):
        m = await asyncio.wait_for(self.ws.recv(), timeout)
        if isinstance(m, bytes):
            tag, pid, w, h, pts, epoch = struct.unpack_from("<Iiiidi", m)
            whole = tag == PIXEL_FRAME_TAG and len(m) == 28 + w * h * 4
            self.frames.append((pid, w, h, pts, epoch, whole))
            return
        j = json.loads(m)
        if "id" in j:
            self.replies.setdefault(j["id"], []).append(j)
        else:
            self.notices.append(j)

    async def request(self, type_, payload, timeout=30):
        self.next_id += 1
        i = self.next_id
        await self.ws.send(json.dumps({"id": i, "type": type_, "payload": payload}))
        deadline = time.monotonic() + timeout
        while i not in self.replies:
            await self.pump(max(0.01, deadline - time.monotonic()))
        reply = self.replies[i][0]
        del reply["id"]
        return reply

    async def settle(self, seconds):
        """Reads whatever arrives for `seconds`."""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                await self.pump(deadline - time.monotonic())
        except asyncio.TimeoutError:
            pass


class PlayerRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvn-players-")
        cls.movie = os.path.join(cls.dir, "lap one.mp4")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", cls.movie], check=True)
        # A video the decode player cannot open (no MP4 container).
        cls.webm = os.path.join(cls.dir, "lap.webm")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1",
             "-c:v", "libvpx", cls.webm], check=True)
        cls.host = Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def page(self, body):
        async def go():
            ws, hello = await self.host.page()
            try:
                return await body(Page(ws), hello["data"])
            finally:
                await ws.close()
        return run(go())

    def test_capabilities_without_a_layer_host(self):
        caps = self.page(lambda page, hello: asyncio.sleep(0, hello["capabilities"]))
        self.assertNotIn("player.nativeLayer.v1", caps)
        self.assertNotIn("player.nativeLayer.multiWindow.v1", caps)

    def test_refusals(self):
        movie = self.movie
        cases = [
            ({"playerID": 0, "path": movie, "decoder": "kvn"}, "Invalid parameters"),
            ({"path": movie, "decoder": "kvn"}, "Invalid parameters"),
            ({"playerID": 3, "decoder": "kvn"}, "Invalid parameters"),
            ({"playerID": 3, "path": movie, "decoder": "kvn", "display": "layer"}, "Native layer unavailable"),
            ({"playerID": 3, "path": movie, "display": "layer", "hostId": "POPOUT"}, "Target layer host is not ready"),
            ({"playerID": 3, "path": os.path.join(self.dir, "gone.mp4"), "decoder": "kvn"}, None),
        ]

        async def body(page, _):
            out = []
            for payload, _ in cases:
                out.append(await page.request("createNativePlayer", payload))
            await page.settle(0.3)
            return out, page.replies

        got, replies = self.page(body)
        for (payload, want), reply in zip(cases, got):
            with self.subTest(payload=payload):
                self.assertIn("error", reply)
                if want:
                    self.assertEqual(reply, {"error": want})
        self.assertTrue(all(len(r) == 1 for r in replies.values()), replies)

    def test_pixel_player_operations(self):
        async def body(page, _):
            info = await page.request("createNativePlayer", {"playerID": 7, "path": self.movie, "decoder": "kvn"})
            out = {"info": info}
            out["seek"] = await page.request("playerSeek", {"playerID": 7, "timeSec": 1.0, "exact": True,
                                                            "seekGen": 4})
            out["step"] = await page.request("playerStep", {"playerID": 7, "frames": 2})
            out["size"] = await page.request("playerSetSize", {"playerID": 7, "width": 9, "height": 9})
            out["rect"] = await page.request("playerSetLayerRect", {"playerID": 7, "x": 0, "y": 0, "width": 5,
                                                                    "height": 5})
            out["credits"] = await page.request("playerFrameCredits", {"playerID": 7, "credits": 1})
            out["probe"] = await page.request("probeVideoMetadata", {"playerID": 7, "filePath": self.movie})
            out["destroy"] = await page.request("destroyNativePlayer", {"playerID": 7})
            out["again"] = await page.request("destroyNativePlayer", {"playerID": 7, "reason": "twice"})
            out["time"] = await page.request("playerGetTime", {"playerID": 7})
            out["stepGone"] = await page.request("playerStep", {"playerID": 7, "frames": 1})
            out["creditsGone"] = await page.request("playerFrameCredits", {"playerID": 7, "credits": 1})
            out["move"] = await page.request("playerMoveLayer", {"playerID": 7, "hostId": "X", "generation": 1})
            out["frames"] = list(page.frames)
            return out

        out = self.page(body)
        info = out["info"]["data"]
        self.assertEqual((info["display"], info["decoder"], info["videoWidth"]), ("pixels", "kvn_decode", 64))
        self.assertAlmostEqual(info["duration"], 2.0, delta=0.1)
        self.assertEqual(out["seek"]["data"]["seekEpoch"], 4)
        self.assertAlmostEqual(out["seek"]["data"]["time"], 1.0, delta=0.001)
        self.assertEqual(out["step"]["data"]["success"], True)
        self.assertAlmostEqual(out["step"]["data"]["time"], 1.08, delta=0.001)
        size = out["size"]["data"]
        self.assertEqual(sorted(size), ["duration", "paused", "rate", "success", "time"])
        self.assertEqual(out["rect"], {"data": {"stale": True, "success": False}})
        self.assertEqual(out["credits"], {"data": {"ignored": True}})
        self.assertEqual(out["probe"], {"error": "Unsupported decoder operation"})
        self.assertEqual(out["destroy"]["data"]["success"], True)
        self.assertEqual(out["again"], {"data": {"success": True}})
        self.assertEqual(out["time"], {"error": "player not found"})
        self.assertEqual(out["stepGone"], {"error": "player not found"})
        self.assertEqual(out["creditsGone"], {"error": "Unknown bridge message type: playerFrameCredits"})
        self.assertEqual(out["move"], {"data": {"success": False, "hostId": "", "generation": 0}})
        # The seek's picture and the step's pictures, of player 7 under the seek's epoch.
        frames = out["frames"]
        self.assertGreaterEqual(len(frames), 3, frames)
        self.assertTrue(all(f[0] == 7 and f[1:3] == (64, 48) and f[4] == 4 and f[5] for f in frames), frames)
        log = self.host.log()
        self.assertIn("[KVN] destroyNativePlayer id=7 reason=twice", log)
        self.assertIn("[KVN] destroyNativePlayer id=7 not found (already gone)", log)

    def test_export_player_and_its_fallback(self):
        async def body(page, _):
            info = await page.request("createNativePlayer", {"playerID": 21, "path": self.movie, "mode": "export",
                                                             "width": 32, "height": 24})
            credits = await page.request("playerFrameCredits", {"playerID": 21, "credits": 3, "seekEpoch": 0})
            deadline = time.monotonic() + 20
            while len(page.frames) < 3 and time.monotonic() < deadline:
                await page.pump(20)
            fallback = await page.request("createNativePlayer", {"playerID": 22, "path": self.webm,
                                                                 "mode": "export"})
            await page.settle(0.3)
            return info, credits, list(page.frames), fallback, page.replies

        info, credits, frames, fallback, replies = self.page(body)
        self.assertEqual(info["data"]["mode"], "export")
        self.assertEqual((info["data"]["width"], info["data"]["height"]), (32, 24))
        self.assertEqual(credits["data"]["accepted"], 3, credits)
        self.assertEqual([f[1:3] for f in frames[:3]], [(32, 24)] * 3)
        self.assertEqual([round(f[3], 3) for f in frames[:3]], [0.0, 0.04, 0.08])
        # The decode player cannot open a WebM file: the export falls back to a system
        # player, and the request is answered once whatever that player does.
        self.assertTrue("data" in fallback or "error" in fallback, fallback)
        self.assertTrue(all(len(r) == 1 for r in replies.values()), replies)
        self.assertIn("[KVN] shared decoder export fallback id=22: ", self.host.log())


if __name__ == "__main__":
    unittest.main()
