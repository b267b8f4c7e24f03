"""What connections without a hello can make the host hold: many loopback connections,
pages (Origin "null") and plugin sockets (no Origin), each sending one large frame left
one byte short before any hello. The host's own memory (VmHWM/VmRSS of its process)
must stay within a small bound while they are there and come back after they go, and a
page must still connect afterwards."""

import asyncio
import concurrent.futures
import os
import resource
import socket
import struct
import time
import unittest

import kvnhost
from kvnhost import Host, status_kib

kvnhost.require_websockets()

MiB = 1 << 20


def half_sent_frame(port, origin, announced):
    """Upgrades (when the host lets it), then sends a text frame announcing `announced`
    bytes and leaves it one byte short. Returns the socket, kept open by the caller."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
        if origin is not None:
            lines.append("Origin: " + origin)
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return s
            data += chunk
        header = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", announced) + b"\0\0\0\0"
        s.sendall(header + b"a" * (announced - 1))
    except OSError:
        pass  # refused or cut off by the host: what it holds is what counts
    return s


class UnauthenticatedMemoryTest(unittest.TestCase):
    def test_half_sent_frames_before_the_hello_hold_little_and_memory_comes_back(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        with Host() as h:
            pid = h.proc.pid
            time.sleep(0.5)
            base = status_kib(pid, "VmRSS")
            socks = []
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                jobs = [pool.submit(half_sent_frame, h.port, "null", MiB) for _ in range(300)]
                jobs += [pool.submit(half_sent_frame, h.port, None, 4 * MiB) for _ in range(100)]
                socks = [j.result() for j in jobs]
            peak = status_kib(pid, "VmHWM")
            for s in socks:
                s.close()
            time.sleep(4)  # past every hello deadline
            after = status_kib(pid, "VmRSS")
            print("host RSS: base %d KiB, peak %d KiB, after close %d KiB" % (base, peak, after))
            # A sanitizer's shadow memory and quarantine are not the host's own: there the
            # host only has to come through the flood and serve a page afterwards.
            if not os.environ.get("KVN_SANITIZE"):
                self.assertLess(peak - base, 64 * 1024, "peak while the connections were there")
                self.assertLess(after - base, 16 * 1024, "after they closed")

            async def page():
                ws, reply = await h.page()
                await ws.close()
                return reply
            self.assertEqual(asyncio.run(page())["data"]["protocol"], 2)


if __name__ == "__main__":
    unittest.main()
