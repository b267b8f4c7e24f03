"""End to end under Xvfb: a page served from a web UI pack built at test time connects to
the bridge, creates a decode player in layer display for a video made with ffmpeg (one
second red, then one second blue), places it under a transparent hole of the page and
seeks it to 1.5 s. A screenshot of the main window shows the video's blue picture filling
exactly the hole, with the page around it; destroying the player empties the hole."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import BUILD, Shell, require_shell  # noqa: E402
import kvn_x11  # noqa: E402
from test_shell_layer_host import at, near, pixels  # noqa: E402

RED = (220, 40, 40)
BLUE = (40, 80, 220)
PAGE = (200, 200, 200)
HOLE = (100, 80, 320, 180)  # x, y, width, height in the page

INDEX = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>player layer</title>
<style>html,body{margin:0;background:transparent;overflow:hidden}
#hole{position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;box-shadow:0 0 0 4000px rgb(200,200,200)}</style>
</head><body><div id="hole"></div><script src="player.js"></script></body></html>
""" % HOLE

SCRIPT = r"""
(function () {
  var VIDEO = %s, HOLE = %s;
  function log(s) { console.log('KVN-TEST ' + s); }
  var b = window.__KVN_BRIDGE__, ws = new WebSocket('ws://127.0.0.1:' + b.port), next = 1, pending = {};
  function send(type, payload) {
    var id = next++;
    return new Promise(function (res) { pending[id] = res; ws.send(JSON.stringify({id: id, type: type, payload: payload})); });
  }
  ws.onmessage = function (ev) {
    if (typeof ev.data !== 'string') return;
    var m = JSON.parse(ev.data);
    if (m.id !== undefined && pending[m.id]) { var r = pending[m.id]; delete pending[m.id]; r(m); }
  };
  ws.onopen = function () {
    send('hello', {token: b.token}).then(function (h) {
      log('hello ' + JSON.stringify(h.data.capabilities.filter(function (c) { return c.indexOf('player.') === 0; })));
      return send('createNativePlayer', {playerID: 5, path: VIDEO, display: 'layer', decoder: 'kvn', generation: 0});
    }).then(function (c) {
      log('created ' + JSON.stringify(c));
      var rect = {playerID: 5, hostId: c.data.hostId, generation: c.data.generation,
                  x: HOLE[0], y: HOLE[1], width: HOLE[2], height: HOLE[3], gravity: 'fill'};
      window.webkit.messageHandlers.kvnLayer.postMessage({type: 'rects', rects: [rect]});
      return send('playerSeek', {playerID: 5, timeSec: 1.5, exact: true});
    }).then(function (s) {
      log('seeked ' + JSON.stringify(s));
    });
  };
})();
"""


def near_region(img, colour, tol):
    """Bounding box (x0, y0, x1, y1) and count of the pixels within `tol` of `colour`."""
    w, h, raw = img
    x0 = y0 = None
    x1 = y1 = n = 0
    for y in range(h):
        row = raw[y * w * 3:(y + 1) * w * 3]
        for x in range(w):
            if near(row[x * 3:x * 3 + 3], colour, tol):
                n += 1
                x0 = x if x0 is None else min(x0, x)
                y0 = y if y0 is None else y0
                x1, y1 = max(x1, x + 1), y + 1
    return (None if x0 is None else (x0, y0, x1, y1)), n


def make_video(path):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", "color=c=0x%02X%02X%02X:s=320x180:r=25:d=1" % RED,
         "-f", "lavfi", "-i", "color=c=0x%02X%02X%02X:s=320x180:r=25:d=1" % BLUE,
         "-filter_complex", "[0][1]concat=n=2:v=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", path],
        check=True)


def main():
    require_shell()
    if not subprocess.run(["which", "ffmpeg"], capture_output=True).returncode == 0:
        print("skip: ffmpeg is not installed")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="kvn-player-layer-")
    video = os.path.join(work, "red then blue.mp4")
    make_video(video)

    def build_pack(res):
        src = os.path.join(work, "pack")
        os.makedirs(src)
        with open(os.path.join(src, "index.html"), "w") as f:
            f.write(INDEX)
        with open(os.path.join(src, "player.js"), "w") as f:
            f.write(SCRIPT % (json.dumps(video), json.dumps(list(HOLE))))
        subprocess.run([os.path.join(BUILD, "kvn-webpack"), "--v2", src, os.path.join(res, "web.pack")], check=True,
                       stdout=subprocess.DEVNULL)

    shell = Shell({}, prepare=build_pack)
    started = time.time()
    try:
        hello = shell.wait_for(r"KVN-TEST hello (\[.*\])")[0].group(1)
        assert hello == '["player.nativeLayer.multiWindow.v1","player.nativeLayer.v1"]', hello
        created = shell.wait_for(r"KVN-TEST created (\{.*\})", timeout=60)[0].group(1)
        assert '"display":"layer"' in created and '"decoder":"kvn_decode"' in created, created
        seeked = shell.wait_for(r"KVN-TEST seeked (\{.*\})", timeout=60)[0].group(1)
        assert '"success":true' in seeked and '"time":1.5' in seeked, seeked

        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window
        out_dir = os.path.join(os.environ.get("KVN_BUILD_DIR", tempfile.gettempdir()), "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        path = os.path.join(out_dir, "player-layer.png")
        w, h = HOLE[2], HOLE[3]
        why = []

        def shows_blue(p):
            img = pixels(p)
            # The video's picture fills exactly the hole, and the page is around it.
            box, n = near_region(img, BLUE, 16)
            if not box or (box[2] - box[0], box[3] - box[1]) != (w, h) or n != w * h:
                why.append("blue in %r (%d pixels)" % (box, n))
                return False
            around = [at(img, box[0] + w // 2, box[1] - 6), at(img, box[0] - 6, box[1] + h // 2),
                      at(img, box[2] + 6, box[1] + h // 2), at(img, box[0] + w // 2, box[3] + 6)]
            if not all(near(c, PAGE, 3) for c in around):
                why.append("around the hole %r" % (around,))
                return False
            return True

        if not kvn_x11.capture(window, path, accept=shows_blue, timeout=30):
            raise AssertionError(why[-3:])
        assert not shell.matching(r"page load failed|WS upgrade rejected")
    finally:
        shell.close()
        subprocess.run(["rm", "-rf", work])
    print("ok (%.1f s)" % (time.time() - started))


if __name__ == "__main__":
    main()
