"""Windows under Xvfb: the page opens a pop-out with window.open; a menu command
(Shift-Ctrl-O, Compare) raises "nativeMenuAction" in the pages of both windows.
Closing the pop-out leaves the native side alone; closing the main window runs the
teardown, and the application ends when its last window has closed."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402

MAIN = r"""<!doctype html><html><head><meta charset="utf-8"><title>main</title><script>
window.addEventListener('nativeMenuAction', function (e) { console.log('KVN-TEST menu main ' + JSON.stringify(e.detail)); });
window.addEventListener('load', function () {
  var w = window.open('child.html', 'kvnpopout', 'width=480,height=360');
  console.log('KVN-TEST opened ' + (w ? 'yes' : 'no'));
});
</script></head><body style="background:transparent"></body></html>
"""

CHILD = r"""<!doctype html><html><head><meta charset="utf-8"><title>KVN pop-out</title><script>
window.addEventListener('nativeMenuAction', function (e) { console.log('KVN-TEST menu child ' + JSON.stringify(e.detail)); });
console.log('KVN-TEST child bridge=' + (window.__KVN_BRIDGE__ ? window.__KVN_BRIDGE__.port : 'none'));
</script></head><body>pop-out</body></html>
"""


def main():
    shell = Shell({"index.html": MAIN, "child.html": CHILD})
    try:
        port = shell.wait_for(r"^\[KVN\] local bridge port (\d+)$")[0].group(1)
        shell.wait_for(r"KVN-TEST opened yes")
        # The pop-out shares its opener's configuration, bridge globals included.
        assert shell.wait_for(r"KVN-TEST child bridge=(\S+)")[0].group(1) == port
        shell.wait_for(r"^\[KVN\] menus built")

        pid = shell.proc.pid
        main_window = kvn_x11.find_window("Korvane", pid)
        popout = kvn_x11.find_window("KVN pop-out", pid)
        assert main_window and popout, (main_window, popout)

        # Other tests share the display and may take the focus between our focus
        # change and the keys: a chord that went elsewhere is typed again.
        def chord(window, keys, action):
            for _ in range(5):
                with kvn_x11.display_lock():
                    kvn_x11.key_chord(window, *keys)
                try:
                    shell.wait_for(r'KVN-TEST menu main \{"action":"%s"\}' % action, timeout=3)
                    break
                except AssertionError:
                    continue
            shell.wait_for(r'KVN-TEST menu main \{"action":"%s"\}' % action, timeout=1)
            shell.wait_for(r'KVN-TEST menu child \{"action":"%s"\}' % action)

        chord(main_window, ("Shift_L", "Control_L", "o"), "addSession")
        chord(popout, ("Control_L", "o"), "openSession")

        # About from the application menu: F10 opens it, Down selects its first item.
        about = None
        for _ in range(4):
            with kvn_x11.display_lock():
                kvn_x11.key_chord(main_window, "F10")
                time.sleep(0.4)
                kvn_x11.press("Down")
                time.sleep(0.3)
                kvn_x11.press("Return")
            about = kvn_x11.find_window("About Korvane", pid, timeout=3)
            if about:
                break
            kvn_x11.press("Escape")
        assert about, "no About panel"
        out_dir = os.path.join(os.environ.get("KVN_BUILD_DIR", "."), "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        time.sleep(0.4)
        kvn_x11.raise_window(about)
        subprocess.run(["import", "-window", hex(about), os.path.join(out_dir, "shell-about.png")])
        kvn_x11.close_window(about)

        # Closing the pop-out: the window goes, nothing is torn down, the process runs on.
        kvn_x11.close_window(popout)
        shell.wait_for(r"^\[KVN\] window closed: KVN pop-out$")
        assert shell.proc.poll() is None
        assert not shell.matching(r"main window closed"), "pop-out close ran the teardown"

        # Closing the main window (the last one): teardown, termination, exit 0.
        kvn_x11.close_window(main_window)
        shell.wait_for(r"^\[KVN\] main window closed: stopping plugins and players$")
        assert shell.wait_exit() == 0
        shell.wait_for(r"^\[KVN\] terminated$")
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
