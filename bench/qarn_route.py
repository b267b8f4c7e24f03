#!/usr/bin/python3
"""QARN media route against plain peers, in the same run.

  random:     N random 64 KiB ranges of a deflated 64 MiB video entry through the HTTP
              route on the bridge port of kvn-headless-host (index ready), against the
              same ranges of the extracted file from Python's http.server (with a small
              single-range extension: SimpleHTTPRequestHandler has none). One connection
              per request on both sides (the route closes after each answer).
  sequential: the whole entry streamed through the route (index ready, no chunk decoded
              yet), against `unzip -p`.

  /usr/bin/python3 bench/qarn_route.py [--build build] [--ranges 400]

Needs kvn-headless-host (built), python3-websockets, unzip.
"""

import argparse
import asyncio
import http.client
import http.server
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "bridge"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "qarn"))
from qarn_zip import entry_payload  # noqa: E402

RANGE = 64 * 1024


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """SimpleHTTPRequestHandler plus "Range: bytes=a-b"."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        header = self.headers.get("Range")
        if not header:
            return super().do_GET()
        a, b = (int(x) for x in header.split("=", 1)[1].split("-"))
        path = self.translate_path(self.path)
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            f.seek(a)
            data = f.read(b - a + 1)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, size))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def fetch(port, path, a=None, b=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers={"Range": "bytes=%d-%d" % (a, b)} if a is not None else {})
    r = c.getresponse()
    n = 0
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        n += len(chunk)
    c.close()
    return r.status, n


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--ranges", type=int, default=400)
    args = ap.parse_args()
    os.environ["KVN_BUILD_DIR"] = os.path.abspath(args.build)
    import kvnhost
    from kvnhost import Host, request
    kvnhost.require_websockets()

    tmp = tempfile.mkdtemp(prefix="kvn-bench-qarn-")
    try:
        rng = random.Random(1)
        size = 64 << 20
        # Half noise, half telemetry-like text: deflates to roughly 60 %.
        parts, total = [], 0
        while total < size:
            block = rng.randbytes(1 << 20) if len(parts) % 2 else b"".join(
                b"lap %d t=%.3f\n" % (i, rng.random()) for i in range(60000))[:1 << 20]
            parts.append(block)
            total += len(block)
        video = b"".join(parts)[:size]
        extracted = os.path.join(tmp, "www")
        os.makedirs(extracted)
        with open(os.path.join(extracted, "video.mp4"), "wb") as f:
            f.write(video)
        container = os.path.join(tmp, "bench.qarn")
        with zipfile.ZipFile(container, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(os.path.join(extracted, "video.mp4"), "video.mp4")

        host = Host(args=["--select", container])

        async def prepare():
            ws, _ = await host.page()
            data = (await request(ws, "prepareQarnVirtualVideo", entry_payload(container, "video.mp4")))["data"]
            while True:
                probe = (await request(ws, "probeQarnVirtualVideo", {"token": data["token"]}))["data"]
                if probe["status"] != 0:
                    break
                await asyncio.sleep(0.05)
            await ws.close()
            return data["token"], probe
        start = time.perf_counter()
        token, probe = asyncio.run(prepare())
        build_time = time.perf_counter() - start
        assert probe["status"] == 1, probe

        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: RangeHandler(*a, directory=extracted, **k))
        threading.Thread(target=server.serve_forever, daemon=True).start()

        starts = [rng.randrange(size - RANGE) for _ in range(args.ranges)]
        route_path = "/__qarn_video__/" + token

        def ranges(port, path):
            for a in starts:
                status, n = fetch(port, path, a, a + RANGE - 1)
                assert status == 206 and n == RANGE, (status, n)

        # Sequential first, while the route's chunk cache is empty: every byte inflated.
        route_seq = timed(lambda: fetch(host.port, route_path))
        # Both warm: every 4 MiB chunk of the route decoded once (its chunk cache holds 16),
        # the extracted file in the page cache.
        warm_up = timed(lambda: [fetch(host.port, route_path, a, a + RANGE - 1) for a in range(0, size, 4 << 20)])
        fetch(server.server_address[1], "/video.mp4", 0, RANGE - 1)
        route_random = timed(lambda: ranges(host.port, route_path))
        plain_random = timed(lambda: ranges(server.server_address[1], "/video.mp4"))
        unzip_seq = timed(lambda: subprocess.run(["unzip", "-p", container, "video.mp4"], check=True,
                                                 stdout=subprocess.DEVNULL))
        server.shutdown()
        host.close()

        mib = size / (1 << 20)
        print("index build (64 MiB deflated entry): %.2f s" % build_time)
        print("warm-up, one range per 4 MiB chunk (chunks decoded by the sequential read): %.1f ms each" % (
            warm_up * 1000 / (size >> 22)))
        print("random 64 KiB ranges x%d: route %.0f req/s, http.server %.0f req/s, ratio route/plain %.2f" % (
            args.ranges, args.ranges / route_random, args.ranges / plain_random, plain_random / route_random))
        print("sequential 64 MiB: route %.0f MiB/s, unzip -p %.0f MiB/s, ratio route/unzip %.2f" % (
            mib / route_seq, mib / unzip_seq, unzip_seq / route_seq))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
