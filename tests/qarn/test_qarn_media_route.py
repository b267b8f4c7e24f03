"""QARN media through kvn-headless-host: containers chosen with --select, virtual videos
prepared, probed and disposed over the bridge, and their bytes read through the plain
HTTP route on the bridge's port, checked against Python's zipfile."""

import asyncio
import http.client
import os
import random
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host, request  # noqa: E402
from qarn_zip import entry_payload  # noqa: E402

kvnhost.require_websockets()


def sample(size, seed):
    """Half telemetry-like text, half noise: deflates to a real mix of block kinds."""
    rng = random.Random(seed)
    text = b"".join(b"lap %d t=%.3f rpm=%d\n" % (i, rng.random() * 90, rng.randrange(9000))
                    for i in range(size // 48))
    noise = rng.randbytes(size - len(text) if size > len(text) else 0)
    return (text + noise)[:size]


class MediaRouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kvn-qarn-route-")
        cls.video = sample(1_300_000, 7)
        cls.zip = os.path.join(cls.tmp.name, "session one.qarn")
        with zipfile.ZipFile(cls.zip, "w") as z:
            z.writestr("notes.txt", "lap times")
            z.writestr("video.mp4", cls.video, zipfile.ZIP_DEFLATED)
            z.writestr("stored.mp4", cls.video[:200_000], zipfile.ZIP_STORED)
        # A long, highly compressible entry whose index build keeps the index queue busy
        # while a later video waits behind it.
        # Copies under other names are other containers, each with a build of its own.
        cls.slow = [os.path.join(cls.tmp.name, "slow%d.qarn" % i) for i in range(3)]
        with zipfile.ZipFile(cls.slow[0], "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("slow.mp4", "w") as w:
                block = bytes(1 << 20)
                for _ in range(160):
                    w.write(block)
            z.writestr("late.mp4", cls.video[:300_000])
        for copy in cls.slow[1:]:
            shutil.copyfile(cls.slow[0], copy)
        select = []
        for path in [cls.zip] + cls.slow:
            select += ["--select", path]
        cls.host = Host(args=select)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.tmp.cleanup()

    def bridge(self, calls):
        """Runs the (type, payload) requests in order on one page connection."""
        async def go():
            ws, hello = await self.host.page(origin="kvn://" + kvnhost.WEB_HOST)
            out = [hello]
            for type_, payload in calls:
                out.append(await request(ws, type_, payload, id_=len(out)))
            await ws.close()
            return out
        return asyncio.run(go())

    def prepare(self, path, name):
        reply = self.bridge([("prepareQarnVirtualVideo", entry_payload(path, name))])[1]
        self.assertIn("data", reply, reply)
        return reply["data"]

    def ready(self, token):
        for _ in range(600):
            data = self.bridge([("probeQarnVirtualVideo", {"token": token})])[1]["data"]
            if data["status"] != 0:
                return data
            time.sleep(0.05)
        self.fail("index never ready")

    def fetch(self, path, method="GET", headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=20)
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body

    def test_capabilities_list_the_qarn_features(self):
        caps = self.bridge([])[0]["data"]["capabilities"]
        self.assertLess(caps.index("qarn.virtualVideo"), caps.index("qarn.dropGrant"))

    def test_deflated_and_stored_entries_read_byte_exact_through_the_route(self):
        data = self.prepare(self.zip, "video.mp4")
        token = data["token"]
        self.assertEqual(data["url"], "http://127.0.0.1:%d/__qarn_video__/%s" % (self.host.port, token))
        self.assertEqual(self.prepare(self.zip, "video.mp4")["token"], token)  # the same video
        probe = self.ready(token)
        self.assertEqual((probe["status"], probe["readyPrefix"], probe["error"]), (1, len(self.video), ""))
        path = "/__qarn_video__/" + token
        n = len(self.video)
        rng = random.Random(11)
        ranges = [(0, 0), (0, n - 1), (n - 1, n - 1), (65535, 65536)]
        ranges += [(a, min(n - 1, a + rng.randrange(1, 200_000))) for a in (rng.randrange(n) for _ in range(10))]
        for a, b in ranges:
            status, headers, body = self.fetch(path, headers={"Range": "bytes=%d-%d" % (a, b)})
            self.assertEqual(status, 206, (a, b))
            self.assertEqual(headers["content-range"], "bytes %d-%d/%d" % (a, b, n))
            self.assertEqual(body, self.video[a:b + 1], (a, b))
        status, headers, body = self.fetch(path)
        self.assertEqual((status, headers["content-length"], headers["accept-ranges"]), (200, str(n), "bytes"))
        self.assertEqual(body, self.video)
        status, headers, body = self.fetch(path, "HEAD", {"Range": "bytes=-100"})
        self.assertEqual((status, headers["content-range"], body), (206, "bytes %d-%d/%d" % (n - 100, n - 1, n), b""))

        stored = self.prepare(self.zip, "stored.mp4")
        self.assertEqual(stored["status"], 1)
        status, _, body = self.fetch("/__qarn_video__/" + stored["token"], headers={"Range": "bytes=199990-"})
        self.assertEqual((status, body), (206, self.video[199_990:200_000]))

        # The page's own origin may read the answer from script.
        _, headers, _ = self.fetch(path, "HEAD", {"Origin": "kvn://" + kvnhost.WEB_HOST})
        self.assertEqual(headers["access-control-allow-origin"], "kvn://" + kvnhost.WEB_HOST)

    def test_refusals(self):
        token = self.prepare(self.zip, "stored.mp4")["token"]
        n = 200_000
        cases = [
            ("GET", "/__qarn_video__/unknown", {}, 404, b"QARN video not registered"),
            ("GET", "/__qarn_source__/unknown", {}, 404, b"QARN source not registered"),
            ("POST", "/__qarn_video__/" + token, {}, 405, b""),
            ("GET", "/__qarn_video__/" + token, {"Range": "bytes=%d-" % n}, 416, b""),
            ("GET", "/__qarn_video__/" + token, {"Range": "bytes=0-1,5-9"}, 416, b""),
            # The bridge's own checks come first: a foreign Host or Origin is refused.
            ("GET", "/__qarn_video__/" + token, {"Host": "example.com"}, 403, b""),
            ("GET", "/__qarn_video__/" + token, {"Origin": "https://example.com"}, 403, b""),
            # Other plain requests keep the bridge's answer.
            ("GET", "/__other__/" + token, {}, 400, b""),
        ]
        for method, path, headers, status, body in cases:
            got = self.fetch(path, method, headers)
            self.assertEqual((got[0], got[2]), (status, body), (method, path, headers))
            if status == 416:
                self.assertEqual(got[1]["content-range"], "bytes */%d" % n)

    def test_dispose_ends_a_read_waiting_for_the_index_and_forgets_the_video(self):
        async def go():
            ws, _ = await self.host.page(origin="kvn://" + kvnhost.WEB_HOST)
            # Index builds run one at a time: the late video waits behind the slow ones.
            busy = []
            for path in self.slow:
                busy.append((await request(ws, "prepareQarnVirtualVideo", entry_payload(path, "slow.mp4")))["data"])
            late = (await request(ws, "prepareQarnVirtualVideo", entry_payload(self.slow[0], "late.mp4")))["data"]
            reader, writer = await asyncio.open_connection("127.0.0.1", self.host.port)
            writer.write(b"GET /__qarn_video__/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                         % (late["token"].encode(), self.host.port))
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
            still = await request(ws, "probeQarnVirtualVideo", {"token": late["token"]})
            disposed = await request(ws, "disposeQarnVirtualVideo", {"token": late["token"]})
            rest = await asyncio.wait_for(reader.read(), 20)  # the route ends the answer
            writer.close()
            gone = await request(ws, "probeQarnVirtualVideo", {"token": late["token"]})
            for video in busy:
                await request(ws, "disposeQarnVirtualVideo", {"token": video["token"]})
            await ws.close()
            return head, still, disposed, rest, gone, late["token"]

        head, still, disposed, rest, gone, token = asyncio.run(go())
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertEqual(still["data"]["status"], 0, "the read did not wait for the index")
        self.assertEqual(disposed["data"], {"success": True})
        self.assertEqual(rest, b"")
        self.assertEqual(gone["error"], "QARN virtual video not found")
        self.assertEqual(self.fetch("/__qarn_video__/" + token)[0], 404)

if __name__ == "__main__":
    unittest.main()
