"""Keyboard and the Edit menu under Xvfb, with two web views in the main window (a test
bundle makes them: the bottom view "A" loads index.html, the top view "B" top.html).

The editing keys belong to the focused web view: typed into B's input field, Ctrl-A,
Ctrl-C, Ctrl-V and Ctrl-Z reach the page as key events and do what WebKit does with
them (select all, copy, paste from the clipboard, undo). An Edit menu item acts on the
focused web view (B), not on the first web view of the window (A)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402

BUNDLE = r"""
kvn.registerComponent('kvn_native', function (props) {
  var globals = {__KVN_BRIDGE__: {port: props.localWSPort, token: props.localWSToken}};
  var base = String(props.distUrl).replace(/index\.html(\?.*)?$/, '');
  kvn.WebView.create({url: props.distUrl, transparent: true, globals: globals});
  kvn.WebView.create({url: base + 'top.html', transparent: true, globals: globals});
});
"""

BOTTOM = r"""<!doctype html><html><head><meta charset="utf-8"><title>A</title><script>
function report(what) { console.log('KVN-TEST A ' + what); }
document.addEventListener('selectionchange', function () {
  var s = String(window.getSelection());
  if (s) report('selection ' + JSON.stringify(s));
});
document.addEventListener('keydown', function (e) { if (e.ctrlKey) report('key ctrl+' + e.key.toLowerCase()); });
['copy', 'paste', 'cut'].forEach(function (ev) { document.addEventListener(ev, function () { report(ev); }); });
window.addEventListener('load', function () { report('loaded'); });
</script></head><body style="background:transparent"><p style="margin-top:300px">bottom view text</p></body></html>
"""

TOP = r"""<!doctype html><html><head><meta charset="utf-8"><title>B</title><style>
html, body { margin: 0; background: transparent; }
#f { position: absolute; left: 0; top: 0; width: 640px; height: 160px; font: 40px monospace; }
</style></head><body><input id="f" autocomplete="off"><script>
var f = document.getElementById('f');
function report(what) { console.log('KVN-TEST B ' + what); }
function selection() { report('selection ' + f.selectionStart + '-' + f.selectionEnd); }
f.addEventListener('focus', function () { report('focus'); });
f.addEventListener('input', function () { report('value ' + JSON.stringify(f.value)); });
f.addEventListener('select', selection);
document.addEventListener('selectionchange', function () { if (document.activeElement === f) selection(); });
document.addEventListener('keydown', function (e) { if (e.ctrlKey) report('key ctrl+' + e.key.toLowerCase()); });
['copy', 'cut'].forEach(function (ev) { document.addEventListener(ev, function () { report(ev); }); });
document.addEventListener('paste', function (e) { report('paste ' + JSON.stringify(e.clipboardData.getData('text/plain'))); });
report('loaded');
</script></body></html>
"""


def main():
    shell = Shell({"index.html": BOTTOM, "top.html": TOP}, bundle=BUNDLE)
    try:
        shell.wait_for(r"KVN-TEST A loaded")
        shell.wait_for(r"KVN-TEST B loaded")
        shell.wait_for(r"^\[KVN\] menus built")
        edit_index = [m["title"] for m in shell.menus()[-1]].index("Edit")

        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window

        # Other tests share the display and may take the focus or cover the window:
        # each gesture raises and focuses the window again under the display lock and is
        # repeated until the page reports its effect.
        def gesture(act, pattern, count=1, tries=5):
            for _ in range(tries):
                with kvn_x11.display_lock():
                    kvn_x11.key_chord(window)
                    act()
                try:
                    return shell.wait_for(pattern, timeout=3, count=count)
                except AssertionError:
                    continue
            return shell.wait_for(pattern, timeout=1, count=count)

        def click_field():
            x, y = kvn_x11.window_origin(window)
            kvn_x11.click(x + 200, y + 100)  # below the menu bar, inside B's input field

        gesture(click_field, r"KVN-TEST B focus")
        gesture(lambda: kvn_x11.type_text("kvn"), r'KVN-TEST B value "kvn"')

        # The editing keys reach the page as key events, and WebKit acts on them.
        gesture(lambda: kvn_x11.press("Control_L", "a"), r"KVN-TEST B key ctrl\+a")
        shell.wait_for(r"KVN-TEST B selection 0-3")
        gesture(lambda: kvn_x11.press("Control_L", "c"), r"KVN-TEST B key ctrl\+c")
        shell.wait_for(r"KVN-TEST B copy")
        gesture(lambda: kvn_x11.press("End"), r"KVN-TEST B selection 3-3")
        gesture(lambda: kvn_x11.press("Control_L", "v"), r"KVN-TEST B key ctrl\+v")
        shell.wait_for(r'KVN-TEST B paste "kvn"')
        shell.wait_for(r'KVN-TEST B value "kvnkvn"')
        gesture(lambda: kvn_x11.press("Control_L", "z"), r"KVN-TEST B key ctrl\+z")
        shell.wait_for(r'KVN-TEST B value "kvn"', count=2)

        # Edit > Select All from the menu bar: F10 opens the first menu, Right moves to
        # the Edit menu, Up selects its last item (Select All).
        gesture(lambda: kvn_x11.press("End"), r"KVN-TEST B selection 3-3", count=2)
        before = len(shell.matching(r"KVN-TEST B selection 0-3"))

        def select_all_from_menu():
            kvn_x11.press("F10")
            time.sleep(0.4)
            for _ in range(edit_index):
                kvn_x11.press("Right")
                time.sleep(0.2)
            kvn_x11.press("Up")
            time.sleep(0.2)
            kvn_x11.press("Return")
            time.sleep(0.3)
            if not shell.matching(r"KVN-TEST B selection 0-3")[before:]:
                kvn_x11.press("Escape")

        gesture(select_all_from_menu, r"KVN-TEST B selection 0-3", count=before + 1)
        time.sleep(0.5)
        # Nothing of this reached the other web view of the window.
        stray = shell.matching(r"KVN-TEST A (selection|key|copy|paste|cut)")
        assert not stray, [m.group(0) for m in stray]
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
