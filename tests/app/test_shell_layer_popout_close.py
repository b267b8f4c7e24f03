"""A paused player that leaves a closed pop-out, under Xvfb with the real application and
the stand-in player (KVN_TEST_LAYER_PLAYER), which presents one picture and no more, as a
paused player does. The player is shown in a window.open pop-out; the user closes the
pop-out; within the player's 2 s lease the main page moves it to the main window's host
and places it under its hole. A screenshot of the main window shows the player's picture
filling the hole at once, and it is still there (not released) after the lease."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402
from test_shell_layer_host import STYLE, check_hole  # noqa: E402

MAGENTA = (220, 40, 180)  # the player
GREEN = (30, 200, 60)     # no player has it
HOLE = (100, 80, 320, 120)

MAIN = r"""<!doctype html><html><head><meta charset="utf-8"><title>main</title>""" + STYLE % HOLE + r"""
<script>
var L = window.webkit.messageHandlers.kvnLayer, T = window.webkit.messageHandlers.kvnLayerTest;
function log(s) { console.log('KVN-TEST main ' + s); }
var me = null, child = null, pending = {};
window.__KVN_NATIVE_LAYER_HOST_RECEIVE__ = function (m) { if (m.type === 'host' && !me) { me = m; start(); } };
window.__KVN_TEST_LAYER__ = function (m) {
  var f = pending[m.op + m.playerID]; delete pending[m.op + m.playerID]; if (f) f(m.result);
};
function test(msg, then) { pending[msg.op + msg.playerID] = then; T.postMessage(msg); }
function start() {
  child = window.open('child.html', 'kvnpopout', 'width=480,height=360,left=780,top=420');
  var poll = setInterval(function () { if (child.kvnHost) { clearInterval(poll); showInPopout(); } }, 50);
}
function showInPopout() {
  test({op: 'bind', playerID: 9, hostId: me.hostId, generation: 0, color: [220, 40, 180]}, function () {
    test({op: 'move', playerID: 9, hostId: child.kvnHost.hostId, generation: 1}, function (r) {
      child.sendRects();
      log('in popout ' + JSON.stringify(r));
      var wait = setInterval(function () { if (child.closed) { clearInterval(wait); bringBack(); } }, 20);
    });
  });
}
function bringBack() {
  test({op: 'move', playerID: 9, hostId: me.hostId, generation: 2}, function (r) {
    L.postMessage({type: 'rects', rects: [{playerID: 9, hostId: me.hostId, generation: 2, x: %d, y: %d,
                                            width: %d, height: %d, gravity: 'fill'}]});
    log('moved back ' + JSON.stringify(r));
  });
}
window.addEventListener('load', function () { L.postMessage({type: 'host', requestId: 'main'}); });
</script></head><body><div id="hole"></div></body></html>
""" % HOLE

CHILD = r"""<!doctype html><html><head><meta charset="utf-8"><title>KVN layer pop-out</title>""" + STYLE % (40, 40, 160, 120) + r"""
<script>
var L = window.webkit.messageHandlers.kvnLayer;
window.__KVN_NATIVE_LAYER_HOST_RECEIVE__ = function (m) { if (m.type === 'host') window.kvnHost = m; };
window.addEventListener('load', function () { L.postMessage({type: 'host', requestId: 'child'}); });
window.sendRects = function () {
  L.postMessage({type: 'rects', rects: [{playerID: 9, hostId: window.kvnHost.hostId, generation: 1,
                                          x: 40, y: 40, width: 160, height: 120, gravity: 'fill'}]});
};
</script></head><body><div id="hole"></div></body></html>
"""


def main():
    shell = Shell({"index.html": MAIN, "child.html": CHILD}, extra_env={"KVN_TEST_LAYER_PLAYER": "1"})
    started = time.time()
    try:
        moved = json.loads(shell.wait_for(r"KVN-TEST main in popout (\{.*\})")[0].group(1))
        assert moved["success"] is True, moved
        pid = shell.proc.pid
        main_window = kvn_x11.find_window("Korvane", pid)
        popout = kvn_x11.find_window("KVN layer pop-out", pid)
        assert main_window and popout, (main_window, popout)
        out_dir = os.path.join(os.environ.get("KVN_BUILD_DIR", tempfile.gettempdir()), "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        why = []

        def shows(w, h):
            def accept(p):
                ok, detail = check_hole(p, MAGENTA, GREEN, w, h)
                if not ok:
                    why.append(detail)
                return ok
            return accept

        # Shown in the pop-out first.
        if not kvn_x11.capture(popout, os.path.join(out_dir, "popout-close-before.png"), accept=shows(160, 120),
                               timeout=20):
            raise AssertionError(("pop-out", why[-3:]))

        kvn_x11.close_window(popout)
        shell.wait_for(r"\[KVN-HOST\] close host=")
        shell.wait_for(r"\[KVN-TEST\] pause player=9$")
        back = json.loads(shell.wait_for(r"KVN-TEST main moved back (\{.*\})", timeout=10)[0].group(1))
        assert back["success"] is True and back["generation"] == 2, back
        shell.wait_for(r'\[KVN-TEST\] rect .*"generation":2')
        # The stand-in presents no new picture: what shows is the one it had.
        path = os.path.join(out_dir, "popout-close-moved.png")
        if not kvn_x11.capture(main_window, path, accept=shows(HOLE[2], HOLE[3]), timeout=10):
            subprocess.run(["import", "-window", "root", os.path.join(out_dir, "popout-close-root.png")])
            raise AssertionError(("main window after the move", why[-3:]))

        # The move kept it past the lease.
        time.sleep(2.5)
        assert not shell.matching(r"\[KVN-TEST\] release player=9"), "the moved player was released"
        assert not shell.matching(r'"reason":"host-closed-timeout"'), "the moved player was destroyed"
        if not kvn_x11.capture(main_window, os.path.join(out_dir, "popout-close-after-lease.png"),
                               accept=shows(HOLE[2], HOLE[3]), timeout=10):
            raise AssertionError(("main window after the lease", why[-3:]))
    finally:
        shell.close()
    print("ok (%.1f s)" % (time.time() - started))


if __name__ == "__main__":
    main()
