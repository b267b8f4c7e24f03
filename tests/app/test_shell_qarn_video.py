"""A video inside a deflated QARN container plays in the page under Xvfb: the container
is chosen in the web view's open panel, the page prepares the entry as a virtual video
over the bridge and plays its URL in a <video> element, then seeks. The page also reads
the pending list and a range of the video through the kvn scheme."""

import json
import os
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell, choose_in_open_panel  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qarn"))
from qarn_zip import entry_payload  # noqa: E402

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>qarn</title></head>
<body style="margin:0">
<input id="f" type="file" style="position:absolute;left:0;top:0;width:400px;height:80px">
<video id="v" muted playsinline style="position:absolute;left:0;top:100px"></video>
<script>
var payload = PAYLOAD;
var b = window.__KVN_BRIDGE__, ws = new WebSocket('ws://127.0.0.1:' + b.port), next = 1, waiting = {};
function log(text) { console.log('KVN-TEST ' + text); }
function call(type, p) {
  return new Promise(function (resolve) {
    var id = next++;
    waiting[id] = resolve;
    ws.send(JSON.stringify({id: id, type: type, payload: p}));
  });
}
ws.onopen = function () { ws.send(JSON.stringify({id: 0, type: 'hello', payload: {token: b.token}})); };
ws.onmessage = function (ev) {
  var m = JSON.parse(ev.data);
  if (m.id === 0) log('ready');
  if (waiting[m.id]) { waiting[m.id](m); delete waiting[m.id]; }
};
document.getElementById('f').addEventListener('change', async function (e) {
  log('chosen ' + e.target.files[0].name);
  var r = await call('prepareQarnVirtualVideo', payload);
  if (!r.data) { log('prepare failed ' + r.error); return; }
  log('prepared ' + r.data.url.replace(/\/[^\/]*$/, '/'));
  var pending = await fetch('/__qarn_pending__');
  log('pending ' + await pending.text());
  var part = await fetch('/__qarn_video__/' + r.data.token, {headers: {Range: 'bytes=4-7'}});
  log('scheme ' + part.status + ' ' + part.headers.get('Content-Range') + ' ' + await part.text());
  var v = document.getElementById('v');
  v.addEventListener('playing', function once() {
    v.removeEventListener('playing', once);
    log('playing');
    v.currentTime = 1.0;
  });
  v.addEventListener('seeked', function () { log('seeked ' + v.currentTime.toFixed(1)); });
  v.addEventListener('error', function () { log('video error ' + (v.error && v.error.code)); });
  v.src = r.data.url;
  v.play().catch(function (err) { log('play rejected ' + err); });
});
</script></body></html>
"""


def main():
    if not shutil.which("ffmpeg"):
        print("skip: ffmpeg is not installed")
        return 77
    # A folder the panel's location field can be typed into (lower case, digits, slashes).
    folder = "/tmp/kvnqarnvideo%d" % os.getpid()
    os.makedirs(folder, exist_ok=True)
    shell = None
    try:
        video = os.path.join(folder, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "2",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags", "+faststart", video],
                       check=True)
        container = os.path.join(folder, "session.qarn")
        with zipfile.ZipFile(container, "w") as z:
            z.writestr("meta.json", "{}")
            z.write(video, "video.mp4", zipfile.ZIP_DEFLATED)
        payload = entry_payload(container, "video.mp4")
        assert payload["compressionMethod"] == zipfile.ZIP_DEFLATED

        shell = Shell({"index.html": PAGE.replace("PAYLOAD", json.dumps(payload))})
        shell.wait_for(r"KVN-TEST ready")
        choose_in_open_panel(shell, container, r"KVN-TEST chosen session.qarn$")
        port = shell.wait_for(r"\[KVN\] local bridge port (\d+)")[0].group(1)
        shell.wait_for(r"KVN-TEST prepared http://127\.0\.0\.1:%s/__qarn_video__/$" % port)
        shell.wait_for(r"KVN-TEST pending \[\]$")  # only drops are listed there
        shell.wait_for(r"KVN-TEST scheme 206 bytes 4-7/\d+ ftyp$")
        shell.wait_for(r"KVN-TEST playing$", timeout=60)
        shell.wait_for(r"KVN-TEST seeked 1\.0$", timeout=60)
        assert not shell.matching(r"KVN-TEST video error"), "the video element reported an error"
    finally:
        if shell:
            shell.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
