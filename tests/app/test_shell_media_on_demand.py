"""Under Xvfb: the application starts and shows its page without loading libav or
libcurl (the media and HTTP libraries and everything they pull in stay out of the
process while it is idle); the page's first probe of a video (made with ffmpeg) loads
libav and is answered as usual, and a web UI update check of the application script
against a local update service loads libcurl and is answered as usual."""

import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell, require_shell  # noqa: E402
import kvn_x11  # noqa: E402

LIBAV = re.compile(r"/lib(avcodec|avformat|avutil|swscale|swresample)\.so")
LIBCURL = re.compile(r"/libcurl\.so")

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>media on demand</title></head>
<body style="margin:0;width:100vw;height:100vh">
<script>
var VIDEO = %s;
function log(text) { console.log('KVN-TEST ' + text); }
var b = window.__KVN_BRIDGE__, ws = new WebSocket('ws://127.0.0.1:' + b.port), next = 1, waiting = {};
function call(type, p) {
  return new Promise(function (resolve) {
    var id = next++;
    waiting[id] = resolve;
    ws.send(JSON.stringify({id: id, type: type, payload: p}));
  });
}
ws.onmessage = function (ev) {
  var m = JSON.parse(ev.data);
  if (waiting[m.id]) { waiting[m.id](m); delete waiting[m.id]; }
};
ws.onopen = function () { call('hello', {token: b.token}).then(function () { log('ready'); }); };
var asked = false;
document.addEventListener('mousedown', function () {
  if (asked) return;
  asked = true;
  call('probeVideoMetadata', {filePath: VIDEO}).then(function (m) { log('probed ' + JSON.stringify(m)); });
});
</script></body></html>
"""


def mapped(pid, rx):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({m.group(0) for m in (rx.search(line) for line in f) if m})


# The application script checks for a web UI update at once, against `url`.
OTA_BUNDLE = r"""
kvn.registerComponent('kvn_native', function (props) {
  var M = kvn.NativeModules.KVNMediaNativeBridge;
  M.checkAndInstallWebOta({manifestUrl: %s}).then(
      function (v) { console.log('ota ' + JSON.stringify(v)); },
      function (e) { console.log('ota rejected ' + e.code + ' | ' + e.message); });
});
"""


def update_check():
    """libcurl through the application: a manifest asking for a newer application."""
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            seen.append((self.path, self.headers.get("Accept")))
            body = json.dumps({"version": "9.9.9", "sha256": "ab" * 32, "minNativeVersion": "99"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/v1/manifest?native=0.1.0" % server.server_address[1]
    shell = Shell({"index.html": "<!doctype html><title>t</title>"}, bundle=OTA_BUNDLE % json.dumps(url))
    try:
        answer = json.loads(shell.wait_for(r"\[KVN-JS\]\[log\] ota (\{.*\})$")[0].group(1))
        assert "native_too_old" in json.dumps(answer), answer
        assert seen and seen[0][0] == "/v1/manifest?native=0.1.0", seen
        assert mapped(shell.proc.pid, LIBCURL), "libcurl answered without being loaded?"
    finally:
        shell.close()
        server.shutdown()


def main():
    require_shell()
    if subprocess.run(["which", "ffmpeg"], capture_output=True).returncode != 0:
        print("skip: ffmpeg is not installed")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="kvn-media-on-demand-")
    video = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=1",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", video], check=True)
    shell = Shell({"index.html": PAGE % json.dumps(video)})
    try:
        shell.wait_for(r"KVN-TEST ready")
        loaded = mapped(shell.proc.pid, LIBAV) + mapped(shell.proc.pid, LIBCURL)
        assert not loaded, "loaded before any media or HTTP request: %r" % loaded

        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window
        probed = None
        for _ in range(5):
            with kvn_x11.display_lock():
                kvn_x11.key_chord(window)
                x, y = kvn_x11.window_origin(window)
                kvn_x11.click(x + 300, y + 300)
            try:
                probed = shell.wait_for(r"KVN-TEST probed (\{.*\})", timeout=10)[0].group(1)
                break
            except AssertionError:
                continue
        assert probed, "the page never probed"
        reply = json.loads(probed)
        data = reply.get("data") or {}
        assert data.get("width") == 64 and data.get("height") == 48, reply
        assert abs(float(data.get("durationSec", 0)) - 1.0) < 0.1, reply
        assert "/libavformat.so" in mapped(shell.proc.pid, LIBAV)
    finally:
        shell.close()
    update_check()
    print("ok")


if __name__ == "__main__":
    main()
