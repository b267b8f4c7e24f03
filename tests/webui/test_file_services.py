"""The page's file requests through the headless host over a real bridge connection:
"appendFileChunk" writes pieces below the application's data and cache folders and
refuses the update folder (in any letter case), unchosen places and links leading out;
"promptSaveFile" without a desktop answers as cancelled; "shareFile" finds existing files
only."""

import asyncio
import base64
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host, request  # noqa: E402

kvnhost.require_websockets()

NOT_WRITABLE = "Path is not writable from the page"
OTA = "OTA install directory is not writable from the page"


def b64(data):
    return base64.b64encode(data).decode()


class FileServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.data = os.path.join(cls.host.home, ".local", "share", "Korvane")
        cls.cache = os.path.join(cls.host.home, ".cache", "Korvane")
        cls.outside = tempfile.mkdtemp(prefix="kvn-outside-")

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.outside, ignore_errors=True)
        cls.host.close()

    def ask(self, calls):
        """Sends each (type, payload) in order on one page connection; returns the replies."""
        async def go():
            ws, _ = await self.host.page()
            out = []
            for i, (type_, payload) in enumerate(calls):
                reply = await request(ws, type_, payload, id_=i)
                self.assertEqual(reply["id"], i)
                out.append(reply)
            await ws.close()
            return out
        return asyncio.run(go())

    def test_chunks_build_the_file_in_order(self):
        os.makedirs(self.cache, exist_ok=True)
        target = os.path.join(self.cache, "telemetry.csv")
        body = os.urandom(200000)
        pieces = [body[i:i + 65536] for i in range(0, len(body), 65536)]
        calls = [("appendFileChunk", {"path": target, "base64": b64(b"stale"), "first": True})]
        calls += [("appendFileChunk", {"path": target, "base64": b64(p), "first": i == 0}) for i, p in enumerate(pieces)]
        replies = self.ask(calls)
        self.assertEqual([r.get("data") for r in replies], [{"success": True}] * len(calls))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), body)

    def test_a_chunk_that_does_not_fit_is_cut_off_and_can_be_sent_again(self):
        # A disk of 4 MiB holding the file's first MB and a filler of 2.5 MB: the second
        # MB does not fit. Once the filler is gone, the page sends that chunk again.
        with kvnhost.small_tmpfs(os.path.join(self.data, "small-disk"), 4 << 20) as disk:
            target = os.path.join(disk, "capture.bin")
            filler = os.path.join(disk, "filler")
            with open(filler, "wb") as f:
                f.write(b"\xff" * 2500000)
            pieces = [os.urandom(1000000), os.urandom(1000000), os.urandom(100000)]

            async def go():
                ws, _ = await self.host.page()
                send = [("a", pieces[0], True), ("b", pieces[1], False), ("free", None, None),
                        ("b again", pieces[1], False), ("c", pieces[2], False)]
                out = {}
                for name, piece, first in send:
                    if piece is None:
                        out["size when refused"] = os.path.getsize(target)
                        os.remove(filler)
                        continue
                    reply = await request(ws, "appendFileChunk", {"path": target, "base64": b64(piece),
                                                                  "first": first}, id_=name)
                    out[name] = reply.get("data", reply.get("error"))
                await ws.close()
                return out

            out = asyncio.run(go())
            self.assertEqual(out, {"a": {"success": True}, "b": "Failed to write file",
                                   "size when refused": len(pieces[0]), "b again": {"success": True},
                                   "c": {"success": True}})
            with open(target, "rb") as f:
                self.assertTrue(f.read() == b"".join(pieces), "the file's bytes differ from the chunks sent")
        self.assertIn("[KVN] appendFileChunk: write to %s failed: No space left on device" % target,
                      self.host.log())

    def test_refusals(self):
        ota = os.path.join(self.data, "web-ota")
        os.makedirs(os.path.join(self.data, "web-ota-old"), exist_ok=True)
        link = os.path.join(self.data, "escape")
        if not os.path.islink(link):
            os.symlink(self.outside, link)
        bashrc = os.path.join(self.host.home, ".bashrc")
        cases = [
            (os.path.join(ota, "current.json"), "error", OTA),
            (ota, "error", OTA),
            (os.path.join(self.data, "WEB-OTA", "active", "index.html"), "error", OTA),
            (os.path.join(self.data, "Web-Ota"), "error", OTA),
            (os.path.join(self.data, "web-ota-old", "notes.txt"), "data", {"success": True}),
            (os.path.join(self.data, "sub", "..", "web-ota", "pending"), "error", OTA),
            (bashrc, "error", NOT_WRITABLE),
            (os.path.join(self.outside, "unchosen.bin"), "error", NOT_WRITABLE),
            (os.path.join(link, "through-link.bin"), "error", NOT_WRITABLE),
            ("relative.bin", "error", NOT_WRITABLE),
        ]
        replies = self.ask([("appendFileChunk", {"path": p, "base64": b64(b"x"), "first": True}) for p, _, _ in cases])
        for (path, key, expected), reply in zip(cases, replies):
            self.assertEqual(reply.get(key), expected, path)
        self.assertFalse(os.path.exists(bashrc))
        self.assertEqual(os.listdir(self.outside), [])
        self.assertFalse(os.path.exists(os.path.join(ota, "current.json")))

    def test_malformed_requests(self):
        target = os.path.join(self.data, "m.bin")
        cases = [
            ("appendFileChunk", {"path": target}, "path and base64 are required"),
            ("appendFileChunk", {"base64": "eHl6"}, "path and base64 are required"),
            ("appendFileChunk", {"path": target, "base64": "eHl6\n"}, "Failed to decode base64 chunk"),
            ("appendFileChunk", {"path": target + "\u0000/../x", "base64": "eHl6"}, NOT_WRITABLE),
            ("promptSaveFile", {}, "suggestedName is required"),
            ("promptSaveFile", {"suggestedName": 5}, "suggestedName is required"),
            ("shareFile", {"path": ""}, "path is required"),
            ("shareFile", {"path": os.path.join(self.outside, "gone.mp4")}, "Export file not found on disk"),
        ]
        replies = self.ask([(t, p) for t, p, _ in cases])
        for (type_, payload, message), reply in zip(cases, replies):
            self.assertEqual(reply.get("error"), message, (type_, payload))

    def test_without_a_desktop(self):
        existing = os.path.join(self.data, "shown.mp4")
        with open(existing, "wb") as f:
            f.write(b"12345")
        replies = self.ask([("promptSaveFile", {"suggestedName": "clip.MP4"}),
                            ("shareFile", {"path": existing})])
        self.assertEqual(replies[0]["data"], {"cancelled": True, "success": False})
        self.assertEqual(replies[1]["data"], {"success": True, "path": existing, "completed": True})
        self.assertIn("[KVN] shareFile · path=%s · size=5" % existing, self.host.log())


if __name__ == "__main__":
    unittest.main()
