"""Exports through the headless host, driven as a page drives them: "startNativeExport",
binary picture and audio frames, "audioEnd", "finishNativeExport"; the file checked with
ffprobe. Refused frames and their errors, a page that goes away mid-export and a host that
terminates mid-export (the target untouched, no temporary file left)."""

import asyncio
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import kvnhost
from kvnhost import Host, HostTestCase, request

kvnhost.require_websockets()

VIDEO_TAG = 0x4B564E46
AUDIO_TAG = 0x4B564E41
W, H, FPS, RATE = 64, 48, 30, 48000


def run(coro):
    return asyncio.run(coro)


def picture(index, width=W, height=H, pixels=None):
    """One ExportVideoFrame of a solid colour that changes with the index."""
    if pixels is None:
        pixels = bytes(((index * 40) % 256, 128, 255 - (index * 40) % 256, 255)) * (width * height)
    return struct.pack("<IIId", VIDEO_TAG, width, height, index * 1e6 / FPS) + pixels


def tone(index, channels=1, freq=440.0, byte_length=None):
    """One frame's worth of a sine tone as an ExportAudioFrame (interleaved f32)."""
    n = RATE // FPS
    start = index * n
    samples = b"".join(struct.pack("<f", 0.5 * math.sin(2 * math.pi * freq * (start + i) / RATE)) * channels
                       for i in range(n))
    length = len(samples) if byte_length is None else byte_length
    return struct.pack("<IIII", AUDIO_TAG, RATE, channels, length) + samples


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def open_files(pid):
    """What the descriptors of a process lead to."""
    links = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass  # closed meanwhile
    return links


async def next_text(ws, timeout=10):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


class ExportTest(HostTestCase):
    """Every host of the class shares one data folder, below which a page may export."""

    @classmethod
    def setUpClass(cls):
        cls.data_home = tempfile.mkdtemp(prefix="kvn-export-data-")
        cls.env = {"XDG_DATA_HOME": cls.data_home}
        cls.host = Host(extra_env=cls.env)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.data_home, ignore_errors=True)

    def setUp(self):
        exports = os.path.join(self.data_home, "Korvane", "exports")
        os.makedirs(exports, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="kvn-export-", dir=exports)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def options(self, name, **extra):
        opts = {"outputPath": os.path.join(self.dir, name), "width": W, "height": H, "bitrate": 200000}
        opts.update(extra)
        return opts

    def test_h264_export_with_a_tone(self):
        frames = 24

        async def go():
            ws, hello = await self.host.page()
            self.assertIn("export.audioEnd", hello["data"]["capabilities"])
            opts = self.options("lap.mp4", codec="h264", audioChannels=1, audioSampleRate=RATE)
            started = await request(ws, "startNativeExport", opts, id_=1)
            self.assertEqual(started, {"id": 1, "data": {"status": "started", "outputPath": opts["outputPath"],
                                                         "container": "mp4"}})
            for i in range(frames):
                await ws.send(picture(i))
                await ws.send(tone(i))
            await ws.send(json.dumps({"type": "audioEnd"}))
            done = await request(ws, "finishNativeExport", id_=2, timeout=60)
            await ws.close()
            return opts["outputPath"], done

        path, done = run(go())
        self.assertEqual(done["data"]["frames"], frames)
        self.assertEqual(done["data"]["fileSize"], os.path.getsize(path))
        self.assertEqual(sorted(os.listdir(self.dir)), ["lap.mp4"])
        info = ffprobe(path)
        video = next(s for s in info["streams"] if s["codec_type"] == "video")
        audio = next(s for s in info["streams"] if s["codec_type"] == "audio")
        self.assertEqual((video["codec_name"], video["width"], video["height"]), ("h264", W, H))
        self.assertEqual(int(video["nb_read_frames"]), frames)
        self.assertEqual((audio["codec_name"], int(audio["sample_rate"]), audio["channels"]), ("aac", RATE, 1))
        self.assertAlmostEqual(float(video["duration"]), frames / FPS, delta=1.0 / FPS)
        self.assertAlmostEqual(float(audio["duration"]), frames / FPS, delta=1.0 / FPS + 1024.0 / RATE)

    def test_refused_frames_and_their_errors(self):
        # Each case runs in an export of its own; (frame, the page's "export.error" or None
        # when the frame is dropped and the export goes on).
        cases = [
            ("short picture", picture(0, pixels=b"\x00" * (W * H * 4 - 1)),
             "Invalid tightly packed RGBA frame size"),
            ("picture of another size", picture(0, width=W // 2, height=H // 2),
             "Frame dimensions do not match export dimensions"),
            ("audio longer than its byteLength", tone(0, byte_length=4), None),
            ("audio shorter than its byteLength", tone(0, byte_length=1 << 30), None),
        ]

        async def go(host):
            ws, _ = await host.page()
            # Frames before any export are dropped without a reply; reading goes on.
            await ws.send(picture(0))
            await ws.send(tone(0))
            early = await request(ws, "finishNativeExport", id_="early")
            self.assertEqual(early, {"id": "early", "error": "Export session not started"})
            for n, (name, frame, error) in enumerate(cases):
                with self.subTest(name):
                    opts = self.options("case%d.mp4" % n, audioChannels=1)
                    self.assertIn("data", await request(ws, "startNativeExport", opts, id_=n))
                    await ws.send(frame)
                    if error is None:
                        # Dropped: the export goes on and takes a good picture.
                        await ws.send(picture(0))
                        await ws.send(json.dumps({"type": "audioEnd"}))
                        done = await request(ws, "finishNativeExport", id_="f%d" % n, timeout=60)
                        self.assertEqual(done["data"]["frames"], 1)
                        continue
                    event = await next_text(ws)
                    self.assertEqual(event["type"], "export.error")
                    self.assertTrue(event["error"].startswith(error), event["error"])
                    done = await request(ws, "finishNativeExport", id_="f%d" % n)
                    self.assertEqual(done, {"id": "f%d" % n, "error": event["error"]})
                    self.assertFalse(os.path.exists(opts["outputPath"]))
            await ws.close()
        # A host of its own: no earlier export of this class has left a failure behind.
        with Host(extra_env=self.env) as host:
            run(go(host))

    def assert_only_target(self, target, content):
        """The target keeps its content and no temporary file is left beside it."""
        deadline = time.monotonic() + 10
        while sorted(os.listdir(self.dir)) != [os.path.basename(target)] and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(sorted(os.listdir(self.dir)), [os.path.basename(target)])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), content)

    def start_and_feed(self, target, pictures=5):
        """Writes a target file, starts an export to it and feeds it; returns the page."""
        with open(target, "wb") as f:
            f.write(b"the user's file")

        async def go(host):
            ws, _ = await host.page()
            started = await request(ws, "startNativeExport", {"outputPath": target, "width": W, "height": H}, 1)
            self.assertIn("data", started)
            for i in range(pictures):
                await ws.send(picture(i))
            # Every picture has been read once a later request is answered.
            await request(ws, "setAppVersion", id_=2)
            return ws
        return go

    def test_export_target_must_be_writable_by_the_page(self):
        # Outside the data and cache folders (a file the user did not choose in the save
        # panel) and inside the update folder: refused before anything is written.
        bashrc = os.path.join(self.host.home, ".bashrc")
        installed = os.path.join(self.data_home, "Korvane", "web-ota", "active", "web.pack")
        os.makedirs(os.path.dirname(installed), exist_ok=True)
        for path, content in ((bashrc, b"alias ls='ls -l'\n"), (installed, b"KVNPACK2 installed")):
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o600)
        refused = [(bashrc, "Path is not writable from the page"),
                   (os.path.join(self.host.home, "lap.mp4"), "Path is not writable from the page"),
                   (installed, "OTA install directory is not writable from the page")]
        # A file below the data folder may be replaced, and keeps its mode.
        mine = os.path.join(self.dir, "mine.mp4")
        with open(mine, "wb") as f:
            f.write(b"the user's old export")
        os.chmod(mine, 0o600)

        async def go():
            ws, _ = await self.host.page()
            for n, (path, message) in enumerate(refused):
                answer = await request(ws, "startNativeExport", self.options("x.mp4", outputPath=path), id_=n)
                self.assertEqual(answer, {"id": n, "error": message})
            started = await request(ws, "startNativeExport", self.options("mine.mp4"), id_="ok")
            self.assertEqual(started["data"]["outputPath"], mine)
            for i in range(3):
                await ws.send(picture(i))
            done = await request(ws, "finishNativeExport", id_="done", timeout=60)
            await ws.close()
            return done

        done = run(go())
        self.assertEqual(done["data"]["frames"], 3)
        with open(bashrc, "rb") as f:
            self.assertEqual(f.read(), b"alias ls='ls -l'\n")
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), b"KVNPACK2 installed")
        self.assertEqual(os.stat(bashrc).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(os.path.join(self.host.home, "lap.mp4")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(installed))), ["web.pack"])
        self.assertEqual(sorted(n for n in os.listdir(self.host.home) if n.startswith(".bashrc")), [".bashrc"])
        self.assertEqual(os.stat(mine).st_mode & 0o777, 0o600)
        self.assertEqual(ffprobe(mine)["streams"][0]["codec_name"], "h264")

    def test_page_gone_mid_export_cancels_it(self):
        target = os.path.join(self.dir, "keep.mp4")

        async def go():
            ws = await self.start_and_feed(target)(self.host)
            await ws.close()
            self.assert_only_target(target, b"the user's file")
            # The export has ended: another page can start one at once, and closing
            # that page ends its export too.
            ws2, _ = await self.host.page()
            again = await request(ws2, "startNativeExport", self.options("next.mp4"), id_=3)
            self.assertIn("data", again)
            await ws2.close()
            self.assert_only_target(target, b"the user's file")
        run(go())

    def test_host_terminating_mid_export_keeps_the_target(self):
        target = os.path.join(self.dir, "keep.mp4")
        with Host(extra_env=self.env) as host:
            async def go():
                ws = await self.start_and_feed(target)(host)
                code, _ = host.stop()
                self.assertEqual(code, 0)
            run(go())
        self.assert_only_target(target, b"the user's file")

    def test_killed_export_leaves_nothing_beside_the_target_after_a_start(self):
        # (case, extra environment, names beside the target right after the kill, before a start)
        cases = [("unnamed file", {}, []),
                 ("named file and its record", {"KVN_EXPORT_NAMED_TEMPORARY": "1"},
                  [r"\.lap\.mp4\.kvnexport-[0-9A-Za-z]{6}"])]
        for name, env, left in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="kvn-killed-", dir=self.dir)
                target = os.path.join(folder, "lap.mp4")
                with open(target, "wb") as f:
                    f.write(b"the user's lap")
                os.chmod(target, 0o640)
                host = Host(extra_env=dict(self.env, **env))
                try:
                    async def go():
                        ws, _ = await host.page()
                        started = await request(ws, "startNativeExport", {"outputPath": target, "width": W,
                                                                          "height": H, "bitrate": 200000}, 1)
                        self.assertIn("data", started)
                        for i in range(40):
                            await ws.send(picture(i))
                        await request(ws, "setAppVersion", id_=2)
                        # The export is being written in that folder when the host dies.
                        links = open_files(host.proc.pid)
                        self.assertTrue([n for n in links if n.startswith(folder + "/")], links)
                        host.kill()
                    run(go())
                finally:
                    host.kill()
                    host.close()
                beside = sorted(n for n in os.listdir(folder) if n != "lap.mp4")
                self.assertEqual(len(beside), len(left), beside)
                for n, pattern in zip(beside, left):
                    self.assertRegex(n, "^" + pattern + "$")
                # The next start clears what the ended export left.
                with Host(extra_env=self.env):
                    self.assertEqual(os.listdir(folder), ["lap.mp4"])
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), b"the user's lap")
                    self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
                    records = os.path.join(self.data_home, "Korvane", "exports-in-progress")
                    self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [])


if __name__ == "__main__":
    unittest.main()
