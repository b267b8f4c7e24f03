"""QARN media through kvn-headless-host: containers and plain video files chosen with
--select, virtual videos prepared, probed and disposed over the bridge, and their bytes
read through the plain HTTP route on the bridge's port, checked against Python's zipfile
and the files themselves."""

import asyncio
import hashlib
import http.client
import os
import random
import shutil
import socket
import sys
import tempfile
import time
import struct
import unittest
import zipfile
import zlib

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
        # A video the user chose as it is, in no container.
        cls.plain = os.path.join(cls.tmp.name, "onboard lap.mp4")
        with open(cls.plain, "wb") as f:
            f.write(cls.video[:700_000])
        # A long plain video (sparse): a client that does not read keeps its answer busy.
        cls.long = os.path.join(cls.tmp.name, "long run.mp4")
        with open(cls.long, "wb") as f:
            f.truncate(64 << 20)
        # A deflated entry damaged in the middle of its data: its index build fails.
        cls.broken = os.path.join(cls.tmp.name, "broken.qarn")
        text = b"".join(b"lap %d sector %d\n" % (i, i % 3) for i in range(60_000))
        with zipfile.ZipFile(cls.broken, "w") as z:
            z.writestr("video.mp4", text, zipfile.ZIP_DEFLATED)
        payload = entry_payload(cls.broken, "video.mp4")
        with open(cls.broken, "r+b") as f:
            at = payload["dataOffset"] + payload["compressedSize"] // 4
            f.seek(at)
            damaged = bytes(b ^ 0x5A for b in f.read(64))
            f.seek(at)
            f.write(damaged)
        # A long entry that repeats a 30,000-byte block: every byte after a checkpoint is
        # copied from the checkpoint's window, so a damaged window shows in every byte.
        cls.periodic_video = random.Random(5).randbytes(30_000) * 800
        cls.periodic = os.path.join(cls.tmp.name, "periodic.qarn")
        with zipfile.ZipFile(cls.periodic, "w") as z:
            z.writestr("lap.mp4", cls.periodic_video, zipfile.ZIP_DEFLATED)
        select = []
        for path in [cls.zip] + cls.slow + [cls.plain, cls.long, cls.broken, cls.periodic]:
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

    def raw(self, method, path, headers=None, rcvbuf=None):
        """Sends one request on a socket of its own and reads until the route closes it:
        (status, headers, exactly the bytes after the head)."""
        sock = socket.socket()
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(20)
        sock.connect(("127.0.0.1", self.host.port))
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.host.port]
        lines += ["%s: %s" % kv for kv in (headers or {}).items()]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        sock.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        return int(status_line.split()[1]), {k.lower(): v.strip() for k, v in
                                              (f.split(":", 1) for f in fields)}, rest

    def plain_payload(self, path):
        st = os.stat(path)
        return {"sourceName": os.path.basename(path), "sourceSize": st.st_size,
                "sourceModifiedMs": st.st_mtime_ns // 1000000, "videoName": os.path.basename(path),
                "mime": "video/mp4", "videoSize": st.st_size, "compressedSize": 0, "dataOffset": 0,
                "compressionMethod": 0}

    def prepare_plain(self, path):
        reply = self.bridge([("prepareQarnVirtualVideo", self.plain_payload(path))])[1]
        self.assertIn("data", reply, reply)
        return reply["data"]

    def test_a_plain_video_file_is_served_whole_from_offset_zero(self):
        data = self.prepare_plain(self.plain)
        expected = self.video[:700_000]
        self.assertEqual((data["status"], data["readyPrefix"]), (1, len(expected)))
        self.assertEqual(self.prepare_plain(self.plain)["token"], data["token"])
        path = "/__qarn_video__/" + data["token"]
        status, headers, body = self.fetch(path)
        self.assertEqual((status, headers["content-length"], body), (200, str(len(expected)), expected))
        status, _, body = self.fetch(path, headers={"Range": "bytes=699000-"})
        self.assertEqual((status, body), (206, expected[699_000:]))
        # Beyond the file, or deflated, it is no whole plain file.
        for changes in ({"videoSize": len(expected) + 1}, {"compressionMethod": 8, "compressedSize": 1000}):
            payload = dict(self.plain_payload(self.plain), **changes)
            reply = self.bridge([("prepareQarnVirtualVideo", payload)])[1]
            self.assertEqual(reply.get("error"), "invalid virtual video descriptor", changes)

    def test_head_answers_carry_no_body_whatever_their_status(self):
        stored = self.prepare(self.zip, "stored.mp4")["token"]
        broken = self.bridge([("prepareQarnVirtualVideo", entry_payload(self.broken, "video.mp4"))])[1]["data"]
        self.assertEqual(self.ready(broken["token"])["status"], 2)
        n = 200_000
        video = "/__qarn_video__/" + stored
        cases = [
            ("whole video", "HEAD", video, {}, 200),
            ("a range", "HEAD", video, {"Range": "bytes=10-19"}, 206),
            ("unknown video", "HEAD", "/__qarn_video__/unknown", {}, 404),
            ("unknown source", "HEAD", "/__qarn_source__/unknown", {}, 404),
            ("unknown video, page origin", "HEAD", "/__qarn_video__/unknown",
             {"Origin": "kvn://" + kvnhost.WEB_HOST}, 404),
            ("another method", "POST", video, {}, 405),
            ("range past the end", "HEAD", video, {"Range": "bytes=%d-" % n}, 416),
            ("failed index", "HEAD", "/__qarn_video__/" + broken["token"], {}, 500),
        ]
        for label, method, path, headers, status in cases:
            with self.subTest(label):
                got_status, got_headers, rest = self.raw(method, path, headers)
                self.assertEqual((got_status, rest), (status, b""))
                if method != "HEAD":
                    continue
                # The same headers as the GET answer, whose body has the length announced.
                get_status, get_headers, body = self.raw("GET", path, headers)
                self.assertEqual(get_status, status)
                self.assertEqual(got_headers, get_headers)
                self.assertEqual(int(got_headers["content-length"]), len(body))

        # Every connection of the route busy: 503, without a body either.
        long_video = "/__qarn_video__/" + self.prepare_plain(self.long)["token"]
        busy = []
        try:
            for _ in range(32):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(20)
                sock.connect(("127.0.0.1", self.host.port))
                busy.append(sock)
                sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (long_video.encode(), self.host.port))
                head = b""
                while b"\r\n\r\n" not in head:
                    head += sock.recv(1)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            for method in ("HEAD", "GET"):
                status, headers, rest = self.raw(method, video)
                self.assertEqual((status, headers["content-length"], rest), (503, "0", b""), method)
        finally:
            for sock in busy:
                sock.close()
        for _ in range(200):
            if self.raw("HEAD", video)[0] == 200:
                break
            time.sleep(0.05)
        else:
            self.fail("the route stayed busy")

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

    def cache_path(self, path, name):
        """The index cache file of a zip entry in the host's cache folder."""
        payload = entry_payload(path, name)
        with zipfile.ZipFile(path) as z:
            crc = z.getinfo(name).CRC
        key = "%s|%d|%d|%d|%d|%d|%d" % (os.path.abspath(path), payload["sourceSize"], payload["sourceModifiedMs"],
                                        payload["dataOffset"], payload["compressedSize"], payload["videoSize"], crc)
        return os.path.join(self.host.home, ".cache", "Korvane", "qarn-zran",
                            hashlib.sha256(key.encode()).hexdigest() + ".zran")

    def wait_for_file(self, path, content=None):
        for _ in range(200):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    got = f.read()
                if content is None or got == content:
                    return got
            time.sleep(0.05)
        self.fail("%s never held the expected index" % path)

    def test_damaged_index_cache_files_are_refused_or_rebuilt_and_the_entry_bytes_served(self):
        video = self.periodic_video
        cache = self.cache_path(self.periodic, "lap.mp4")
        token = self.prepare(self.periodic, "lap.mp4")["token"]
        self.assertEqual(self.ready(token)["status"], 1)
        good = self.wait_for_file(cache)
        self.bridge([("disposeQarnVirtualVideo", {"token": token})])

        # The points of the file: (offset of the point's record, uncompressed offset).
        count = struct.unpack_from("<I", good, 24)[0]
        points, at = [], 28
        for _ in range(count):
            offset, _, _, window = struct.unpack_from("<QQII", good, at)
            points.append((at, offset))
            at += 24 + window
        self.assertGreaterEqual(len(points), 3)
        (p1, u1), (p2, u2) = points[1], points[2]

        def reseal(b):
            """The file with its closing checksum made to match its (edited) content."""
            return b[:-4] + struct.pack("<I", zlib.crc32(b[:-4]))

        def zero_window(b):
            return b[:p1 + 24] + bytes(32768) + b[p1 + 24 + 32768:]

        def offset_off_by_one(b):
            compressed = struct.unpack_from("<Q", b, p1 + 8)[0]
            return reseal(b[:p1 + 8] + struct.pack("<Q", compressed + 1) + b[p1 + 16:])

        def flip_byte(b):
            at = p2 + 24 + 32768 - 100
            return b[:at] + bytes([b[at] ^ 0x01]) + b[at + 1:]

        cases = [
            ("zeroed checkpoint window", zero_window, u1),
            ("compressed offset off by one, checksum matching", offset_off_by_one, u1),
            ("truncated", lambda b: b[:len(b) // 2], u2),
            ("old version", lambda b: b[:8] + struct.pack("<I", 1) + b[12:-4], u2),
            ("flipped byte", flip_byte, u2),
        ]
        for label, damage, point in cases:
            with self.subTest(label):
                with open(cache, "wb") as f:
                    f.write(damage(good))
                token = self.prepare(self.periodic, "lap.mp4")["token"]
                try:
                    path = "/__qarn_video__/" + token
                    # A range in the first chunk read from the damaged point.
                    a = (point // (4 << 20) + 1) * (4 << 20) + 1000
                    b = a + 300_000
                    status, headers, body = self.raw("GET", path, {"Range": "bytes=%d-%d" % (a, b)})
                    self.assertEqual((status, headers["content-range"]),
                                     (206, "bytes %d-%d/%d" % (a, b, len(video))))
                    self.assertTrue(body == video[a:b + 1], "wrong bytes served")
                    status, _, body = self.raw("GET", path, {"Range": "bytes=%d-" % (point - 5000)})
                    self.assertEqual(status, 206)
                    self.assertTrue(body == video[point - 5000:], "wrong bytes served on a later read")
                    # The damaged file was replaced by the rebuilt index.
                    self.wait_for_file(cache, good)
                finally:
                    self.bridge([("disposeQarnVirtualVideo", {"token": token})])

    def test_a_start_removes_index_cache_saves_cut_short(self):
        cache_home = tempfile.mkdtemp(prefix="kvn-zran-cache-")
        self.addCleanup(shutil.rmtree, cache_home, True)
        folder = os.path.join(cache_home, "Korvane", "qarn-zran")
        os.makedirs(folder)
        an_hour_ago = time.time() - 3600
        files = {"a" * 64 + ".zran.tmp": (an_hour_ago, False),  # a save killed long ago
                 "b" * 64 + ".zran.tmp": (time.time(), True),   # may be another copy's live save
                 "c" * 64 + ".zran": (an_hour_ago, True),       # a whole cache file
                 "notes.tmp": (an_hour_ago, True)}              # not the cache's
        for name, (when, _) in files.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"x" * 100)
            os.utime(path, (when, when))
        with Host(extra_env={"XDG_CACHE_HOME": cache_home}):
            for name, (_, kept) in files.items():
                self.assertEqual(os.path.exists(os.path.join(folder, name)), kept, name)


if __name__ == "__main__":
    unittest.main()
