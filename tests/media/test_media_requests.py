"""The page's media requests through the headless host: "probeVideoMetadata",
"decodeFrameNative" and "extractAudioNative" on a tiny video made with ffmpeg at test
time, their refusals (missing source, not a media file, FIFO, folder, bad ranges, sources
that are no files), and "audio.extractRange" in the hello's capabilities."""

import asyncio
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host, request  # noqa: E402

kvnhost.require_websockets()
if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)


def run(coro):
    return asyncio.run(coro)


class MediaRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvn-media-")
        cls.movie = os.path.join(cls.dir, "lap one.mp4")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2",
             "-f", "lavfi", "-i", "aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", cls.movie], check=True)
        cls.text = os.path.join(cls.dir, "notes.txt")
        with open(cls.text, "w") as f:
            f.write("not a video\n")
        cls.fifo = os.path.join(cls.dir, "pipe")
        os.mkfifo(cls.fifo)
        cls.missing = os.path.join(cls.dir, "gone.mp4")
        cls.host = Host()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def ask(self, cases):
        """Sends each (type, payload) and returns the replies without their ids."""
        async def go():
            ws, _ = await self.host.page()
            out = []
            for i, (type_, payload) in enumerate(cases):
                reply = await request(ws, type_, payload, id_=i, timeout=60)
                self.assertEqual(reply.pop("id"), i)
                out.append(reply)
            await ws.close()
            return out
        return run(go())

    def test_capability_listed(self):
        async def go():
            ws, reply = await self.host.page()
            await ws.close()
            return reply["data"]["capabilities"]
        self.assertIn("audio.extractRange", run(go()))

    def test_probe_and_frame(self):
        probe, frame, late = self.ask([
            ("probeVideoMetadata", {"filePath": self.movie}),
            ("decodeFrameNative", {"filePath": self.movie, "timestampSec": 1.0}),
            ("decodeFrameNative", {"filePath": self.movie, "timestampSec": 5.0}),
        ])
        data = probe["data"]
        self.assertAlmostEqual(data.pop("durationSec"), 2.0, delta=0.1)
        self.assertAlmostEqual(data.pop("fps"), 25.0, places=3)
        self.assertEqual(data, {"width": 64, "height": 48, "hasAudio": True, "nativeEngine": "libavcodec"})
        self.assertEqual(frame, {"data": {"width": 64, "height": 48, "timestampSec": 1.0, "format": "BGRA32"}})
        self.assertEqual(late, {"error": "Frame decoding produced no output"})

    def test_extraction(self):
        rng = {"startSec": 0.5, "endSec": "1.5"}
        by_path, by_url, by_file_path = self.ask([
            ("extractAudioNative", dict(rng, path=self.movie, filePath=self.text)),
            ("extractAudioNative", dict(rng, url="file://" + self.movie.replace(" ", "%20"), path=self.text)),
            ("extractAudioNative", dict(rng, path="", filePath=self.movie)),
        ])
        data = by_path["data"]
        pcm = base64.b64decode(data["pcmBase64"], validate=True)
        self.assertEqual(len(pcm), 48000 * 4)
        self.assertEqual({k: v for k, v in data.items() if k != "pcmBase64"},
                         {"byteLength": 48000 * 4, "sampleRate": 48000.0, "channels": 2, "frames": 48000,
                          "startSec": 0.5})
        self.assertGreater(max(abs(int.from_bytes(pcm[i:i + 2], "little", signed=True))
                               for i in range(0, len(pcm), 2)), 10000, "the tone is there")
        self.assertEqual(by_url, by_path)
        self.assertEqual(by_file_path, by_path)

    def test_refusals(self):
        folder = self.dir
        cases = [
            # (type, payload, message)
            ("probeVideoMetadata", {}, "File path is empty"),
            ("probeVideoMetadata", {"filePath": 7}, "File path is empty"),
            ("probeVideoMetadata", {"filePath": self.missing}, "Failed to create AVURLAsset"),
            ("probeVideoMetadata", {"filePath": self.text}, "Failed to create AVURLAsset"),
            ("probeVideoMetadata", {"filePath": self.fifo}, "Failed to create AVURLAsset"),
            ("probeVideoMetadata", {"filePath": folder}, "Failed to create AVURLAsset"),
            ("decodeFrameNative", {"timestampSec": 1}, "File path is empty"),
            ("decodeFrameNative", {"filePath": self.missing}, "No such file or directory"),
            ("decodeFrameNative", {"filePath": self.fifo}, "not a regular file"),
            ("decodeFrameNative", {"filePath": folder}, "not a regular file"),
            ("decodeFrameNative", {"filePath": self.text}, "Invalid data found when processing input"),
            ("extractAudioNative", {"startSec": 0, "endSec": 1}, "path or url is required"),
            ("extractAudioNative", {"url": "", "path": "", "filePath": 3, "endSec": 1}, "path or url is required"),
            ("extractAudioNative", {"path": self.missing, "endSec": 1}, "missing audio source"),
            ("extractAudioNative", {"path": self.text, "endSec": 1}, "missing audio source"),
            ("extractAudioNative", {"path": self.fifo, "endSec": 1}, "missing audio source"),
            ("extractAudioNative", {"path": folder, "endSec": 1}, "missing audio source"),
            ("extractAudioNative", {"url": "https://example.com/a.mp4", "endSec": 1}, "unsupported audio source"),
            ("extractAudioNative", {"path": "relative/a.mp4", "endSec": 1}, "unsupported audio source"),
            ("extractAudioNative", {"url": "http://127.0.0.1:1/__qarn_video__/nosuch", "endSec": 1},
             "qarn 视频读取失败：virtual video not found"),
            ("extractAudioNative", {"url": "http://127.0.0.1:1/__qarn_source__/nosuch", "endSec": 1},
             "source file not found"),
            ("extractAudioNative", {"path": self.movie, "startSec": -0.5, "endSec": 1}, "invalid audio range"),
            ("extractAudioNative", {"path": self.movie, "startSec": 1, "endSec": 1}, "invalid audio range"),
            ("extractAudioNative", {"path": self.movie, "startSec": "2", "endSec": "1"}, "invalid audio range"),
            ("extractAudioNative", {"path": self.movie, "startSec": 0, "endSec": "nan"}, "invalid audio range"),
            ("extractAudioNative", {"path": self.movie, "startSec": 0, "endSec": "1e400"}, "invalid audio range"),
            ("extractAudioNative", {"path": self.movie, "startSec": 10, "endSec": 40.5}, "audio range exceeds 30s"),
        ]
        replies = self.ask([(t, p) for t, p, _ in cases])
        for (type_, payload, message), reply in zip(cases, replies):
            with self.subTest(type=type_, payload=payload):
                self.assertEqual(reply, {"error": message})

    def test_thirty_seconds_are_accepted(self):
        (reply,) = self.ask([("extractAudioNative", {"path": self.movie, "startSec": 10, "endSec": 40})])
        # Nothing of the 2 s track lies in the range.
        self.assertEqual(reply["data"]["byteLength"], 0)
        self.assertEqual(reply["data"]["pcmBase64"], "")


if __name__ == "__main__":
    unittest.main()
