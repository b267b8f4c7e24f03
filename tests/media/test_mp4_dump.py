#!/usr/bin/python3
"""kvn-mp4-dump's command-line interface: the JSON dump, --frame-at with a PPM
picture, and its exit statuses. Files are made with the ffmpeg CLI."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

build = os.environ.get("KVN_BUILD_DIR", "")
tool = os.path.join(build, "kvn-mp4-dump")
if not os.path.exists(tool) or shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
    print("kvn-mp4-dump or ffmpeg missing")
    sys.exit(77)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


with tempfile.TemporaryDirectory() as tmp:
    src = "testsrc2=s=160x90:r=25:d=1"
    clip = os.path.join(tmp, "b.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", src, "-c:v", "libx264",
                    "-bf", "2", "-g", "10", clip], check=True)
    other = os.path.join(tmp, "m.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", src, "-c:v", "mpeg4", other],
                   check=True)

    r = subprocess.run([tool, clip], capture_output=True, text=True)
    check(r.returncode == 0, "dump exits 0: %s" % r.stderr)
    doc = json.loads(r.stdout)
    for key in ("codec", "timescale", "sample_count", "samples"):
        check(key in doc, "dump has %s" % key)
    check(doc["codec"] == "h264", "codec h264")
    check(doc["timescale"] == 12800, "timescale from mdhd")
    check(doc["sample_count"] == 25 and len(doc["samples"]) == 25, "25 samples")
    for s in doc["samples"]:
        check(set(s) >= {"dts", "pts", "size", "sync", "class"}, "sample keys: %s" % sorted(s))
        check(s["sync"] == (s["class"] != 0), "sync flag follows the class")
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "packet=pts_time,dts_time", "-of", "csv=p=0", clip], capture_output=True, text=True)
    rows = [line.split(",") for line in probe.stdout.split()]
    check(len(rows) == 25, "ffprobe packets")
    for s, (pts, dts) in zip(doc["samples"], rows):
        check(abs(s["pts"] - float(pts)) < 1e-6 and abs(s["dts"] - float(dts)) < 1e-6,
              "times as ffprobe shows them: %s vs %s,%s" % (s, pts, dts))

    # The picture shown at 0.2 s is the one ffmpeg gives for -ss 0.2.
    ppm = os.path.join(tmp, "f.ppm")
    r = subprocess.run([tool, clip, "--frame-at", "0.2", "--out", ppm], capture_output=True, text=True)
    check(r.returncode == 0, "frame-at exits 0: %s" % r.stderr)
    info = json.loads(r.stdout)
    check(abs(info["pts"] - 0.2) < 1e-6, "picture time 0.2: %s" % info)
    with open(ppm, "rb") as f:
        data = f.read()
    header = b"P6\n160 90\n255\n"
    check(data.startswith(header) and len(data) == len(header) + 160 * 90 * 3, "binary PPM 160x90")
    ref = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-ss", "0.2", "-i", clip, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    pixels = data[len(header):]
    diff = sum(abs(a - b) for a, b in zip(pixels[::5], ref[::5])) / max(1, len(ref[::5]))
    check(len(ref) == len(pixels) and diff < 1.0, "pixels match ffmpeg -ss (mean diff %.2f)" % diff)

    r = subprocess.run([tool, other], capture_output=True, text=True)
    check(r.returncode == 1 and "mp4: no avc1/hvc1 sample entry" in r.stderr, "refused file: %r" % r.stderr)
    r = subprocess.run([tool, os.path.join(tmp, "missing.mp4")], capture_output=True, text=True)
    check(r.returncode == 1 and "cannot open source" in r.stderr, "missing file: %r" % r.stderr)
    for args in ([], [clip, "--frame-at", "1"], [clip, "--frame-at", "x", "--out", ppm], [clip, "--bogus"]):
        r = subprocess.run([tool] + args, capture_output=True, text=True)
        check(r.returncode == 2, "usage error for %s" % args)

sys.exit(1 if failures else 0)
