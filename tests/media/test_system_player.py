"""System media players through the headless host, as a page drives them: a small
H.264 file made with ffmpeg at test time, played from its path and as a file held by
the page (served here, the requests counted), pixel frames read from the socket."""

import asyncio
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host  # noqa: E402

kvnhost.require_websockets()
if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)

PIXEL_TAG = 0x4B564E52
BLOB_TAG = 0x4B564E42


class PageSession:
    """One page connection: requests with ids, frames kept, blob requests answered."""

    def __init__(self, ws, blob=None):
        self.ws = ws
        self.blob = blob
        self.frames = []
        self.blob_requests = []
        self.notices = []
        self.next_id = 0

    async def pump(self, timeout=20):
        m = await asyncio.wait_for(self.ws.recv(), timeout)
        if isinstance(m, bytes):
            tag, pid, w, h = struct.unpack_from("<IiII", m, 0)
            (pts,) = struct.unpack_from("<d", m, 16)
            (epoch,) = struct.unpack_from("<i", m, 24)
            self.assert_true(tag == PIXEL_TAG and len(m) == 28 + w * h * 4)
            self.frames.append({"playerID": pid, "width": w, "height": h, "pts": pts, "epoch": epoch})
            return None
        msg = json.loads(m)
        if msg.get("type") == "readBlobChunk":
            self.blob_requests.append(msg)
            data = self.blob[msg["offset"]:msg["offset"] + msg["length"]]
            await self.ws.send(struct.pack("<III", BLOB_TAG, msg["playerID"], msg["reqId"]) + data)
            return None
        if "id" not in msg:
            self.notices.append(msg)
            return None
        return msg

    @staticmethod
    def assert_true(ok):
        if not ok:
            raise AssertionError("malformed pixel frame")

    async def request(self, type_, payload):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "type": type_, "payload": payload}))
        while True:
            msg = await self.pump()
            if msg is not None and msg.get("id") == self.next_id:
                return msg

    async def frame_of_epoch(self, epoch):
        while not any(f["epoch"] == epoch for f in self.frames):
            await self.pump()
        return next(f for f in self.frames if f["epoch"] == epoch)


class SystemPlayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvn-sysplayer-")
        cls.movie = os.path.join(cls.dir, "lap two.mp4")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", cls.movie], check=True)
        with open(cls.movie, "rb") as f:
            cls.bytes = f.read()
        cls.host = Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_page(self, body, blob=None):
        async def go():
            ws, _ = await self.host.page()
            try:
                return await body(PageSession(ws, blob))
            finally:
                await ws.close()
        return asyncio.run(go())

    def test_pixel_frames_seek_and_time(self):
        async def body(page):
            created = await page.request("createNativePlayer", {"playerID": 21, "path": self.movie,
                                                                "width": 160, "height": 90})
            first = await page.frame_of_epoch(0)
            seek = await page.request("playerSeek", {"playerID": 21, "timeSec": 1.0, "seekGen": 4, "exact": True})
            at = await page.frame_of_epoch(4)
            time = await page.request("playerGetTime", {"playerID": 21})
            gone = await page.request("destroyNativePlayer", {"playerID": 21})
            after = await page.request("playerGetTime", {"playerID": 21})
            return created, first, seek, at, time, gone, after

        created, first, seek, at, time, gone, after = self.run_page(body)
        data = created["data"]
        self.assertAlmostEqual(data.pop("duration"), 2.0, delta=0.1)
        self.assertEqual(data, {"success": True, "videoWidth": 160, "videoHeight": 90, "display": "pixels",
                                "layerError": ""})
        self.assertEqual((first["playerID"], first["width"], first["height"]), (21, 160, 90))
        self.assertEqual(seek["data"], {"success": True, "time": 1.0, "seekGen": 4, "seekEpoch": 4})
        self.assertAlmostEqual(at["pts"], 1.0, places=3)
        self.assertEqual(time["data"]["paused"], True)
        self.assertAlmostEqual(time["data"]["time"], 1.0, places=3)
        self.assertEqual(gone["data"], {"success": True})
        self.assertEqual(after, {"id": after["id"], "error": "player not found"})

    def test_page_held_file(self):
        async def body(page):
            created = await page.request("createNativePlayer", {
                "playerID": 22, "path": "kvn-blob://lap", "fileSize": len(self.bytes), "width": 0, "height": -1})
            first = await page.frame_of_epoch(0)
            await page.request("destroyNativePlayer", {"playerID": 22})
            return created, first, page.blob_requests

        created, first, requests = self.run_page(body, blob=self.bytes)
        self.assertEqual(created["data"]["videoWidth"], 160)
        # Width 0 and height -1 mean 1280 x 720: the picture is scaled to fit.
        self.assertEqual((first["width"], first["height"]), (1280, 720))
        self.assertTrue(requests)
        self.assertLessEqual(len(requests), 6, "read ahead in large requests")
        self.assertTrue(all(r["playerID"] == 22 and r["length"] <= 2097152 for r in requests))


if __name__ == "__main__":
    unittest.main()
