"""Under Xvfb: the application serves its page out of a KVNPACK2 web UI pack (built by
kvn-webpack at test time) through the "kvn" scheme. The page is loaded from
kvn://<KVNWebHost>/index.html?v=<percent-encoded version>; its script and stylesheet,
in sub-folders of the pack, load from the pack; the page reports through the scheme's
console channel that its script ran and its style applied, connects to the bridge from
its kvn origin, and sees a 404 for an asset the pack does not hold."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import BUILD, INFO, Shell, require_shell  # noqa: E402

INDEX = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>pack page</title>
<link rel="stylesheet" href="css/page.css">
</head><body><div id="probe">pack</div><script src="js/page.js"></script></body></html>
"""

CSS = "#probe { color: rgb(1, 2, 3); width: 123px; }\n"

SCRIPT = r"""
(function () {
  var queue = Promise.resolve();
  function report(m) {
    queue = queue.then(function () {
      return fetch('/__kvn_console__?l=info&m=' + encodeURIComponent('KVN-TEST ' + m), {cache: 'no-store'});
    });
  }
  var s = getComputedStyle(document.getElementById('probe'));
  report('script ran href=' + location.href + ' style=' + s.color + '/' + s.width);
  fetch('js/missing.js').then(function (r) { report('missing status=' + r.status); });
  var b = window.__KVN_BRIDGE__;
  var ws = new WebSocket('ws://127.0.0.1:' + b.port);
  ws.onopen = function () { ws.send(JSON.stringify({id: 1, type: 'hello', payload: {token: b.token}})); };
  ws.onmessage = function (ev) {
    var m = JSON.parse(ev.data);
    if (m.id === 1) report('hello protocol=' + (m.data && m.data.protocol));
  };
})();
"""

VERSION = "2.5.0 rc"
ENTRY = "kvn://app.korvane.local/index.html?v=2.5.0%20rc"


def build_pack(res):
    src = tempfile.mkdtemp(prefix="kvn-pack-src-", dir=os.path.dirname(res))
    for rel, text in (("index.html", INDEX), ("css/page.css", CSS), ("js/page.js", SCRIPT)):
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    pack = os.path.join(res, "web.pack")
    subprocess.run([os.path.join(BUILD, "kvn-webpack"), "--v2", src, pack], check=True, stdout=subprocess.DEVNULL)
    with open(pack, "rb") as f:
        assert f.read(8) == b"KVNPACK2"


def main():
    require_shell()
    info = dict(INFO)
    info["CFBundleShortVersionString"] = VERSION
    # No pages in dist/: the page can come only from the pack.
    shell = Shell({}, info=info, prepare=build_pack)
    try:
        shell.wait_for(r"^\[KVN-PACK\] choose bundle pack \(no OTA pack\)$")
        shell.wait_for(r"^\[KVN-PACK\] entry %s source=bundle$" % ENTRY.replace("?", r"\?"))
        ran = shell.wait_for(r"^\[WebView\]\[info\] KVN-TEST script ran href=(\S+) style=(.*)$")[0]
        assert ran.group(1) == ENTRY, ran.group(0)
        assert ran.group(2) == "rgb(1, 2, 3)/123px", "the pack's stylesheet did not apply: " + ran.group(0)
        shell.wait_for(r"^\[KVN\] page loaded: %s$" % ENTRY.replace("?", r"\?"))
        shell.wait_for(r"^\[WebView\]\[info\] KVN-TEST hello protocol=2$")
        shell.wait_for(r"^\[KVN-PACK\] 404 missing asset path=js/missing.js fullURL=kvn://app.korvane.local/js/missing.js "
                       r"pack=\S+/resources/web.pack entries=3$")
        shell.wait_for(r"^\[WebView\]\[info\] KVN-TEST missing status=404$")
        assert not shell.matching(r"page load failed|WS upgrade rejected")
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
