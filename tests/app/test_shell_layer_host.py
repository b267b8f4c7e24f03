"""Video layer host under Xvfb with the real application and the stand-in player
(KVN_TEST_LAYER_PLAYER): the "kvnLayer" handshake from the main window and from a
window.open pop-out (each reply reaches the view that asked, with its own host id; a
sub-frame is refused), a solid-colour player drawn exactly under the page's transparent
hole and clipped, invalid rectangles refused, a player moved to the pop-out's host with a
new generation while late rectangles of the old one are ignored, the 2 s lease after the
pop-out closes and the release of every player when the main window closes."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402

GREEN = (30, 200, 60)     # player 7, stays in the main window
MAGENTA = (220, 40, 180)  # player 9, moved to the pop-out
PAGE = (200, 200, 200)
BACKDROP = (17, 20, 25)   # the window's backdrop under the host surface

STYLE = """<style>html,body{margin:0;background:transparent;overflow:hidden}
#hole{position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;box-shadow:0 0 0 4000px rgb(200,200,200)}</style>"""

MAIN = r"""<!doctype html><html><head><meta charset="utf-8"><title>main</title>""" + STYLE % (100, 80, 320, 120) + r"""
<script>
var L = window.webkit.messageHandlers.kvnLayer, T = window.webkit.messageHandlers.kvnLayerTest;
function log(s) { console.log('KVN-TEST main ' + s); }
var me = null, child = null, pending = {};
window.__KVN_NATIVE_LAYER_HOST_RECEIVE__ = function (m) {
  log('recv ' + JSON.stringify(m));
  if (m.type === 'host' && !me) { me = m; start(); }
};
window.__KVN_TEST_LAYER__ = function (m) {
  var f = pending[m.op + m.playerID]; delete pending[m.op + m.playerID]; if (f) f(m.result);
};
function test(msg, then) { pending[msg.op + msg.playerID] = then; T.postMessage(msg); }
function rect(id, gen, x, y, w, h, more) {
  var r = {playerID: id, hostId: me.hostId, generation: gen, x: x, y: y, width: w, height: h, gravity: 'fill'};
  for (var k in (more || {})) r[k] = more[k];
  return r;
}
function start() {
  test({op: 'bind', playerID: 7, hostId: me.hostId, generation: 0, color: [30, 200, 60]}, function () {
    // The accepted rectangle first; the invalid ones after it must leave the player there.
    L.postMessage({type: 'rects', rects: [
      rect(7, 0, 100, 80, 320, 120, {clip: {x: 100, y: 80, width: 160, height: 120}}),
      rect(7, 0, NaN, 0, 50, 50), rect(7, 0, 0, 0, 1e300, 50), rect(7, 0, 0, 0, 50, 50, {rotation: Infinity}),
      rect(7, 0, '0', 0, 50, 50)]});
    // Away from the main window's hole: a region the pop-out covered is not repainted
    // by the page at once when the main window comes back on top.
    child = window.open('child.html', 'kvnpopout', 'width=480,height=360,left=780,top=420');
    var poll = setInterval(function () { if (child.kvnHost) { clearInterval(poll); movePhase(); } }, 50);
  });
}
function movePhase() {
  var other = child.kvnHost.hostId;
  test({op: 'bind', playerID: 9, hostId: me.hostId, generation: 0, color: [220, 40, 180]}, function () {
    // Shown in the clipped-off half of the main hole until it moves away.
    L.postMessage({type: 'rects', rects: [rect(9, 0, 260, 80, 160, 120)]});
    test({op: 'move', playerID: 9, hostId: other, generation: 1}, function (r) {
      log('moved ' + JSON.stringify(r));
      L.postMessage({type: 'rects', rects: [rect(9, 0, 260, 80, 160, 120)]});  // late, old placement
      child.sendRects();
    });
  });
}
window.addEventListener('load', function () { L.postMessage({type: 'host', requestId: 'main-1'}); });
</script></head><body><div id="hole"></div>
<iframe style="position:absolute;left:0;top:300px;width:50px;height:50px;border:0"
  srcdoc="<script>window.webkit.messageHandlers.kvnLayer.postMessage({type:'host',requestId:'frame-1'})</script>"></iframe>
</body></html>
"""

CHILD = r"""<!doctype html><html><head><meta charset="utf-8"><title>KVN layer pop-out</title>""" + STYLE % (40, 40, 160, 120) + r"""
<script>
var L = window.webkit.messageHandlers.kvnLayer;
window.__KVN_NATIVE_LAYER_HOST_RECEIVE__ = function (m) {
  console.log('KVN-TEST child recv ' + JSON.stringify(m));
  if (m.type === 'host') window.kvnHost = m;
};
window.addEventListener('load', function () { L.postMessage({type: 'host', requestId: 'child-1'}); });
window.sendRects = function () {
  var h = window.kvnHost.hostId, box = {x: 40, y: 40, width: 160, height: 120, gravity: 'fill'};
  function r(more) { var o = {playerID: 9}; for (var k in box) o[k] = box[k]; for (var k2 in more) o[k2] = more[k2]; return o; }
  L.postMessage({type: 'rects', rects: [r({hostId: h, generation: 0}), r({}), r({hostId: h, generation: 1})]});
};
</script></head><body><div id="hole"></div></body></html>
"""


def pixels(path):
    """(width, height, bytes) of a PNG as 8-bit RGB."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True).stdout
    w, h = (int(v) for v in size.split())
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return w, h, raw


def at(img, x, y):
    w, _, raw = img
    i = (y * w + x) * 3
    return tuple(raw[i:i + 3])


def region(img, colour):
    """Bounding box (x0, y0, x1, y1) and count of the pixels of exactly `colour`."""
    w, h, raw = img
    want = bytes(colour)
    xs, ys, n = [], [], 0
    for y in range(h):
        row = raw[y * w * 3:(y + 1) * w * 3]
        start = row.find(want)
        while start != -1:
            if start % 3 == 0:
                xs.append(start // 3)
                ys.append(y)
                n += 1
            start = row.find(want, start + 1)
    if not n:
        return None, 0
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1), n


def near(a, b, tol=3):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


def check_hole(path, colour, absent, w, h):
    """The player's colour fills exactly a w x h box, the other player's colour is nowhere,
    the page is around the box, and (for the main window) the clipped-off half shows the
    backdrop."""
    img = pixels(path)
    box, n = region(img, colour)
    if not box or (box[2] - box[0], box[3] - box[1]) != (w, h) or n != w * h:
        return False, "colour %r found in %r (%d pixels)" % (colour, box, n)
    if region(img, absent)[1]:
        return False, "colour %r is still shown" % (absent,)
    if not near(at(img, box[0] + w // 2, box[1] - 5), PAGE) or not near(at(img, box[0] - 5, box[1] + h // 2), PAGE):
        return False, "no page around the hole"
    return True, (img, box)


def main():
    shell = Shell({"index.html": MAIN, "child.html": CHILD}, extra_env={"KVN_TEST_LAYER_PLAYER": "1"})
    started = time.time()
    try:
        hosts = {}
        for who, req in (("main", "main-1"), ("child", "child-1")):
            m = shell.wait_for(r'KVN-TEST %s recv (\{"capabilities".*"type":"host"\})' % who)[0]
            reply = json.loads(m.group(1))
            assert reply["requestId"] == req and reply["ready"] is True and not reply["closed"], reply
            assert reply["capabilities"] == ["player.nativeLayer.v1", "player.nativeLayer.multiWindow.v1"], reply
            hosts[who] = reply["hostId"]
        assert hosts["main"] != hosts["child"], hosts
        assert len(shell.matching(r"KVN-TEST (main|child) recv .*\"type\":\"host\"")) == 2

        # The moved player's rectangle of the new placement is the last one accepted.
        shell.wait_for(r'\[KVN-TEST\] rect .*"generation":1.*"playerID":9')
        accepted = shell.matching(r"\[KVN-TEST\] rect ")
        assert len(accepted) == 3, [m.group(0) for m in accepted]
        for reason in ("invalid-rect", "stale-generation", "source-webview-mismatch", "wrong-host"):
            shell.wait_for(r"\[KVN-HOST\] rect reject reason=%s " % reason)
        moved = json.loads(shell.wait_for(r"KVN-TEST main moved (\{.*\})")[0].group(1))
        assert moved == {"success": True, "hostId": hosts["child"], "generation": 1}, moved
        # The sub-frame's handshake was refused and never answered.
        shell.wait_for(r"\[KVN-HOST\] message refused: not from the top frame")
        assert not shell.matching(r"frame-1"), "a sub-frame was answered"

        pid = shell.proc.pid
        main_window = kvn_x11.find_window("Korvane", pid)
        popout = kvn_x11.find_window("KVN layer pop-out", pid)
        assert main_window and popout, (main_window, popout)
        out_dir = os.path.join(os.environ.get("KVN_BUILD_DIR", tempfile.gettempdir()), "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        for window, name, colour, absent, w, h in ((main_window, "layer-main.png", GREEN, MAGENTA, 160, 120),
                                                   (popout, "layer-popout.png", MAGENTA, GREEN, 160, 120)):
            path = os.path.join(out_dir, name)
            why = []

            def accept(p):
                ok, detail = check_hole(p, colour, absent, w, h)
                if not ok:
                    why.append(detail)
                    return False
                if window == main_window:
                    img, box = detail
                    # The player's frame goes on to the right, but its clip ends at the box.
                    right = at(img, box[2] + 40, box[1] + h // 2)
                    if not near(right, BACKDROP, 4):
                        why.append("clipped-off half shows %r" % (right,))
                        return False
                return True
            if not kvn_x11.capture(window, path, accept=accept, timeout=20):
                subprocess.run(["import", "-window", "root", os.path.join(out_dir, "layer-root.png")])
                raise AssertionError((name, why[-3:]))

        # Closing the pop-out: its player is paused and told, then released after 2 s.
        kvn_x11.close_window(popout)
        shell.wait_for(r"\[KVN-HOST\] close host=%s " % hosts["child"])
        closed_at = time.time()
        shell.wait_for(r"\[KVN-TEST\] pause player=9$")
        notice = json.loads(shell.wait_for(r'\[KVN-TEST\] notice (\{.*"player.hostClosed".*\})')[0].group(1))
        assert notice == {"hostId": hosts["child"], "playerID": 9, "playerIDs": [9], "type": "player.hostClosed",
                          "wasPlaying": True}, notice
        assert not shell.matching(r"\[KVN-TEST\] release player=9"), "released before the lease ended"
        shell.wait_for(r"\[KVN-TEST\] release player=9$", timeout=10)
        assert time.time() - closed_at >= 1.5, "the lease was shorter than 2 s"
        shell.wait_for(r'\[KVN-TEST\] notice \{"playerID":9,"reason":"host-closed-timeout","type":"player.destroyed"\}')

        # Closing the main window releases every player at once, without a lease.
        kvn_x11.close_window(main_window)
        shell.wait_for(r"\[KVN-HOST\] close host=%s " % hosts["main"])
        shell.wait_for(r"\[KVN-TEST\] release player=7$")
        shell.wait_for(r"\[KVN-TEST\] release all players=0$")
        assert shell.wait_exit() == 0
        assert not shell.matching(r'"playerID":7,"reason":"host-closed-timeout"')
    finally:
        shell.close()
    print("ok (%.1f s)" % (time.time() - started))


if __name__ == "__main__":
    main()
