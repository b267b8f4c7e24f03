"""What large page messages leave behind in the host: their memory comes back once nothing
uses it (large messages on pages that stay open, after the idle time; pictures with no
export running and an export its page abandons, at once), and a page that announces huge frames where the address space is limited costs only its
own connection (closed 1009) while the host goes on serving pages."""

import asyncio
import os
import resource
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

import kvnhost
from kvnhost import Host, request, status_kib

kvnhost.require_websockets()

MiB = 1 << 20
VIDEO_TAG = 0x4B564E46
BLOB_TAG = 0x4B564E42
IDLE_TIME = 5.0  # how long the host keeps an unused picture block
SANITIZED = bool(os.environ.get("KVN_SANITIZE"))


def picture(width, height, index=0):
    return struct.pack("<IIId", VIDEO_TAG, width, height, index * 1e6 / 30) + bytes(width * height * 4)


def page_socket(host):
    """A page connection on a plain socket that has said its hello."""
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: null\r\n\r\n"
               % host.port).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("no upgrade answer")
        data += chunk
    hello = ('{"type":"hello","payload":{"token":"%s"}}' % host.token).encode()
    s.sendall(frame_header(0x1, len(hello)) + hello)
    reply = read_frame(s)
    assert reply and b'"protocol"' in reply[1], reply
    return s


def frame_header(opcode, length):
    """A final client frame of `length` bytes with the mask key 0 (the payload goes as is)."""
    if length < 126:
        size = bytes([0x80 | length])
    elif length < 1 << 16:
        size = bytes([0x80 | 126]) + struct.pack(">H", length)
    else:
        size = bytes([0x80 | 127]) + struct.pack(">Q", length)
    return bytes([0x80 | opcode]) + size + b"\0\0\0\0"


def read_frame(s):
    """(opcode, payload) of the next server frame, or None once the socket has ended."""
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out
    try:
        head = exactly(2)
        if head is None:
            return None
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", exactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", exactly(8))[0]
        return head[0] & 0x0F, exactly(n)
    except OSError:
        return None


def close_code(s):
    """The close code the server sent on `s` (None when it ended without a close frame)."""
    s.settimeout(10)
    while True:
        frame = read_frame(s)
        if frame is None:
            return None
        if frame[0] == 0x8:
            return struct.unpack(">H", frame[1][:2])[0] if len(frame[1]) >= 2 else None


class MessageMemoryTest(unittest.TestCase):
    def test_picture_memory_comes_back_once_unused(self):
        data_home = tempfile.mkdtemp(prefix="kvn-memory-data-")
        self.addCleanup(shutil.rmtree, data_home, True)
        exports = os.path.join(data_home, "Korvane", "exports")
        os.makedirs(exports)
        with Host(extra_env={"XDG_DATA_HOME": data_home}) as h:
            pid = h.proc.pid

            # Each case leaves its pages open or closed as it says, and returns the
            # connections to close once the host's memory has been measured.
            async def pages_with_no_export():
                async def one():
                    ws, _ = await h.page()
                    await ws.send(picture(2000, 2000))
                    await request(ws, "unknownRequest", id_="after")  # the picture has been read
                    await ws.close()
                await asyncio.gather(*(one() for _ in range(4)))
                return []

            async def abandoned_export():
                ws, _ = await h.page()
                opts = {"outputPath": os.path.join(exports, "gone.mp4"), "width": 3840, "height": 2160,
                        "bitrate": 2000000}
                self.assertIn("data", await request(ws, "startNativeExport", opts, id_=1))
                for i in range(3):
                    await ws.send(picture(3840, 2160, i))
                await ws.close()
                return []

            async def blob_chunks_on_open_pages():
                pages = [(await h.page())[0] for _ in range(4)]
                # A chunk of a page-held file (for no player) on each page at once: large,
                # and no reply.
                chunk = struct.pack("<III", BLOB_TAG, 7, 1) + bytes(12 * MiB)
                await asyncio.gather(*(ws.send(chunk) for ws in pages))
                for ws in pages:
                    await request(ws, "unknownRequest", id_="after")  # the chunk has been read
                return pages

            async def measure(go, bound):
                keep = await go()
                peak = status_kib(pid, "VmHWM")
                start = time.monotonic()
                # Under a sanitizer the bound is not checked: nothing to wait for.
                deadline = start + (0 if SANITIZED else IDLE_TIME + 2.5)
                while True:
                    after = status_kib(pid, "VmRSS")
                    if after - base < bound or time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.1)
                for ws in keep:
                    await ws.close()
                return peak, after, time.monotonic() - start

            async def first_page():
                ws, _ = await h.page()
                await ws.close()
            asyncio.run(first_page())
            time.sleep(0.3)
            base = status_kib(pid, "VmRSS")
            # (case, what the host may keep after it: less than one of its blocks, and
            # after an export what the encoder's libraries keep besides)
            cases = [("large blob chunks on pages that stay open", blob_chunks_on_open_pages, 8 * 1024),
                     ("an export whose page went away midway", abandoned_export, 24 * 1024),
                     ("four pages' pictures with no export running", pages_with_no_export, 24 * 1024)]
            for name, go, bound in cases:
                peak, after, took = asyncio.run(measure(go, bound))
                print("%s: host RSS base %d KiB, peak %d KiB, after %d KiB (%.1f s later)"
                      % (name, base, peak, after, took))
                # A sanitizer keeps freed memory in its quarantine: there only the way
                # through counts.
                if not SANITIZED:
                    self.assertLess(after - base, bound, name)

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory does not fit a limited address space")
    def test_huge_announced_frames_under_an_address_space_limit(self):
        with Host() as h:
            socks = [page_socket(h)]
            # Room for 768 MiB more than the host maps once a page is there (far below
            # the 3 GiB that sandboxes and service units set, for a quick test).
            room = 768 * MiB
            limit = status_kib(h.proc.pid, "VmSize") * 1024 + room
            resource.prlimit(h.proc.pid, resource.RLIMIT_AS, (limit, limit))
            announced = 256 * MiB  # the most a page's message may be
            socks += [page_socket(h) for _ in range(10)]
            for s in socks:
                s.sendall(frame_header(0x2, announced) + bytes(60 * 1000))
            time.sleep(0.3)
            self.assertIsNone(h.proc.poll(), "the host ended:\n" + h.log()[-2000:])

            # Then each sends more of its frame, together more than the room: what the
            # host cannot find memory for ends that connection alone, with 1009.
            codes = [None] * len(socks)

            def send_more(i):
                s = socks[i]
                chunk = bytes(8 * MiB)
                try:
                    for _ in range(9):
                        s.sendall(chunk)
                except OSError:
                    codes[i] = close_code(s)
                    return
                codes[i] = "open"
            threads = [threading.Thread(target=send_more, args=(i,)) for i in range(len(socks))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertIsNone(h.proc.poll(), "the host ended:\n" + h.log()[-2000:])
            closed = [c for c in codes if c != "open"]
            print("connections: %s" % codes)
            self.assertTrue(closed, "some connection must have run out of memory: %s" % codes)
            self.assertEqual(closed, [1009] * len(closed))

            async def new_page():
                ws, reply = await h.page()
                await ws.close()
                return reply
            self.assertEqual(asyncio.run(new_page())["data"]["protocol"], 2)
            for s in socks:
                s.close()


if __name__ == "__main__":
    unittest.main()
