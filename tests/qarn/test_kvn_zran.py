"""kvn-zran: reads ranges of zip entries (stored, deflated; Python's zipfile and
Info-ZIP zip archives), with and without an index cache folder."""

import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def main():
    build = os.environ.get("KVN_BUILD_DIR")
    tool = os.path.join(build or "", "kvn-zran")
    if not build or not os.path.exists(tool):
        print("kvn-zran not built")
        return 77
    rng = random.Random(3)
    failures = []

    with tempfile.TemporaryDirectory(prefix="kvn-zran-") as tmp:
        data = b"".join(b"lap %d speed %.3f rpm %d\n" % (i, rng.random() * 300, rng.randrange(9000))
                        for i in range(400000))
        data += bytes(rng.randrange(256) for _ in range(200000))
        with open(os.path.join(tmp, "video.mp4"), "wb") as f:
            f.write(data)
        py = os.path.join(tmp, "py.zip")
        with zipfile.ZipFile(py, "w") as z:
            z.write(os.path.join(tmp, "video.mp4"), "video.mp4", zipfile.ZIP_DEFLATED)
            z.write(os.path.join(tmp, "video.mp4"), "stored.mp4", zipfile.ZIP_STORED)
        iz = os.path.join(tmp, "iz.zip")
        subprocess.run(["zip", "-q", iz, "video.mp4"], cwd=tmp, check=True)

        def run(args, expect_rc=0):
            p = subprocess.run([tool] + args, capture_output=True)
            if p.returncode != expect_rc:
                failures.append("%s: rc %d, stderr %r" % (args, p.returncode, p.stderr[:300]))
            return p

        n = len(data)
        ranges = [(0, 1), (0, n), (n - 1, 1), (n - 10, 1000), (n, 5), (8 << 20, 65536), (123, 0)]
        ranges += [(rng.randrange(n), rng.randrange(1, 3 << 20)) for _ in range(4)]
        for archive, entry in [(py, "video.mp4"), (py, "stored.mp4"), (iz, "video.mp4")]:
            for off, length in ranges:
                p = run([archive, entry, str(off), str(length)])
                if p.stdout != data[off:off + length]:
                    failures.append("%s %s %d+%d: %d bytes differ" % (os.path.basename(archive), entry, off,
                                                                       length, len(p.stdout)))

        # The cache folder: first run builds and saves, the second loads.
        cache = os.path.join(tmp, "cache")
        first = run(["--cache-dir", cache, "--stats", iz, "video.mp4", "1000000", "5000"])
        second = run([iz, "video.mp4", "1000000", "5000", "--stats", "--cache-dir", cache])
        files = [f for f in os.listdir(cache)] if os.path.isdir(cache) else []
        if len(files) != 1 or not files[0].endswith(".zran") or len(files[0]) != 69:
            failures.append("cache folder holds %r" % files)
        if b"source built" not in first.stderr or b"source cache" not in second.stderr:
            failures.append("stats: %r / %r" % (first.stderr, second.stderr))
        if b"checkpoints " not in first.stderr or b"build_ms " not in first.stderr:
            failures.append("stats line: %r" % first.stderr)
        for p in (first, second):
            if p.stdout != data[1000000:1005000]:
                failures.append("cached read differs")
        # A damaged cache file is rebuilt and replaced.
        if files:
            path = os.path.join(cache, files[0])
            with open(path, "r+b") as f:
                f.seek(28 + 24 + 20)
                f.write(b"\xff\xff\x00\x00")
            third = run(["--cache-dir", cache, "--stats", iz, "video.mp4", "1000000", "5000"])
            if b"source built" not in third.stderr or third.stdout != data[1000000:1005000]:
                failures.append("damaged cache: %r" % third.stderr)
            # A cached checkpoint that does not inflate (its compressed offset one byte
            # off, the closing checksum made to match) fails that read, and the next run
            # builds the index again instead of failing the same way.
            with open(path, "rb") as f:
                good = f.read()
            at = 28 + 24  # the second point (the first has no window)
            start = struct.unpack_from("<Q", good, at)[0] + 1000
            compressed = struct.unpack_from("<Q", good, at + 8)[0]
            bad = good[:at + 8] + struct.pack("<Q", compressed + 1) + good[at + 16:]
            with open(path, "wb") as f:
                f.write(bad[:-4] + struct.pack("<I", zlib.crc32(bad[:-4])))
            args = ["--cache-dir", cache, "--stats", iz, "video.mp4", str(start), "5000"]
            run(args, expect_rc=1)
            fourth = run(args)
            if b"source built" not in fourth.stderr or fourth.stdout != data[start:start + 5000]:
                failures.append("cached index that does not inflate: %r" % fourth.stderr)

        run([py, "missing.mp4", "0", "1"], expect_rc=1)
        run([os.path.join(tmp, "nothing.zip"), "video.mp4", "0", "1"], expect_rc=1)
        run([py, "video.mp4", "-1", "1"], expect_rc=2)
        run([py, "video.mp4", "0"], expect_rc=2)
        run(["--bogus", py, "video.mp4", "0", "1"], expect_rc=2)

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
